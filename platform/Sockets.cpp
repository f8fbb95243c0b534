// The parts of the socket layer that are the same on every system: the wait
// policy of select under the virtual clock, and the dotted-address helpers.
#include <atomic>
#include <cstdio>

#include "platform/Platform.h"
#include "platform/PlatformImpl.h"

namespace plat {

namespace {
std::atomic<uint64_t> g_sends{0};

void CopySet(const FdSet* from, FdSet* to) {
    if (!from || !to) return;
    to->fd_count = from->fd_count;
    for (uint32_t i = 0; i < from->fd_count && i < kFdSetSize; ++i) to->fd_array[i] = from->fd_array[i];
}
}  // namespace

void impl::NoteSend() { ++g_sends; }
uint64_t impl::Sends() { return g_sends; }
uint64_t DatagramsSent() { return g_sends; }

int select(FdSet* readSet, FdSet* writeSet, const TimeVal* timeout) {
    int64_t micros = -1;
    if (timeout) micros = int64_t{timeout->tv_sec} * 1000000 + timeout->tv_usec;
    if (micros < -1) micros = 0;
    if (!IsVirtualClock()) {
        if (micros == 0) return impl::WaitSockets(readSet, writeSet, 0);
        // Emulated hardware in this process cannot answer while we block:
        // it takes what was sent before the wait, as a device of its own
        // would during it, and catches up with the clock after a wait that
        // found nothing. What it sent then arrived within the wait, so the
        // sets are looked at once more rather than leaving it for the
        // caller's next turn. (Each look is a round trip to the system, a
        // slow one under Wine: none is made that cannot find anything.)
        FdSet readCopy, writeCopy;
        CopySet(readSet, &readCopy);
        CopySet(writeSet, &writeCopy);
        impl::RunIdleHook();
        int result = impl::WaitSockets(readSet, writeSet, micros);
        if (result != 0) return result;
        const uint64_t sends = impl::Sends();
        impl::RunIdleHook();
        if (impl::Sends() != sends) {
            CopySet(readSet ? &readCopy : nullptr, readSet);
            CopySet(writeSet ? &writeCopy : nullptr, writeSet);
            result = impl::WaitSockets(readSet, writeSet, 0);
        }
        return result;
    }
    // Virtual time: nothing real is waited for. What is ready now is taken at
    // once; otherwise the clock moves by the time-out, the emulated hardware
    // catches up, and the sets are looked at once more.
    FdSet readCopy, writeCopy;
    for (;;) {
        CopySet(readSet, &readCopy);
        CopySet(writeSet, &writeCopy);
        int result = impl::WaitSockets(readSet ? &readCopy : nullptr, writeSet ? &writeCopy : nullptr, 0);
        if (result != 0 || micros == 0) {
            if (readSet) *readSet = readCopy;
            if (writeSet) *writeSet = writeCopy;
            return result;
        }
        const uint64_t step = micros < 0 ? 1000 : static_cast<uint64_t>(micros);
        AdvanceVirtualClock(step);
        impl::RunIdleHook();
        if (micros >= 0) return impl::WaitSockets(readSet, writeSet, 0);
    }
}

bool WSAFDIsSet(Socket s, const FdSet* set) {
    if (!set) return false;
    for (uint32_t i = 0; i < set->fd_count && i < kFdSetSize; ++i)
        if (set->fd_array[i] == s) return true;
    return false;
}

const char* inet_ntoa(uint32_t address) {
    thread_local char text[16];
    const uint32_t host = ntohl(address);
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", (host >> 24) & 0xFF, (host >> 16) & 0xFF, (host >> 8) & 0xFF,
                  host & 0xFF);
    return text;
}

uint32_t inet_addr(const char* text) {
    if (!text) return 0xFFFFFFFFu;
    uint32_t parts[4] = {};
    int n = 0;
    const char* p = text;
    while (n < 4) {
        if (*p < '0' || *p > '9') return 0xFFFFFFFFu;
        uint32_t v = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + static_cast<uint32_t>(*p++ - '0');
            if (++digits > 3 || v > 255) return 0xFFFFFFFFu;
        }
        parts[n++] = v;
        if (n < 4) {
            if (*p != '.') return 0xFFFFFFFFu;
            ++p;
        }
    }
    if (*p != '\0') return 0xFFFFFFFFu;
    return htonl((parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3]);
}

}  // namespace plat
