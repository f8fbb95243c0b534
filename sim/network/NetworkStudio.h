#pragma once
// The network part of an emulated studio, in one call: an emulated VA-VOVUZ
// card on loopback in front of each given unit, the in-process DNS-SD
// stand-in advertising them, and the stand-in's table installed for the
// network transport, so that COrvexRemote::Open (when MIDI finds nothing)
// falls back to the network and finds the units there.
//
//   sim::NetworkStudio studio;
//   std::string why;
//   if (!studio.Start({&unitA, &unitB}, &why)) ...;    // each with config.card.id = 21
//   plat::SetIdleHook([&] { studio.Pump(); /* and the rest of the studio */ });
//   ... COrvexRemote::Open() lists "Orvex 16 connected via Velun (127.0.0.2)", ...
//   studio.Stop();   // also done by the destructor
//
// Card n (from 0) answers on 127.0.0.(n + 2), ports 5645 and 5647, and is
// advertised as "VA-VOVUZ-(n + 1)" on host "vovuz-(n + 1)"; 127.0.0.1 is the
// computer's. The program hears only the selected device's address, so a
// card's answers must carry it: where a socket bound to a loopback address
// other than 127.0.0.1 sends from 127.0.0.1 all the same (Wine binds it to
// every address), one card at most can be told apart, and it sits on
// 127.0.0.1 itself. The transport binds port 5646 while it is open, so only
// one program on the computer can use the network path at a time.
//
// Faults of a real site (NetworkFaults): the cards split their answers over
// two datagrams, put two in one, or send them late; another host (127.0.0.9)
// sends stray datagrams to port 5646; the DNS-SD service answers twice, again
// on another network, late, and advertises devices that never resolve or
// that withdraw themselves.
#include <memory>
#include <string>
#include <vector>

#include "sim/OrvexUnit.h"
#include "sim/network/DnsSdStandIn.h"
#include "sim/network/StraySender.h"
#include "sim/network/VelunCard.h"

namespace sim {

struct NetworkFaults {
    bool splitAnswers = false;      // every answer in two datagrams
    bool joinAnswers = false;       // answers two to a datagram
    uint64_t answerDelayMicros = 0;  // every answer leaves this much later
    uint32_t strayKinds = 0;        // StraySender::Kind bits another host sends, in turn
    uint64_t strayIntervalMicros = 0;
    uint32_t dnssdFaults = 0;       // dnssd::kDuplicateAnswers, kOnTwoInterfaces on every advertisement
    uint64_t dnssdLateMicros = 0;   // every DNS-SD answer this much late
    uint32_t staleDevices = 0;      // advertised devices whose address query is never answered
    uint32_t withdrawnDevices = 0;  // advertised devices that withdraw themselves 300 ms into a browse
};

class NetworkStudio {
public:
    static constexpr size_t kMaxCards = 16;
    static constexpr uint32_t kFirstAddress = 0x7F000002;  // 127.0.0.2, host order
    static constexpr uint32_t kComputerAddress = 0x7F000001;
    static constexpr uint64_t kWithdrawMicros = 300'000;

    NetworkStudio() = default;
    ~NetworkStudio();
    NetworkStudio(const NetworkStudio&) = delete;
    NetworkStudio& operator=(const NetworkStudio&) = delete;

    // False with the reason when a unit carries no VA-VOVUZ card, there are
    // more than 16, or a card's ports cannot be bound; nothing stays started then.
    // With no unit the stand-in is installed and advertises nothing: a studio
    // without network units keeps the program off the machine's own network.
    // Strays need an address of their own as well; a system that cannot give
    // one refuses them (false, with the reason; the cards are started).
    bool Start(const std::vector<OrvexUnit*>& units, std::string* why, const NetworkFaults& faults = {});
    // Takes what has arrived at every card and sends what is due (cards,
    // DNS-SD answers, strays); from the idle hook.
    void Pump();
    // Closes the cards, withdraws the advertisements and lets the transport
    // load the DNS-SD library by name again.
    void Stop();

    size_t Cards() const { return cards_.size(); }
    VelunCard& Card(size_t index) { return *cards_[index]; }
    StraySender* Stray() { return stray_.get(); }
    static std::string DeviceName(size_t index);

private:
    std::vector<std::unique_ptr<VelunCard>> cards_;
    std::unique_ptr<StraySender> stray_;
    bool installed_ = false;
};

}  // namespace sim
