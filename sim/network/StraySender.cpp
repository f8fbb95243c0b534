/*
 * Plays another host that sends unwanted datagrams to the computer's port 5646 from a socket bound
 * on its own address. Start opens the socket layer and binds, and Send or SendBytes fire one
 * datagram at once. SendEvery arms a schedule that Pump serves from the platform clock, rotating
 * through the chosen kinds. Stop closes the socket and disarms the schedule.
 */
#include "sim/network/StraySender.h"

#include "protocol/RemoteMessages.h"

namespace sim {

StraySender::StraySender(uint32_t address) : address_(address) {}

StraySender::~StraySender() { Stop(); }

// Begins with Stop, so a restart rebinds. socketsStarted_ pairs this WSAStartup with the
// WSACleanup in Stop, even when binding fails.
bool StraySender::Start(std::string* why) {
    Stop();
    uint16_t version = 0;
    if (plat::WSAStartup(0x0202, &version) != 0) {
        if (why) *why = "WSAStartup failed";
        return false;
    }
    socketsStarted_ = true;
    sock_ = plat::socket(plat::kAfInet, plat::kSockDgram, plat::kIpprotoUdp);
    uint32_t nonBlocking = 1;
    // Non-blocking, so a send never holds the pump. Port 0 lets the system choose the port.
    if (sock_ == plat::kInvalidSocket || plat::ioctlsocket(sock_, plat::kFionbio, &nonBlocking) != 0 ||
        plat::bind(sock_, {address_, 0}) != 0) {
        if (why) *why = std::string("binding ") + plat::inet_ntoa(address_) + " failed " +
                        std::to_string(plat::WSAGetLastError());
        Stop();
        return false;
    }
    return true;
}

void StraySender::Stop() {
    if (sock_ != plat::kInvalidSocket) plat::closesocket(sock_);
    sock_ = plat::kInvalidSocket;
    if (socketsStarted_) plat::WSACleanup();
    socketsStarted_ = false;
    // Clearing kinds_ ends the schedule, so a restarted sender sends nothing on its own until
    // SendEvery is called again.
    kinds_ = 0;
}

std::vector<uint8_t> StraySender::Datagram(Kind kind) {
    switch (kind) {
        case kEmpty: return {};
        case kOversized: return std::vector<uint8_t>(kOversizedBytes, 0x42);
        case kStatus: {
            const uint8_t done = 0;
            return orvex::EncodeStatusResponse(9, &done, 1, false);
        }
        case kReadBack: {
            const std::vector<uint8_t> packet(128, 0x55);
            return orvex::EncodeStatusResponse(128, packet.data(), 128, false);
        }
        default: return {};
    }
}

bool StraySender::SendBytes(const std::vector<uint8_t>& bytes) {
    if (!Started()) return false;
    const plat::SockAddrIn to{plat::htonl(0x7F000001), plat::htons(kComputerPort)};
    const bool sent = plat::sendto(sock_, bytes.data(), static_cast<int>(bytes.size()), 0, to) ==
                      static_cast<int>(bytes.size());
    // Counts only datagrams sent whole.
    sent_ += sent;
    return sent;
}

bool StraySender::Send(Kind kind) { return SendBytes(Datagram(kind)); }

void StraySender::SendEvery(uint32_t kinds, uint64_t intervalMicros) {
    // An interval of 0 clears the kinds, and bits outside kAllKinds are dropped.
    kinds_ = intervalMicros ? kinds & kAllKinds : 0;
    interval_ = intervalMicros;
    next_ = plat::ClockMicros() + intervalMicros;
}

void StraySender::Pump() {
    if (!kinds_ || !Started()) return;
    const uint64_t now = plat::ClockMicros();
    // A pump that comes late sends one datagram, not all it missed.
    if (now < next_) return;
    // The next time is taken from now, not from the missed time, so a late pump never fires a
    // backlog.
    next_ = now + interval_;
    // turn_ keeps advancing across pumps. With kinds 5 (kEmpty | kStatus), turns 0 through 4 send
    // empty, skip 2 and then send status, skip 8 and then send empty again. Four tries reach every
    // bit once.
    for (int tries = 0; tries < 4; ++tries) {
        const uint32_t kind = 1u << (turn_++ % 4);
        if (kinds_ & kind) {
            Send(static_cast<Kind>(kind));
            return;
        }
    }
}

}  // namespace sim
