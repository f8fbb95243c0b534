#pragma once
// What each OS implementation provides to the shared parts of the layer.
#include <cstdint>

#include "platform/Platform.h"

namespace plat::impl {
uint64_t RealMicros();
void RealSleep(uint32_t ms);
void RealSleepMicros(uint32_t micros);  // as short as the system allows
void RealSwitchToThread();
// Blocks until the input signal (taking it), a new window message or the time-out; true unless timed out.
bool WaitInputSignal(uint32_t ms);
void RaiseInputSignal();
bool NewWindowMessage();  // a message has come in since the queue was last looked at
// The event a driver may signal instead of calling SignalInput (a port opened
// with CALLBACK_EVENT is handed this one); natively the binding that gets it
// raises the signal itself.
void* InputEvent();
void RunIdleHook();  // after every Sleep and PumpOneMessage
// One real wait on the sockets of the sets (timeout -1: for ever); select's result.
int WaitSockets(FdSet* readSet, FdSet* writeSet, int64_t timeoutMicros);
// Datagrams sent by this process so far (sendto counts them).
void NoteSend();
uint64_t Sends();
}  // namespace plat::impl
