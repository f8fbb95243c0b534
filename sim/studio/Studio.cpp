/*
 * Builds simulated Orvex units from a Scenario and places each one on a virtual MIDI port pair, on
 * the simulated network through its VA-VOVUZ card, or behind a simulated adapter card. Install
 * points the program's MIDI, USB and adapter drivers at these simulations and registers Pump as
 * the platform idle hook. Pump then moves the MIDI and network traffic, notes USB downloads from
 * the driver's counters and applies power-loss faults. PowerCycleAndReport power-cycles every unit
 * and writes one summary line per update and per USB download since the last report. The intended
 * order is: construct, Install, let Pump run, PowerCycleAndReport as often as needed, then
 * Uninstall, which the destructor also calls.
 */
#include "sim/studio/Studio.h"

#include <algorithm>
#include <cstdio>

#include "common/Log.h"
#include "platform/Platform.h"
#include "protocol/SerialNumber.h"
#include "protocol/UnitCodes.h"
#include "transport/OrvexMIDI.h"

namespace sim {

namespace {

// The device ID replaces the serial word's top byte before formatting, so a word 0x12345678 with
// device ID 38 (0x26) is formatted as 0x26345678; a zero week prints "blank" instead.
std::string SerialText(uint32_t serial, uint8_t deviceID) {
    if (orvex::SerialWeek(serial) == 0) return "blank";
    char text[orvex::kSerialTextSize] = {};
    orvex::FormatSerialNumber((serial & 0x00FFFFFF) | (uint32_t(deviceID) << 24), text, sizeof text);
    return text;
}

// The serial word in registers base..base+3 (week, year, number low, number high).
uint32_t StoredSerial(const OrvexUnit& unit, uint16_t base) {
    // Only the low 6 bits of the week register and the low 4 bits of the high number register are
    // used.
    const uint32_t week = unit.Register(base) & 0x3F, yearBits = unit.Register(base + 1);
    const uint32_t number = unit.Register(base + 2) | ((unit.Register(base + 3) & 0x0F) << 8);
    // Packing: year bits 0-3 go to bits 20-23, year bits 4-5 to bits 18-19, the week to bits 12-17
    // and the 12-bit number to bits 0-11. For example, week 5, year register 0x13 and number 0x234
    // give 0x300000 | 0x40000 | 0x5000 | 0x234 = 0x345234.
    return ((yearBits & 0x0F) << 20) | (((yearBits >> 4) & 0x03) << 18) | (week << 12) | number;
}

// A revision of 0 prints "NC"; otherwise revision 1 is 'A', 2 is 'B' (the unit default), and so
// on.
std::string PcbText(uint8_t pcb) { return pcb == 0 ? "NC" : std::string(1, char(pcb + 64)); }

// Revision 3 with minor 0 prints "3", and with minor 1 prints "3.1". Two byte values always fit in
// the 16-character buffer.
std::string CardVersion(uint8_t revision, uint8_t minor) {
    char text[16];
    if (minor != 0)
        std::snprintf(text, sizeof text, "%u.%u", unsigned{revision}, unsigned{minor});
    else
        std::snprintf(text, sizeof text, "%u", unsigned{revision});
    return text;
}

// What a target runs, as the summary names it.
std::string Firmware(const BootVerdict& booted, bool card) {
    // A card reports revision.minor and a unit only its revision; a target that does not boot is
    // "none".
    if (!booted.boots) return "none";
    return card ? CardVersion(booted.revision, booted.minor) : std::to_string(booted.revision);
}

}  // namespace

// Only identity and timing are copied. The link, port, adapter, labels and fault stay in the
// UnitSpec: the constructor and Install apply the faults, and SerialLabel reads the labels.
OrvexUnit::Config UnitConfig(const Scenario& scenario, const UnitSpec& unit) {
    OrvexUnit::Config c;
    c.deviceId = unit.deviceId;
    c.variant = unit.variant;
    c.pcbRevision = unit.pcb;
    c.bankRevision = unit.firmware;
    c.runningBank = unit.runningBank;
    c.serial = unit.serial;
    c.card.id = unit.card.kind;
    c.card.revision = unit.card.firmware;
    c.card.revision2 = unit.card.firmwareMinor;
    c.card.pcb = unit.card.pcb;
    c.card.serial = unit.card.serial;
    c.eraseMicros = scenario.eraseMicros;
    c.packetMicros = scenario.packetMicros;
    c.serialStoreMicros = scenario.serialStoreMicros;
    c.reportIntervalMicros = scenario.reportIntervalMicros;
    return c;
}

// Each unit gets its own OrvexUnit, its fault and its place on one of the three links, in the
// order the scenario lists them.
Studio::Studio(const Scenario& scenario) : scenario_(scenario) {
    for (const UnitSpec& plan : scenario_.units) {
        Placed placed;
        placed.plan = plan;
        placed.unit = std::make_unique<OrvexUnit>(UnitConfig(scenario_, plan));
        // Only the faults the unit itself carries out are set here. Power loss is handled in Pump,
        // a failing download in Install's USB configuration, and clock or lock faults on the
        // adapter card in Install.
        switch (plan.fault.kind) {
        case FaultSpec::kFailPacket: placed.unit->FailPacket(plan.fault.at); break;
        case FaultSpec::kCorruptReadBack: placed.unit->CorruptReadBack(plan.fault.at); break;
        case FaultSpec::kDropAnswer: placed.unit->DropResponse(plan.fault.at); break;
        case FaultSpec::kSilentAfter: placed.unit->SilentFromRequest(plan.fault.at); break;
        case FaultSpec::kSilentAtPacket: placed.unit->SilentAfterPacket(plan.fault.at); break;
        default: break;
        }
        if (plan.link == UnitSpec::kNetwork) {
            // The index counts the network units already placed, so the scenario's network units
            // are numbered 0, 1, 2 in order; adapter units are numbered the same way below.
            int n = 0;
            for (const Placed& other : units_) n += other.networkIndex >= 0;
            placed.networkIndex = n;
            placed.unit->SetLinkThroughCard(true);
        } else if (plan.link == UnitSpec::kAdapter) {
            int n = 0;
            for (const Placed& other : units_) n += other.adapterIndex >= 0;
            placed.adapterIndex = n;
        } else {
            // Both directions of the cable get the scenario's pacing and latency; a rate of 0
            // leaves them unpaced.
            placed.outPort = midi_.AddOutPort(plan.port + " Out");
            placed.inPort = midi_.AddInPort(plan.port + " In");
            midi_.Connect(placed.outPort, placed.inPort, placed.unit.get());
            for (int port : {placed.outPort, placed.inPort}) {
                midi_.SetByteRate(port, scenario_.bytesPerSecond);
                midi_.SetLatency(port, scenario_.latencyMicros);
            }
        }
        // The firmware each target runs before any update; summaries print it as the "firmware X
        // ->" side and PowerCycleAndReport refreshes it afterwards.
        for (bool card : {false, true}) placed.before[card] = Firmware(placed.unit->Booted(card), card);
        // Pushed only after the indexes are set, because the counting loops above scan only the
        // units placed before this one.
        units_.push_back(std::move(placed));
    }
}

// Uninstalling here clears the idle hook, whose lambda captures this, before the studio is
// destroyed.
Studio::~Studio() { Uninstall(); }

std::string Studio::CardName(const Placed& placed) const {
    return std::string(orvex::XSlotCardName(placed.plan.card.kind)) + " in " + Name(placed);
}

// A unit whose variant is kDeviceOrvexN is named by that device instead of its device ID. The
// suffix names the link: the network device, the 1-based adapter card, or the quoted MIDI port.
std::string Studio::Name(const Placed& placed) const {
    return std::string(orvex::ModelNameForDeviceID(placed.plan.variant == orvex::kDeviceOrvexN ? orvex::kDeviceOrvexN
                                                                                               : placed.plan.deviceId)) +
           (placed.networkIndex >= 0   ? " on the network (" + NetworkStudio::DeviceName(size_t(placed.networkIndex)) + ")"
            : placed.adapterIndex >= 0 ? " on adapter card " + std::to_string(placed.adapterIndex + 1)
                                       : " on \"" + placed.plan.port + "\"");
}

// installed_ is set first, so any later call returns true without doing the work again, whatever
// the first call returned.
bool Studio::Install(std::string* failure) {
    if (installed_) return true;
    installed_ = true;
    midi_.Install();
    orvex::COrvexMIDI::SetWinMMApi(&VirtualMidi::Api());
    // Device N of the USB driver is the DO-ZAZ of the unit on MIDI connection N.
    std::vector<usbcard::StudioCard> cards;
    std::vector<OrvexUnit*> networked;
    std::vector<AdapterCardSpec> adapters;
    for (const Placed& p : units_) {
        if (p.plan.link == UnitSpec::kNetwork) networked.push_back(p.unit.get());
        if (p.plan.link == UnitSpec::kAdapter) {
            AdapterCardSpec a;
            a.card.model = p.plan.adapter.model;
            a.card.firmware = p.plan.adapter.firmware;
            a.card.bus = p.plan.adapter.bus;
            a.card.device = p.plan.adapter.device;
            a.card.slot = p.plan.adapter.slot;
            a.card.lockMicros = p.plan.adapter.lockMicros;
            a.card.pollMicros = p.plan.adapter.pollMicros;
            a.unit = p.unit.get();
            adapters.push_back(a);
        }
        if (p.plan.link == UnitSpec::kMidi) cards.push_back({p.plan.card.firmware, p.plan.card.firmwareMinor, false});
    }
    // Every driver the program binds is the studio's, even with no unit behind it.
    {
        // Adapter card N is the Nth adapter unit because the adapters vector was filled in unit
        // order, the same order that set adapterIndex.
        adapter_ = std::make_unique<AdapterStudio>(adapters);
        for (const Placed& p : units_) {
            if (p.adapterIndex < 0) continue;
            AdapterCard::Faults& f = adapter_->Card(uint32_t(p.adapterIndex)).Fault();
            f.clockStuck = p.plan.fault.kind == FaultSpec::kClockStuck;
            f.neverLocks = p.plan.fault.kind == FaultSpec::kNeverLocks;
        }
    }
    usbcard::Config usb = usbcard::StudioConfig(cards);
    usb.timing.detachMicros = scenario_.usbDetachMicros;
    usb.timing.blockMicros = scenario_.usbBlockMicros;
    usb.timing.manifestMicros = scenario_.usbManifestMicros;
    usb.timing.reattachMicros = scenario_.usbReattachMicros;
    // The download fault belongs to the whole driver. If several units carry it, the last one's
    // byte count is the one used.
    for (const Placed& p : units_)
        if (p.plan.fault.kind == FaultSpec::kDownloadFails) {
            usb.fault = usbcard::kFaultFailDuringDownload;
            usb.faultAtBytes = p.plan.fault.at;
        }
    usb_ = std::make_unique<usbcard::InProcessDriver>(usb);
    // midi counts MIDI units so that its value matches the cards vector. Only DO-ZAZ units are
    // attached and given a usbIndex; every other unit keeps usbIndex at -1.
    for (size_t i = 0, midi = 0; i < units_.size(); ++i) {
        if (units_[i].plan.link != UnitSpec::kMidi) continue;
        if (units_[i].plan.card.kind == orvex::kXSlotDoZaz) {
            usb_->AttachUnit(uint32_t(midi), *units_[i].unit);
            units_[i].usbIndex = int(midi);
        }
        ++midi;
    }
    // Baseline counters, so that WatchUsb reacts only to downloads that start or end after
    // installation.
    usbStarts_ = usb_->GetCounters().dfuStarts;
    usbEnds_ = usb_->GetCounters().dfuEnds;
    std::string why;
    const NetworkSpec& n = scenario_.network;
    NetworkFaults faults;
    faults.splitAnswers = n.splitAnswers;
    faults.joinAnswers = n.joinAnswers;
    faults.answerDelayMicros = n.answerDelayMicros;
    faults.strayKinds = n.strayKinds;
    faults.strayIntervalMicros = n.strayIntervalMicros;
    faults.dnssdFaults = (n.dnssdDuplicates ? dnssd::kDuplicateAnswers : 0u) |
                         (n.dnssdOtherInterface ? dnssd::kOnTwoInterfaces : 0u);
    faults.dnssdLateMicros = n.dnssdLateMicros;
    faults.staleDevices = n.staleDevices;
    faults.withdrawnDevices = n.withdrawnDevices;
    bool started = true;
    // A failed start is fatal only when fewer cards came up than there are network units.
    // Otherwise the reason is logged as a note and Install still returns true.
    if (!network_.Start(networked, &why, faults)) {
        started = network_.Cards() == networked.size();
        OrvexLog(started ? "Simulated studio: network: %s" : "Simulated studio: the network cards cannot start: %s",
                 why.c_str());
        if (!started && failure) *failure = "the network cards cannot start: " + why;
    }
    // From here on, each idle moment of the program drives the simulation through Pump.
    plat::SetIdleHook([this] { Pump(); });

    OrvexLog("Simulated studio \"%s\": %s", scenario_.name.c_str(), scenario_.description.c_str());
    if (scenario_.bytesPerSecond)
        OrvexLog("Simulated studio: MIDI cables carry %u bytes/s each way", scenario_.bytesPerSecond);
    else
        OrvexLog("Simulated studio: MIDI cables unpaced");
    {
        std::string faultsText;
        // Joins the fault descriptions with ", ", with no separator before the first one.
        auto add = [&](const std::string& text) { faultsText += (faultsText.empty() ? "" : ", ") + text; };
        if (n.splitAnswers) add("answers split over two datagrams");
        if (n.joinAnswers) add("answers that come together in one datagram");
        if (n.answerDelayMicros) add("answers " + std::to_string(n.answerDelayMicros / 1000) + " ms late");
        // Reported only when the network actually runs a stray host, with that host's address.
        if (network_.Stray()) add("stray datagrams from " + std::string(plat::inet_ntoa(network_.Stray()->Address())));
        if (n.dnssdDuplicates) add("DNS-SD answers twice");
        if (n.dnssdOtherInterface) add("DNS-SD answers on another network too");
        if (n.dnssdLateMicros) add("DNS-SD answers " + std::to_string(n.dnssdLateMicros / 1000) + " ms late");
        if (n.staleDevices) add(std::to_string(n.staleDevices) + " advertised cards that never give an address");
        if (n.withdrawnDevices) add(std::to_string(n.withdrawnDevices) + " advertisements withdrawn");
        if (!faultsText.empty()) OrvexLog("Simulated studio: network: %s", faultsText.c_str());
    }
    for (const Placed& p : units_) {
        const UnitSpec& s = p.plan;
        OrvexLog("Simulated studio: %s: bank 1 firmware %u%s, bank 2 firmware %u%s, PCB %s, serial %s", Name(p).c_str(),
                 unsigned{s.firmware[0]}, s.runningBank == 0 ? " (running)" : "", unsigned{s.firmware[1]},
                 s.runningBank == 1 ? " (running)" : "", PcbText(s.pcb).c_str(),
                 SerialText(s.serial, s.deviceId).c_str());
        if (s.link == UnitSpec::kNetwork)
            OrvexLog("Simulated studio: %s: on the network through its VA-VOVUZ card", Name(p).c_str());
        if (s.link == UnitSpec::kAdapter)
            OrvexLog("Simulated studio: %s: adapter card model %u, firmware %u, bus %u device %u slot %u",
                     Name(p).c_str(), unsigned{s.adapter.model}, unsigned{s.adapter.firmware},
                     unsigned{s.adapter.bus}, unsigned{s.adapter.device}, s.adapter.slot);
        if (s.card.kind)
            OrvexLog("Simulated studio: %s: %s card, firmware %s, PCB %s, serial %s", Name(p).c_str(),
                     orvex::XSlotCardName(s.card.kind), CardVersion(s.card.firmware, s.card.firmwareMinor).c_str(),
                     PcbText(s.card.pcb).c_str(), SerialText(s.card.serial, s.card.kind).c_str());
    }
    return started;
}

// Example: for units MIDI, adapter, MIDI, only adapter units are listed, so connection 0 is index
// 1 and connection 1 returns units_.size(), which means no such unit.
size_t Studio::UnitOfConnection(uint16_t connection) const {
    // The program lists adapter units when there are any, else MIDI units, else the network's.
    bool midi = false, adapter = false;
    for (const Placed& p : units_) {
        midi = midi || p.plan.link == UnitSpec::kMidi;
        adapter = adapter || p.plan.link == UnitSpec::kAdapter;
    }
    const UnitSpec::Link listed = adapter ? UnitSpec::kAdapter : midi ? UnitSpec::kMidi : UnitSpec::kNetwork;
    for (size_t i = 0, n = 0; i < units_.size(); ++i) {
        if (units_[i].plan.link != listed) continue;
        if (n++ == connection) return i;
    }
    return units_.size();
}

// An index out of range gives an empty string. The printed label is preferred over the serial
// word, and the device ID becomes the top byte as in SerialText.
std::string Studio::SerialLabel(size_t i, bool card) const {
    if (i >= units_.size()) return {};
    const UnitSpec& s = units_[i].plan;
    const uint8_t id = card ? s.card.kind : s.deviceId;
    uint32_t serial = card ? s.card.label : s.label;
    if (serial == 0) serial = card ? s.card.serial : s.serial;
    // If the week, year or number is zero, BuildSerialNumber makes a serial from the target's ID
    // and the unit's 1-based position, so each unit still gets a distinct label.
    if (orvex::SerialWeek(serial) == 0 || orvex::SerialYear(serial) == 0 || orvex::SerialUnitNumber(serial) == 0)
        orvex::BuildSerialNumber(id, 12, 1, uint32_t(i + 1), &serial);
    char text[orvex::kSerialTextSize] = {};
    orvex::FormatSerialNumber((serial & 0x00FFFFFF) | (uint32_t(id) << 24), text, sizeof text);
    return text;
}

// Undone in this order: adapter studio, network, USB driver, idle hook, MIDI API. Calling it a
// second time does nothing.
void Studio::Uninstall() {
    if (!installed_) return;
    installed_ = false;
    adapter_.reset();
    network_.Stop();
    usb_.reset();
    plat::SetIdleHook(nullptr);
    orvex::COrvexMIDI::SetWinMMApi(nullptr);
}

// Pump runs from the idle hook, so each call advances MIDI, the network and USB watching by
// whatever time has passed.
void Studio::Pump() {
    midi_.Pump();
    network_.Pump();
    WatchUsb();
    const uint64_t now = plat::ClockMicros();
    for (Placed& p : units_) {
        const FaultSpec& fault = p.plan.fault;
        // Power loss strikes at most once per unit (powerLost): when its latest update has started
        // and written at least `at` packets. The power then stays off for 1'000'000 µs.
        if (fault.kind == FaultSpec::kPowerLoss && !p.powerLost && p.unit->LastUpdate().started &&
            p.unit->LastUpdate().written >= fault.at) {
            p.powerLost = true;
            OrvexLog("Simulated studio: %s loses power after packet %u, for a second", Name(p).c_str(), fault.at);
            p.unit->PowerCycle(now, 1'000'000);
        }
    }
}

// The USB driver tells nobody about a download; the studio notes when one
// begins and ends from the driver's counters.
void Studio::WatchUsb() {
    // Before Install and after Uninstall there is no driver, so nothing is watched.
    if (!usb_) return;
    const usbcard::Counters counters = usb_->GetCounters();
    const uint64_t now = plat::ClockMicros();
    // A new start is recorded for the unit whose usbIndex is the driver's last start index,
    // together with the image size, the card's download count at that moment (taken) and the time.
    if (counters.dfuStarts != usbStarts_) {
        usbStarts_ = counters.dfuStarts;
        for (size_t i = 0; i < units_.size(); ++i)
            if (units_[i].usbIndex >= 0 && uint32_t(units_[i].usbIndex) == counters.lastStartIndex)
                downloads_.push_back({i, counters.imageBytes, usb_->CardState(counters.lastStartIndex).downloads, now});
    }
    if (counters.dfuEnds != usbEnds_) {
        usbEnds_ = counters.dfuEnds;
        // An end closes only the most recent download, and only if it is still open (endMicros 0).
        if (!downloads_.empty() && downloads_.back().endMicros == 0) downloads_.back().endMicros = now;
    }
}

// Returns an empty string when the fault struck or has no count to reach. Otherwise it returns a
// note saying how far the run got, so the run is not read as proof.
std::string Studio::FaultMissed(const Placed& p) const {
    const FaultSpec& fault = p.plan.fault;
    std::string seen;
    uint32_t packets = 0;
    // packets is the highest written count over all of the unit's updates, not just the last one.
    for (const OrvexUnit::UpdateRecord& r : p.unit->Updates()) packets = std::max(packets, r.written);
    switch (fault.kind) {
    case FaultSpec::kFailPacket:
    case FaultSpec::kSilentAtPacket:
        if (p.unit->FaultsStruck() != 0) return {};
        seen = "no update came to packet " + std::to_string(fault.at) + ": the most packets written were " +
               std::to_string(packets);
        break;
    case FaultSpec::kCorruptReadBack:
        if (p.unit->FaultsStruck() != 0) return {};
        seen = "no packet " + std::to_string(fault.at) + " was read back";
        break;
    case FaultSpec::kDropAnswer:
    case FaultSpec::kSilentAfter:
        if (p.unit->FaultsStruck() != 0) return {};
        seen = "the unit was asked " + std::to_string(p.unit->StatusRequestsSeen()) + " status requests";
        break;
    case FaultSpec::kPowerLoss:
        if (p.powerLost) return {};
        seen = "the most packets written were " + std::to_string(packets);
        break;
    case FaultSpec::kDownloadFails: {
        bool struck = false;
        uint32_t bytes = 0;
        for (const UsbDownload& d : downloads_) {
            if (&units_[d.unit] != &p) continue;
            bytes = d.bytes;
            // The download fault counts as struck when one of this unit's downloads went past `at`
            // bytes and the card's download count has not grown since that download began, meaning
            // the card did not take the image.
            struck = struck || (d.bytes > fault.at && usb_->CardState(uint32_t(p.usbIndex)).downloads == d.taken);
        }
        if (struck) return {};
        seen = bytes ? "the card's download was " + std::to_string(bytes) + " bytes" : "no USB download was made";
        break;
    }
    default:
        return {};  // no count to reach
    }
    return Name(p) + ": the fault \"" + FaultKindName(fault.kind) + "\" at " + std::to_string(fault.at) +
           " never struck (" + seen + "): this run proves nothing about it";
}

void Studio::PowerCycleAndReport() {
    // Pumping first brings in traffic and USB ends still pending before anything is judged.
    Pump();
    const uint64_t now = plat::ClockMicros();
    summaries_.clear();
    auto summarize = [this](const std::string& line) {
        summaries_.push_back(line);
        OrvexLog("Simulated studio: summary: %s", line.c_str());
    };
    // Notes first: a script that reads the last summary line finds an update.
    for (const Placed& p : units_)
        if (std::string missed = FaultMissed(p); !missed.empty()) summarize(missed);

    // A DO-ZAZ card runs the image it took by USB.
    for (const UsbDownload& d : downloads_) {
        const Placed& p = units_[d.unit];
        // A card whose download count grew since the download began gets the downloaded image
        // before the power cycle, so its boot below reflects it.
        if (usb_->CardState(uint32_t(p.usbIndex)).downloads > d.taken)
            p.unit->ReplaceCardFirmware(usb_->Emulated().CardImage(uint32_t(p.usbIndex)));
    }
    for (Placed& p : units_) {
        OrvexUnit& unit = *p.unit;
        // Every unit is power-cycled at the same moment; the boot results below come from this
        // cycle.
        unit.PowerCycle(now);
        const BootVerdict& booted = unit.Booted(false);
        if (booted.boots)
            OrvexLog("Simulated studio: power cycle: %s boots bank %u, firmware %u, serial %s", Name(p).c_str(),
                     unsigned{booted.bank} + 1, unsigned{booted.revision},
                     SerialText(StoredSerial(unit, 12), p.plan.deviceId).c_str());
        else
            OrvexLog("Simulated studio: power cycle: %s does not boot: %s", Name(p).c_str(), booted.reason.c_str());
        if (p.plan.card.kind) {
            const BootVerdict& card = unit.Booted(true);
            if (card.boots)
                OrvexLog("Simulated studio: power cycle: %s: its %s card boots firmware %s", Name(p).c_str(),
                         orvex::XSlotCardName(p.plan.card.kind), Firmware(card, true).c_str());
            else
                OrvexLog("Simulated studio: power cycle: %s: its %s card does not boot: %s", Name(p).c_str(),
                         orvex::XSlotCardName(p.plan.card.kind), card.reason.c_str());
        }
    }

    for (size_t i = 0; i < units_.size(); ++i) {
        Placed& p = units_[i];
        const std::vector<OrvexUnit::UpdateRecord>& updates = p.unit->Updates();
        // p.reported skips updates already summarized in an earlier report.
        for (size_t k = p.reported; k < updates.size(); ++k) {
            const OrvexUnit::UpdateRecord& r = updates[k];
            bool last = true;  // the target's last update: what it boots now is its doing
            // An update is last when no later update has the same target. For unit, card, unit,
            // the first unit update is not last, while the card update and the second unit update
            // are.
            for (size_t later = k + 1; later < updates.size(); ++later) last = last && updates[later].card != r.card;
            const std::string target = r.card ? CardName(p) : Name(p);
            const BootVerdict& booted = p.unit->Booted(r.card);
            std::string after;
            if (!last)
                after = "another update followed";
            else if (!booted.boots)
                after = "does not boot: " + booted.reason;
            else if (booted.bank == r.bank && r.written != 0)
                after = Firmware(booted, r.card);
            else
                after = Firmware(booted, r.card) + " (bank " + std::to_string(booted.bank + 1) + ")";
            // A completion note is added unless the boot already speaks for the update. For
            // example, a last update that wrote 40 packets to bank 2, whose unit now boots bank 2,
            // gets no note.
            if (!last || !booted.boots || booted.bank != r.bank || r.written == 0)
                after += r.completed ? "; update completed" : "; update not completed";
            char line[600];
            // The duration runs from the start to completion, or to the last activity if the
            // update did not complete.
            std::snprintf(line, sizeof line, "%s, firmware %s -> %s, %u packets written and %u verified, %.1f s",
                          target.c_str(), p.before[r.card].c_str(), after.c_str(), r.written, r.readBack,
                          double((r.completed ? r.completeMicros : r.lastMicros) - r.startMicros) / 1e6);
            summarize(line);
        }
        p.reported = updates.size();
    }
    // USB downloads are summarized after the MIDI updates. A download with no end seen is timed up
    // to now.
    for (const UsbDownload& d : downloads_) {
        const Placed& p = units_[d.unit];
        const BootVerdict& booted = p.unit->Booted(true);
        const bool taken = usb_->CardState(uint32_t(p.usbIndex)).downloads > d.taken;
        const std::string after = !booted.boots ? "does not boot: " + booted.reason
                                  : taken       ? Firmware(booted, true)
                                                : Firmware(booted, true) + "; the card did not take the image";
        char line[600];
        std::snprintf(line, sizeof line, "%s, firmware %s -> %s, %u bytes sent by USB, %.1f s",
                      CardName(p).c_str(), p.before[true].c_str(), after.c_str(), d.bytes,
                      double((d.endMicros ? d.endMicros : now) - d.startMicros) / 1e6);
        summarize(line);
    }
    // Clearing the downloads and refreshing before[] means the next report starts from what each
    // target boots now.
    downloads_.clear();
    for (Placed& p : units_)
        for (bool card : {false, true}) p.before[card] = Firmware(p.unit->Booted(card), card);
}

}  // namespace sim
