// The program clock: the OS tick counter, or a virtual clock for tests.
#include "platform/Platform.h"
#include "platform/PlatformImpl.h"

#include <atomic>

namespace plat {
namespace {
std::atomic<bool> g_virtual{false};
std::atomic<uint64_t> g_virtualMicros{0};
std::atomic<uint32_t> g_step{10};
}  // namespace

void UseVirtualClock(bool on) { g_virtual = on; }
bool IsVirtualClock() { return g_virtual; }
void SetVirtualClockStep(uint32_t micros) { g_step = micros; }
void AdvanceVirtualClock(uint64_t micros) { g_virtualMicros += micros; }

uint64_t ClockMicros() {
    // Each read of the virtual clock moves it on by the step and answers the new value. With the
    // default step of 10 and the clock at 0, two reads give 10 and 20, so time passes even in
    // loops that only read the clock.
    if (g_virtual) return g_virtualMicros.fetch_add(g_step) + g_step;
    return impl::RealMicros();
}

// Milliseconds cut to 32 bits, so the count wraps after 2^32 ms.
uint32_t GetTickCount() { return static_cast<uint32_t>(ClockMicros() / 1000); }

namespace {
std::function<void()>& IdleHook() {
    static std::function<void()> hook;
    return hook;
}
std::function<uint64_t()>& IdleDue() {
    static std::function<uint64_t()> due;
    return due;
}
}  // namespace
void SetIdleHook(std::function<void()> hook, std::function<uint64_t()> nextDue) {
    IdleHook() = std::move(hook);
    // The due function is kept only alongside a hook, and clearing the hook clears it too. So
    // WaitForInput never asks for a due time when there is no hook to run.
    IdleDue() = IdleHook() ? std::move(nextDue) : nullptr;
}
void impl::RunIdleHook() {
    if (IdleHook()) IdleHook()();
}

void SwitchToThread() {
    if (!g_virtual) impl::RealSwitchToThread();
}

// Virtual sleep adds exactly ms × 1000 microseconds, without the read step. Either way the hook
// runs once afterwards.
void Sleep(uint32_t ms) {
    if (g_virtual)
        g_virtualMicros += uint64_t{ms} * 1000;
    else
        impl::RealSleep(ms);
    impl::RunIdleHook();
}

namespace {
std::atomic<bool> g_input{false};
// How long a wait sleeps between two turns of the emulated hardware.
constexpr uint64_t kIdleSliceMicros = 100;
}  // namespace

void SignalInput() {
    g_input = true;
    impl::RaiseInputSignal();
}

bool WaitForInput(uint32_t ms) {
    const uint64_t end = ClockMicros() + uint64_t{ms} * 1000;
    for (;;) {
        if (g_input.exchange(false) || impl::NewWindowMessage()) return true;
        const uint64_t now = ClockMicros();
        if (now >= end) return false;
        // The wait blocks on the OS signal only on the real clock with no hook. Otherwise the
        // emulated hardware would get no turns while waiting.
        if (!g_virtual && !IdleHook()) {
            // Nothing in this process has to run meanwhile: block on the signal itself.
            const bool woken = impl::WaitInputSignal(static_cast<uint32_t>((end - now + 999) / 1000));
            g_input = false;
            return woken;
        }
        // Each turn is at most 100 µs, or whatever is left before the end.
        uint64_t slice = end - now < kIdleSliceMicros ? end - now : kIdleSliceMicros;
        if (!g_virtual && IdleDue()) {
            // The hardware says when it next has something to do: no turns before then.
            const uint64_t due = IdleDue()();
            // With now at 1000, due at 1250 and end at 5000, the slice is 250. A due of 900 gives
            // 0: the hook runs at once without sleeping.
            slice = due <= now ? 0 : (due < end ? due : end) - now;
        }
        if (g_virtual)
            g_virtualMicros += slice;
        else if (slice)
            impl::RealSleepMicros(static_cast<uint32_t>(slice));
        impl::RunIdleHook();
    }
}

bool WaitForSingleObject(EventHandle event, uint32_t ms) {
    // A null event answers false without waiting.
    if (!event) return false;
    if (!g_virtual) {
        const bool taken = impl::WaitEvent(event, ms);
        impl::RunIdleHook();
        return taken;
    }
    const uint64_t end = ClockMicros() + uint64_t{ms} * 1000;
    for (;;) {
        if (impl::TryTakeEvent(event)) return true;
        const uint64_t now = ClockMicros();
        if (now >= end) return false;
        // Each virtual turn adds up to 100 µs, plus the step taken by the ClockMicros read. Then
        // it runs the hook, so emulated hardware can set the event.
        g_virtualMicros += end - now < kIdleSliceMicros ? end - now : kIdleSliceMicros;
        impl::RunIdleHook();
    }
}

int DefaultAnswer(unsigned type) {
    // The low four bits pick the button set. Each known set answers its first button, and any
    // other set answers Ok.
    switch (type & 0xF) {
        case mb::OkCancel: case mb::Ok: return id::Ok;
        case mb::YesNoCancel: case mb::YesNo: return id::Yes;
        case 0x2: return id::Abort;        // abort/retry/ignore
        case 0x5: return id::Retry;        // retry/cancel
        default: return id::Ok;
    }
}

namespace {
MessageBoxAnswerer& Answerer() {
    static MessageBoxAnswerer answerer;
    return answerer;
}
}  // namespace
void SetMessageBoxAnswerer(MessageBoxAnswerer answerer) { Answerer() = std::move(answerer); }
const MessageBoxAnswerer& GetMessageBoxAnswerer() { return Answerer(); }

}  // namespace plat
