// What the loadable stand-in needs of the OS layer besides its socket calls:
// the system's own clock (a loaded module keeps no virtual clock of its own).
// Nothing in the module waits for the program's input signal, its windows or an event.
#include <chrono>
#include <thread>

#include "platform/PlatformImpl.h"

namespace plat::impl {
uint64_t RealMicros() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}
void RealSleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
void RealSleepMicros(uint32_t micros) { std::this_thread::sleep_for(std::chrono::microseconds(micros)); }
void RealSwitchToThread() { std::this_thread::yield(); }
bool WaitInputSignal(uint32_t ms) {
    RealSleep(ms);
    return false;
}
void RaiseInputSignal() {}
bool NewWindowMessage() { return false; }
// Nor on an event.
bool TryTakeEvent(EventHandle) { return false; }
bool WaitEvent(EventHandle, uint32_t ms) {
    RealSleep(ms);
    return false;
}
#if defined(_WIN32)
void* InputEvent() { return nullptr; }
#endif
}  // namespace plat::impl
