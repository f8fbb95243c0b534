#pragma once
// Another host on the computer's network: a UDP socket on an address of its
// own (127.0.0.9 unless told otherwise) that sends datagrams to the
// computer's port 5646, as a stray program, a misconfigured device or an
// attacker would while an update runs. What it sends:
//   kEmpty      an empty datagram
//   kOversized  5,000 bytes, more than the link reads at once
//   kStatus     a status response saying register 9 is 0 (programming done, no error)
//   kReadBack   a status response for registers 128 to 255 (a read-back packet of 0x55)
//
// No thread: SendEvery's datagrams go out from Pump, by the platform clock.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Platform.h"

namespace sim {

class StraySender {
public:
    static constexpr uint32_t kDefaultAddress = 0x7F000009;  // 127.0.0.9, host order
    static constexpr uint16_t kComputerPort = 5646;
    enum Kind : uint32_t { kEmpty = 1, kOversized = 2, kStatus = 4, kReadBack = 8, kAllKinds = 15 };
    static constexpr size_t kOversizedBytes = 5000;

    // address: IPv4 in network order.
    explicit StraySender(uint32_t address = plat::htonl(kDefaultAddress));
    ~StraySender();
    StraySender(const StraySender&) = delete;
    StraySender& operator=(const StraySender&) = delete;

    // Binds a port of the system's choice on the address; false with the reason when it cannot.
    bool Start(std::string* why);
    void Stop();
    bool Started() const { return sock_ != plat::kInvalidSocket; }
    uint32_t Address() const { return address_; }

    // One datagram of a kind (or these bytes) to 127.0.0.1:5646 at once.
    bool Send(Kind kind);
    bool SendBytes(const std::vector<uint8_t>& bytes);
    static std::vector<uint8_t> Datagram(Kind kind);
    // From now on the kinds in the mask, in turn, one datagram every intervalMicros (0: stop).
    void SendEvery(uint32_t kinds, uint64_t intervalMicros);
    void Pump();
    uint64_t Sent() const { return sent_; }

private:
    uint32_t address_;
    plat::Socket sock_ = plat::kInvalidSocket;
    bool socketsStarted_ = false;
    uint32_t kinds_ = 0;
    uint64_t interval_ = 0, next_ = 0;
    uint32_t turn_ = 0;
    uint64_t sent_ = 0;
};

}  // namespace sim
