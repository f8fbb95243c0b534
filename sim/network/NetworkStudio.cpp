#include "sim/network/NetworkStudio.h"

#include "protocol/UnitCodes.h"
#include "transport/VelunIF.h"

namespace sim {

NetworkStudio::~NetworkStudio() { Stop(); }

std::string NetworkStudio::DeviceName(size_t index) { return "VA-VOVUZ-" + std::to_string(index + 1); }

// Begins with Stop, so a second Start replaces the first. The fail lambda tears everything down
// again, but the stray checks further on return without it, so the cards and the installed table
// stay up then.
bool NetworkStudio::Start(const std::vector<OrvexUnit*>& units, std::string* why, const NetworkFaults& faults) {
    Stop();
    auto fail = [&](const std::string& reason) {
        if (why) *why = reason;
        Stop();
        return false;
    };
    if (units.size() > kMaxCards) return fail("at most 16 network cards");
    for (size_t i = 0; i < units.size(); ++i)
        if (!units[i] || units[i]->Register(16) != orvex::kXSlotVaVovuz)
            return fail("unit " + std::to_string(i) + " carries no VA-VOVUZ card");
    const bool ownAddresses = VelunCard::LoopbackSendsFromItsAddress();
    if (!ownAddresses && units.size() > 1)
        return fail("this system sends every loopback datagram from 127.0.0.1, so one network card at most can be "
                    "told apart");
    dnssd::Reset();
    installed_ = true;
    for (size_t i = 0; i < units.size(); ++i) {
        // Card i gets 127.0.0.(i + 2) in network order: i = 1 gives 0x7F000003, which is
        // 127.0.0.3.
        const uint32_t address = plat::htonl(ownAddresses ? kFirstAddress + static_cast<uint32_t>(i) : kComputerAddress);
        auto card = std::make_unique<VelunCard>(*units[i], address);
        std::string reason;
        if (!card->Start(&reason)) return fail(reason);
        // A range that starts at message 0 and spans kAll messages covers every answer the card
        // will send.
        constexpr uint32_t kAll = 0xFFFFFFFFu;
        if (faults.splitAnswers) card->SplitMessages(0, kAll);
        if (faults.joinAnswers) card->JoinMessages(0, kAll);
        card->SetAnswerDelay(faults.answerDelayMicros);
        const std::string host = "vovuz-" + std::to_string(i + 1);
        dnssd::Service service = dnssd::MakeService(DeviceName(i), host, address, VelunCard::kConverterPort);
        service.faults = faults.dnssdFaults;
        service.lateMicros = faults.dnssdLateMicros;
        dnssd::Advertise(service);
        cards_.push_back(std::move(card));
    }
    // Advertisements of devices that are not (or no longer) there.
    for (uint32_t i = 0; i < faults.staleDevices + faults.withdrawnDevices; ++i) {
        const bool stale = i < faults.staleDevices;
        const std::string name = (stale ? "VA-VOVUZ-stale-" : "VA-VOVUZ-gone-") + std::to_string(i + 1);
        dnssd::Service service = dnssd::MakeService(name, name, plat::htonl(0x7F000100u + i), VelunCard::kConverterPort);
        service.faults = faults.dnssdFaults | (stale ? uint32_t{dnssd::kNoAddress} : 0u);
        service.lateMicros = faults.dnssdLateMicros;
        if (!stale) service.withdrawMicros = kWithdrawMicros;
        dnssd::Advertise(service);
    }
    orvex::CVelunIF::SetDnsSdApi(&dnssd::Api());
    if (faults.strayKinds && faults.strayIntervalMicros) {
        if (!ownAddresses) {
            if (why) *why = "stray datagrams need an address of their own, and this system sends every loopback "
                            "datagram from 127.0.0.1";
            return false;
        }
        stray_ = std::make_unique<StraySender>();
        std::string reason;
        if (!stray_->Start(&reason)) {
            stray_.reset();
            if (why) *why = "the stray sender cannot start: " + reason;
            return false;
        }
        stray_->SendEvery(faults.strayKinds, faults.strayIntervalMicros);
    }
    return true;
}

void NetworkStudio::Pump() {
    if (installed_) dnssd::Pump();
    for (auto& card : cards_) card->Pump();
    if (stray_) stray_->Pump();
}

void NetworkStudio::Stop() {
    stray_.reset();
    cards_.clear();
    if (installed_) {
        orvex::CVelunIF::SetDnsSdApi(nullptr);
        dnssd::Reset();
    }
    installed_ = false;
}

}  // namespace sim
