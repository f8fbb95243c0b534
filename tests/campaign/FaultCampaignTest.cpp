// Fault campaign: many updates on every path (MIDI, the network on loopback,
// the adapter card, the DO-ZAZ card's USB download), each through the real
// window's OnUpdate and ProgramEEPROM against the emulated studio, each with
// one randomized fault. After every run the studio is switched off and on and
// its boot loaders judge (JudgeRun): the target must boot what it booted before
// (the same bank with the same bytes) or the new image, the new image only
// where the host reported success (or where a DO-ZAZ's driver said the
// download failed after the card had taken it), and every other target what it booted
// before. A unit that does not boot fails the run. A clean retry on the same
// unit must then succeed and boot the new image.
// The unit acknowledges no command: a completion command changed or lost on
// the way would leave a reported success whose unit holds the image but boots
// its old firmware. The host marks again once the unit has answered; a run
// where that still happens is counted apart ("unconfirmed").
//
//   ORVEX_CAMPAIGN_RUNS=n     updates per path (default 200)
//   ORVEX_CAMPAIGN_SEED=s     replays the one run of that seed on every path
//   ORVEX_CAMPAIGN_BASE=b     seeds from b on (default 1; "random": a new base each time)
//   ORVEX_CAMPAIGN_PATH=name  only this path (midi, network, net-card, adapter, do-zaz)
//   ORVEX_CAMPAIGN_VERBOSE=0  no line for every run
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>

#include "adapter/AdapterDriver.h"
#include "adapter/OrvexMixer.h"
#include "common/Log.h"
#include "platform/posix/PosixSystem.h"
#include "protocol/UnitCodes.h"
#include "resources/resource.h"
#include "sim/network/DnsSdStandIn.h"
#include "sim/network/NetworkStudio.h"
#include "sim/network/StraySender.h"
#include "sim/studio/Studio.h"
#include "tests/support/EmbeddedImages.h"
#include "tests/support/RecorderSurface.h"
#include "tests/support/BankImage.h"
#include "tests/support/TempDir.h"
#include "unitcontrol/OrvexRemote.h"
#include "updater/OrvexUpdateDlg.h"
#include "updater/ProgramMain.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The network path serves two targets: the unit, and the VA-VOVUZ card itself.
enum class Path { kMidi, kNetwork, kNetworkCard, kAdapter, kDoZaz, kCount };
constexpr const char* kPathNames[] = {"midi", "network", "net-card", "adapter", "do-zaz"};
bool Networked(Path path) { return path == Path::kNetwork || path == Path::kNetworkCard; }
// The target is the card in the unit's XSlot.
bool CardTarget(Path path) { return path == Path::kNetworkCard || path == Path::kDoZaz; }

enum class Fault {
    kCorruptAnswer,
    kCorruptRequest,
    kDropAnswer,
    kDropRequest,
    kDelayAnswer,
    kSilence,
    kUnplug,
    kPgmErr,
    kTxErr,
    kPowerLossErase,
    kPowerLossWrite,
    kWrongReadBack,
    kLostReadBack,
    kSerialSlow,
    kSerialRefused,
    kSerialStoreFails,
    // The DO-ZAZ card's USB driver.
    kUsbLoadRefused,
    kUsbStartRefused,
    kUsbFailsMidDownload,
    kUsbStall,
    kUsbDeviceLost,
    kUsbCorruptBlock,
    kUsbEndFails,
    kUsbStatusErrors,
    kUsbFailsAfterCommit,
    // A real site's network: none of these may fail an update.
    kSplitAnswers,
    kJoinedAnswers,
    kStrays,
    kDnsSdChurn,
    // The exhaustive campaign: the unit's power goes for a while, at one instant.
    kPowerDip,
    kCount
};
constexpr const char* kFaultNames[] = {
    "answer byte corrupted", "request byte corrupted", "answer bytes dropped", "request bytes dropped",
    "answers delayed",       "silence",                "port unplugged",       "PGMERR at a packet",
    "TXERR at a packet",     "power loss mid-erase",   "power loss mid-write", "wrong read-back",
    "read-back answer lost", "serial store slow",      "serial store refused", "serial store fails",
    "USB load refused",      "USB start refused",      "USB fails mid-download", "USB download stalls",
    "USB device lost",       "USB block corrupted",    "USB end fails",        "USB status errors",
    "USB fails after commit", "answers split",        "answers joined",       "strays from another host",
    "DNS-SD churn",          "power dip"};
static_assert(std::size(kFaultNames) == size_t(Fault::kCount));

const std::vector<Fault>& FaultsOf(Path path) {
    static const std::vector<Fault> remote = {
        Fault::kCorruptAnswer, Fault::kCorruptRequest, Fault::kDropAnswer,     Fault::kDropRequest,
        Fault::kDelayAnswer,   Fault::kSilence,        Fault::kUnplug,         Fault::kPgmErr,
        Fault::kTxErr,         Fault::kPowerLossErase, Fault::kPowerLossWrite, Fault::kWrongReadBack,
        Fault::kLostReadBack,  Fault::kSerialSlow,     Fault::kSerialRefused,  Fault::kSerialStoreFails};
    static const std::vector<Fault> network = [] {
        std::vector<Fault> all = remote;
        all.insert(all.end(), {Fault::kSplitAnswers, Fault::kJoinedAnswers, Fault::kStrays, Fault::kDnsSdChurn});
        return all;
    }();
    static const std::vector<Fault> usb = {
        Fault::kUsbLoadRefused, Fault::kUsbStartRefused, Fault::kUsbFailsMidDownload,
        Fault::kUsbStall,       Fault::kUsbDeviceLost,   Fault::kUsbCorruptBlock,
        Fault::kUsbEndFails,    Fault::kUsbStatusErrors, Fault::kUsbFailsAfterCommit};
    return path == Path::kDoZaz ? usb : Networked(path) ? network : remote;
}
bool NetworkSiteFault(Fault f) {
    return f == Fault::kSplitAnswers || f == Fault::kJoinedAnswers || f == Fault::kStrays || f == Fault::kDnsSdChurn;
}

constexpr uint32_t kPackets = 32;
constexpr uint8_t kOldRevision = 28, kNewRevision = 31;

// Where an update stands, as the exhaustive campaign aims its faults: each
// stage begins when the window calls the unit-control operation that starts it.
enum class Stage { kSerial, kSelect, kErase, kWrite, kReadBack, kComplete, kCount };
constexpr const char* kStageNames[] = {"serial store", "bank selection", "erase", "write", "read-back", "completion"};
static_assert(std::size(kStageNames) == size_t(Stage::kCount));
// Told when a stage begins (the calibration runs record the traffic there); unset otherwise.
std::function<void(Stage)> g_stageHook;
void StageBegins(Stage stage) {
    if (g_stageHook) g_stageHook(stage);
}

// The program's unit-control paths, counting the window's calls of
// CancelProgramming and telling where the update stands.
int g_cancels = 0;
template <class Base>
class Marking : public Base {
public:
    uint32_t CancelProgramming() override {
        ++g_cancels;
        return Base::CancelProgramming();
    }
    uint32_t SelectXSlotFirmware(uint8_t on) override {
        StageBegins(Stage::kSelect);
        return Base::SelectXSlotFirmware(on);
    }
    uint32_t EraseAlternateBank() override {
        StageBegins(Stage::kErase);
        return Base::EraseAlternateBank();
    }
    uint32_t WriteFirmwarePacket(const uint8_t* data, uint32_t length) override {
        StageBegins(Stage::kWrite);
        return Base::WriteFirmwarePacket(data, length);
    }
    uint32_t RequestVerifyPacket() override {
        StageBegins(Stage::kReadBack);
        return Base::RequestVerifyPacket();
    }
    uint32_t SetProgrammingComplete() override {
        StageBegins(Stage::kComplete);
        return Base::SetProgrammingComplete();
    }
    uint32_t WriteSerialNumber(uint32_t serial) override {
        StageBegins(Stage::kSerial);
        return Base::WriteSerialNumber(serial);
    }
    uint32_t WriteXSlotSerialNumber(uint32_t serial) override {
        StageBegins(Stage::kSerial);
        return Base::WriteXSlotSerialNumber(serial);
    }
};
class CountingRemote : public Marking<orvex::COrvexRemote> {};
// A host gone wrong: it selects the bank the unit runs from instead of the other one.
class RunningBankRemote : public CountingRemote {
public:
    uint32_t SelectAlternateBank() override {
        uint8_t status = 0;
        GetRegister(9, &status);
        return SelectBank((status & orvex::kProgRunningBank) != 0 ? 1 : 0);
    }
};
class CountingMixer : public Marking<orvex::COrvexMixer> {};
UnitControlFactories CountingFactories(bool runningBankHost) {
    UnitControlFactories f = ProgramFactories();
    f.adapter = [] { return std::make_unique<CountingMixer>(); };
    f.remote = [runningBankHost]() -> std::unique_ptr<COrvexMixerInterface> {
        if (runningBankHost) return std::make_unique<RunningBankRemote>();
        return std::make_unique<CountingRemote>();
    };
    return f;
}

// Traffic of one clean update, per path: where byte and datagram faults may land.
struct Traffic {
    uint64_t answers = 0, requests = 0;
};

// What a target boots after a run's power cycle.
enum class Boot { kOld, kNew, kNone, kCount };
constexpr const char* kBootNames[] = {"boots old", "boots new", "does not boot"};

struct Attempt {
    Path path;
    uint32_t seed;
    Fault fault = Fault::kCount;
    uint32_t at = 0;         // packet, byte or datagram the fault aims at
    uint64_t micros = 0;     // a delay
    uint64_t offMicros = 0;  // how long a power loss lasts
    bool failed = false;     // the window reported a failure
    // Reported a success, but the completion command never reached the unit
    // (changed or lost on the way; the unit acknowledges no command): it holds
    // the image and boots its old firmware.
    bool unconfirmed = false;
    std::string failure;     // the first failure text
    Boot boot = Boot::kCount;
    std::string booted;      // what it boots, worded
};

// What each target (the unit, its card) booted, and the bytes of that bank.
struct Snapshot {
    sim::BootVerdict booted[2];
    Bytes bank[2];
};

class FaultCampaign : public ::testing::Test {
protected:
    TempDir dir;
    ChangeDir cd{dir.path};
    std::unique_ptr<sim::Studio> studio;
    std::unique_ptr<RecorderSurface> surface;
    std::unique_ptr<COrvexUpdateDlg> dlg;
    std::function<void()> trigger;  // a fault that strikes mid-update, from the idle hook
    bool struck = false;            // ... and has struck
    bool runningBankHost = false;   // the host selects the running bank (RunningBankRemote)
    bool neighbour = false;         // the studio has a neighbour unit beside the target (unit 1)
    std::vector<RecordedBox> boxes;  // every box, the unit-control objects' included
    std::unique_ptr<sim::StraySender> stray;  // another host on the network
    std::vector<std::string> churn;           // advertisements added for DNS-SD churn
    int wouldBlock = 0;  // DNS-SD processing with nothing waiting, before the run (the library would block)

    void SetUp() override {
        plat::UseVirtualClock(true);
        InstallEmbeddedImages();
        setenv("TMPDIR", dir.path.c_str(), 1);
        plat::SetMessageBoxAnswerer([this](const std::string& text, const std::string& caption, unsigned type) {
            boxes.push_back({text, caption, type});
            return plat::DefaultAnswer(type);  // OK to the confirmation
        });
    }
    void TearDown() override {
        Close();
        studio.reset();
        plat::SetMessageBoxAnswerer(nullptr);
        orvex::LogClose();
        plat::posix::ResetFacts();
        unsetenv("TMPDIR");
    }
    void Close() {
        if (dlg) dlg->OnDestroy();
        dlg.reset();
        surface.reset();
    }

    // withNeighbour: beside the target stands an identical unit on a link of its
    // own (same model, same serial state), which no update may write to.
    static sim::Scenario MakeScenario(Path path, uint8_t runningBank, bool blankSerial, bool withNeighbour = false) {
        sim::Scenario s;
        s.name = "campaign";
        s.eraseMicros = 200'000;
        s.packetMicros = 1'000;
        sim::UnitSpec u;
        u.port = "Studio A";
        u.firmware = {kOldRevision, kOldRevision};
        u.runningBank = runningBank;
        u.pcb = 2;
        u.serial = blankSerial && !CardTarget(path) ? 0 : 0x26000000u | (12u << 20) | (15u << 12) | 123u;
        u.label = 0x26000000u | (12u << 20) | (15u << 12) | 124u;
        if (Networked(path)) {
            u.link = sim::UnitSpec::kNetwork;
            const uint32_t cardSerial = 0x15000000u | (1u << 20) | (1u << 18) | (6u << 12);
            u.card = {orvex::kXSlotVaVovuz, 1, 1, 0, blankSerial && CardTarget(path) ? 0 : cardSerial | 8u, cardSerial | 9u};
        } else if (path == Path::kAdapter) {
            u.link = sim::UnitSpec::kAdapter;
        } else if (path == Path::kDoZaz) {
            u.card = {orvex::kXSlotDoZaz, 5, 30, 0, 0, 0};
        }
        s.units.push_back(u);
        if (withNeighbour) {
            sim::UnitSpec n = u;
            n.port = "Studio B";
            n.adapter.slot = u.adapter.slot + 1;
            // Its own numbers, in the same state: both blank or both valid.
            if (n.serial) n.serial += 2;
            n.label += 2;
            if (n.card.serial) n.card.serial += 2;
            if (n.card.label) n.card.label += 2;
            // Two DO-ZAZ cards on the USB bus are told apart by their firmware
            // alone; with the same one a download goes to neither.
            if (n.card.kind == orvex::kXSlotDoZaz) n.card.firmwareMinor = u.card.firmwareMinor + 1;
            s.units.push_back(n);
        }
        return s;
    }

    sim::OrvexUnit& Unit() { return studio->Unit(0); }
    // How the unit list names the target's link.
    std::string TargetLinkName(Path path) {
        if (Networked(path)) {
            const uint32_t a = plat::ntohl(studio->NetworkCard(0).Address());
            return "Velun (" + std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
                   std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF) + ")";
        }
        if (path == Path::kAdapter) return "PCI Slot " + std::to_string(studio->GetScenario().units[0].adapter.slot);
        return studio->GetScenario().units[0].port + " Out";
    }

    // A new run of the program: discovery and the refresh (a blank serial
    // number is asked for and written), the target's entry, the image dropped
    // on the window. False when the window ended.
    bool StartProgram(Path path, const std::string& imagePath) {
        Close();
        surface = std::make_unique<RecorderSurface>();
        g_cancels = 0;
        dlg = std::make_unique<COrvexUpdateDlg>("", CountingFactories(runningBankHost));
        dlg->SetSerialAnswerer([this](uint16_t connection, bool card) {
            // The user reads the label of the unit the window asks about.
            const size_t unit = neighbour ? studio->UnitOfConnection(connection) : 0;
            return studio->SerialLabel(unit < studio->UnitCount() ? unit : 0, card);
        });
        dlg->OnInitDialog(*surface);
        if (surface->ended) return false;
        if (neighbour) {
            // The user picks the target by what the list says of its link: the
            // unit's entry, or its card's (the second entry that names the link).
            const std::string name = TargetLinkName(path);
            int unitEntry = -1, cardEntry = -1;
            for (size_t i = 0; i < surface->list.size(); ++i) {
                if (surface->list[i].find(name) == std::string::npos) continue;
                if (unitEntry < 0) unitEntry = int(i);
                else if (cardEntry < 0) cardEntry = int(i);
            }
            const int entry = CardTarget(path) ? cardEntry : unitEntry;
            if (entry < 0) {
                ADD_FAILURE() << "no entry names " << name;
                return false;
            }
            if (entry != surface->selection) {
                surface->selection = entry;
                dlg->OnCommand(IDC_UNITS, plat::kCbnSelChange);
                if (surface->ended) return false;
            }
        } else if (CardTarget(path)) {
            surface->selection = 1;
            dlg->OnCommand(IDC_UNITS, plat::kCbnSelChange);
            if (surface->ended) return false;
        }
        dlg->OnDropFiles({imagePath});
        return !surface->ended;
    }

    // OnUpdate as the button runs it; true when the window shows its Done view.
    bool Update() {
        boxes.clear();
        surface->boxes.clear();
        g_cancels = 0;
        dlg->OnUpdate();
        return surface->visible[IDC_CONGRATULATIONS];
    }

    uint64_t Now() const { return plat::ClockMicros(); }

    Traffic Measure(Path path) {
        Traffic t;
        if (path == Path::kMidi) {
            t.answers = studio->Midi().CableBytes(studio->InPort(0));
            t.requests = studio->Midi().CableBytes(studio->OutPort(0));
        } else if (Networked(path)) {
            t.answers = studio->NetworkCard(0).Datagrams(sim::VelunCard::Way::kToComputer);
            t.requests = studio->NetworkCard(0).Datagrams(sim::VelunCard::Way::kToUnit);
        } else if (path == Path::kAdapter) {
            t.answers = studio->AdapterCardOf(0).CableBytes(true);
            t.requests = studio->AdapterCardOf(0).CableBytes(false);
        }
        return t;
    }

    void ClearFaults(Path path) {
        trigger = nullptr;
        struck = false;
        sim::OrvexUnit& u = Unit();
        u.FailPacket(std::nullopt);
        u.FailPacketTransfer(std::nullopt);
        u.CorruptReadBack(std::nullopt);
        u.DropReadBackAnswer(std::nullopt);
        u.DropResponse(std::nullopt);
        u.SetSilent(false);
        u.DelaySerialWrites(0);
        u.FailSerialStore(false);
        if (path == Path::kMidi || path == Path::kDoZaz) {
            for (int port : {studio->OutPort(0), studio->InPort(0)}) {
                studio->Midi().ClearFaults(port);
                studio->Midi().Plug(port);
            }
        } else if (Networked(path)) {
            studio->NetworkCard(0).ClearFaults();
            stray.reset();
            if (!churn.empty()) {
                for (const std::string& name : churn) sim::dnssd::Withdraw(name);
                churn.clear();
                sim::dnssd::Advertise(sim::dnssd::MakeService(sim::NetworkStudio::DeviceName(0), "vovuz-1",
                                                              studio->NetworkCard(0).Address(),
                                                              sim::VelunCard::kConverterPort));
            }
        } else if (path == Path::kAdapter) {
            studio->AdapterCardOf(0).Fault() = {};
        }
        if (path == Path::kDoZaz) {
            sim::usbcard::Config c = studio->Usb().Emulated().GetConfig();
            c.fault = sim::usbcard::kFaultNone;
            studio->Usb().Emulated().Configure(c);
        }
    }

    // Faults that are in place before the program starts.
    void ArmEarly(Attempt& run, std::mt19937& rng, uint32_t imageSize) {
        sim::OrvexUnit& u = Unit();
        switch (run.fault) {
        case Fault::kSerialSlow:
            // From 10 ms to 20 s, evenly on a log scale: both sides of the confirmation loop's limit.
            run.micros = uint64_t(10'000 * std::pow(2000.0, std::uniform_real_distribution<double>(0, 1)(rng)));
            u.DelaySerialWrites(run.micros);
            return;
        case Fault::kSerialRefused: u.DelaySerialWrites(sim::OrvexUnit::kNever); return;
        case Fault::kSerialStoreFails: u.FailSerialStore(true); return;
        case Fault::kDnsSdChurn: {
            // The card's advertisement answered twice, late and on another network
            // too, among dead and withdrawn ones, for every discovery of the run.
            const std::string name = sim::NetworkStudio::DeviceName(0);
            sim::dnssd::Withdraw(name);
            sim::dnssd::Service card =
                sim::dnssd::MakeService(name, "vovuz-1", studio->NetworkCard(0).Address(), sim::VelunCard::kConverterPort);
            card.faults = sim::dnssd::kDuplicateAnswers | sim::dnssd::kOnTwoInterfaces;
            // Late enough to matter, not so late that the browse second ends before
            // the advertisement and its resolve (two late answers) are in.
            run.micros = card.lateMicros = std::uniform_int_distribution<uint64_t>(0, 400'000)(rng);
            sim::dnssd::Advertise(card);
            churn.push_back(name);
            const uint32_t dead = std::uniform_int_distribution<uint32_t>(0, 20)(rng);
            for (uint32_t i = 0; i < dead + 2; ++i) {
                const std::string other = "VA-VOVUZ-churn-" + std::to_string(i);
                sim::dnssd::Service s = sim::dnssd::MakeService(other, other, plat::htonl(0x7F000100u + i), 5645);
                if (i < dead) s.faults = sim::dnssd::kNoAddress;
                else s.withdrawMicros = std::uniform_int_distribution<uint64_t>(0, 900'000)(rng);
                sim::dnssd::Advertise(s);
                churn.push_back(other);
            }
            return;
        }
        default: break;
        }
        if (run.path != Path::kDoZaz) return;
        sim::usbcard::Config c = studio->Usb().Emulated().GetConfig();
        run.at = std::uniform_int_distribution<uint32_t>(0, imageSize - 1)(rng);
        c.faultAtBytes = run.at;
        c.faultStatus = sim::usbcard::kStatusDfuBlockRejected;
        switch (run.fault) {
        case Fault::kUsbLoadRefused: c.fault = sim::usbcard::kFaultLoadRefused; c.faultStatus = sim::usbcard::kStatusBadImage; break;
        case Fault::kUsbStartRefused: c.fault = sim::usbcard::kFaultStartRefused; c.faultStatus = sim::usbcard::kStatusDfuBusy; break;
        case Fault::kUsbFailsMidDownload: c.fault = sim::usbcard::kFaultFailDuringDownload; break;
        case Fault::kUsbStall: c.fault = sim::usbcard::kFaultStall; break;
        case Fault::kUsbDeviceLost: c.fault = sim::usbcard::kFaultDeviceLost; break;
        case Fault::kUsbCorruptBlock: c.fault = sim::usbcard::kFaultCorruptBlock; break;
        case Fault::kUsbEndFails: c.fault = sim::usbcard::kFaultEndDfuFails; c.faultStatus = sim::usbcard::kStatusDfuVerifyFailed; break;
        case Fault::kUsbStatusErrors:
            c.fault = sim::usbcard::kFaultStatusErrors;
            c.faultStatus = sim::usbcard::kStatusFailed;
            c.faultPolls = 1 + run.at % 50;
            break;
        case Fault::kUsbFailsAfterCommit: c.fault = sim::usbcard::kFaultFailAfterCommit; c.faultStatus = sim::usbcard::kStatusDfuNoReattach; break;
        default: break;
        }
        studio->Usb().Emulated().Configure(c);
    }

    // Faults that strike during the update, set up just before it starts.
    void ArmUpdate(Attempt& run, std::mt19937& rng, const Traffic& traffic) {
        sim::OrvexUnit& u = Unit();
        const uint32_t packet = std::uniform_int_distribution<uint32_t>(0, kPackets - 1)(rng);
        auto pick = [&](uint64_t n) { return uint32_t(std::uniform_int_distribution<uint64_t>(0, n ? n - 1 : 0)(rng)); };
        const uint8_t mask = uint8_t(std::uniform_int_distribution<int>(1, 255)(rng));
        const Path path = run.path;
        switch (run.fault) {
        case Fault::kSerialSlow:
        case Fault::kSerialRefused:
        case Fault::kSerialStoreFails:
        case Fault::kDnsSdChurn: return;  // in place from the start
        case Fault::kSplitAnswers:
        case Fault::kJoinedAnswers: {
            sim::VelunCard& card = studio->NetworkCard(0);
            run.at = pick(traffic.answers);
            const uint32_t count = std::uniform_int_distribution<uint32_t>(1, 0xFFFFFFFFu)(rng);
            if (run.fault == Fault::kSplitAnswers) card.SplitMessages(run.at, count);
            else card.JoinMessages(run.at, count);
            return;
        }
        case Fault::kStrays: {
            stray = std::make_unique<sim::StraySender>();
            std::string why;
            EXPECT_TRUE(stray->Start(&why)) << why;
            run.micros = std::uniform_int_distribution<uint64_t>(200, 5'000)(rng);
            stray->SendEvery(sim::StraySender::kAllKinds, run.micros);
            return;
        }
        case Fault::kPgmErr: u.FailPacket(run.at = packet); return;
        case Fault::kTxErr: u.FailPacketTransfer(run.at = packet); return;
        case Fault::kWrongReadBack: u.CorruptReadBack(run.at = packet); return;
        case Fault::kLostReadBack: u.DropReadBackAnswer(run.at = packet); return;
        case Fault::kPowerLossErase: {
            run.micros = std::uniform_int_distribution<uint64_t>(0, 190'000)(rng);
            run.offMicros = std::uniform_int_distribution<uint64_t>(50'000, 2'000'000)(rng);
            auto due = std::make_shared<uint64_t>(0);
            trigger = [this, due, run] {
                sim::OrvexUnit& unit = Unit();
                if (!unit.Erasing()) return;
                if (*due == 0) *due = Now() + run.micros;
                if (Now() < *due) return;
                unit.PowerCycle(Now(), run.offMicros);
                struck = true;
            };
            return;
        }
        case Fault::kPowerLossWrite:
            run.at = packet;
            run.offMicros = std::uniform_int_distribution<uint64_t>(50'000, 2'000'000)(rng);
            trigger = [this, packet, off = run.offMicros] {
                sim::OrvexUnit& unit = Unit();
                // The adapter card may take a packet whole between two looks: then just after it.
                const uint32_t written = unit.LastUpdate().written;
                if (!unit.LastUpdate().started || unit.Erasing() || written < packet || (written == packet && !unit.Busy()))
                    return;
                unit.PowerCycle(Now(), off);
                struck = true;
            };
            return;
        case Fault::kSilence:
        case Fault::kUnplug:
            run.at = packet;
            trigger = [this, packet, path, silence = run.fault == Fault::kSilence] {
                if (!Unit().LastUpdate().started || Unit().LastUpdate().written < packet) return;
                if (silence) {
                    Unit().SetSilent(true);
                } else if (path == Path::kMidi) {
                    studio->Midi().Unplug(studio->OutPort(0));
                    studio->Midi().Unplug(studio->InPort(0));
                } else if (Networked(path)) {
                    studio->NetworkCard(0).SetUnplugged(true);
                } else if (path == Path::kAdapter) {
                    studio->AdapterCardOf(0).Fault().failAllAfter = studio->AdapterCardOf(0).Requests();
                }
                struck = true;
            };
            return;
        default: break;
        }
        // Bytes (MIDI, the adapter's cable) or datagrams (the network) in one direction.
        const bool answers = run.fault != Fault::kCorruptRequest && run.fault != Fault::kDropRequest;
        run.at = pick(answers ? traffic.answers : traffic.requests);
        // One byte changed or held back (the line stalls behind it: the answer comes late), or a run lost.
        const uint32_t count = run.fault == Fault::kDropAnswer || run.fault == Fault::kDropRequest
                                   ? std::uniform_int_distribution<uint32_t>(1, 40)(rng)
                                   : 1;
        if (run.fault == Fault::kDelayAnswer) run.micros = std::uniform_int_distribution<uint64_t>(1'000, 1'500'000)(rng);
        if (path == Path::kMidi) {
            sim::VirtualMidi& midi = studio->Midi();
            const int port = answers ? studio->InPort(0) : studio->OutPort(0);
            if (run.fault == Fault::kDelayAnswer) midi.DelayBytes(port, run.at, count, run.micros);
            else if (run.fault == Fault::kCorruptAnswer || run.fault == Fault::kCorruptRequest) midi.CorruptBytes(port, run.at, 1, mask);
            else midi.DropBytes(port, run.at, count);
        } else if (Networked(path)) {
            sim::VelunCard& card = studio->NetworkCard(0);
            const auto way = answers ? sim::VelunCard::Way::kToComputer : sim::VelunCard::Way::kToUnit;
            const uint32_t datagrams = std::min<uint32_t>(count, 3);
            if (run.fault == Fault::kDelayAnswer) card.DelayDatagrams(way, run.at, datagrams, run.micros);
            else if (run.fault == Fault::kCorruptAnswer || run.fault == Fault::kCorruptRequest)
                card.CorruptDatagrams(way, run.at, 1, mask, pick(200));
            else card.DropDatagrams(way, run.at, datagrams);
        } else if (path == Path::kAdapter) {
            sim::AdapterCard& card = studio->AdapterCardOf(0);
            sim::AdapterCard::Faults& f = card.Fault();
            if (answers) {
                f.answerFrom = card.CableBytes(true) + run.at;
                f.answerCount = count;
                f.answerMask = run.fault == Fault::kCorruptAnswer ? mask : 0;
                f.answerDelayMicros = run.fault == Fault::kDelayAnswer ? run.micros : 0;
            } else {
                f.requestFrom = card.CableBytes(false) + run.at;
                f.requestCount = count;
                f.requestMask = run.fault == Fault::kCorruptRequest ? mask : 0;
            }
        }
    }

    // The bytes of one clean update on a path, for aiming byte faults.
    Traffic Calibrate(Path path) {
        static std::map<Path, Traffic> measured;
        if (auto it = measured.find(path); it != measured.end()) return it->second;
        studio = std::make_unique<sim::Studio>(MakeScenario(path, 0, false));
        studio->Install();
        const Bytes image = MakeImage(path, kPackets * 128, 1);
        const std::string file = WriteImage(path, image);
        Traffic t;
        if (StartProgram(path, file)) {
            const Traffic before = Measure(path);
            EXPECT_TRUE(Update()) << "a clean update on " << kPathNames[int(path)];
            const Traffic after = Measure(path);
            t = {after.answers - before.answers, after.requests - before.requests};
        } else {
            ADD_FAILURE() << "no program on " << kPathNames[int(path)] << "\n" << BoxTexts() << Log();
        }
        Close();
        studio.reset();
        measured[path] = t;
        return t;
    }

    static const char* ImageName(Path path) {
        return path == Path::kDoZaz ? "XCUSB10V00.BIN" : path == Path::kNetworkCard ? "XCDNT0102NC.BIN" : "OVF031B.BIN";
    }
    // The revision and its minor part the new image carries.
    static std::pair<uint8_t, uint8_t> NewRevision(Path path) {
        using Revision = std::pair<uint8_t, uint8_t>;
        return path == Path::kDoZaz ? Revision{10, 0} : path == Path::kNetworkCard ? Revision{1, 2} : Revision{kNewRevision, 0};
    }

    static Bytes MakeImage(Path path, uint32_t size, uint32_t seed) {
        std::mt19937 rng(seed);
        Bytes image(size);
        for (auto& b : image) b = uint8_t(rng());
        // Long runs of fill bytes, as firmware images hold: equal packets next to each
        // other, and packets of zeros, which a cleared read-back buffer also holds.
        const long ones = long(rng() % 4) * 128, zeros = long(rng() % 4) * 128;
        if (size >= 2048) {
            std::fill(image.begin() + 512, image.begin() + 512 + ones, uint8_t(0xFF));
            std::fill(image.begin() + 1024, image.begin() + 1024 + zeros, uint8_t(0));
        }
        sim::StampImage(image, ImageName(path), NewRevision(path).first, NewRevision(path).second);
        return image;
    }
    std::string WriteImage(Path path, const Bytes& image) {
        const std::string file = dir / ImageName(path);
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
        return file;
    }

    std::string Log() {
        orvex::LogClose();
        return ReadFileText(dir / "OrvexUpdate.log");
    }
    std::string BoxTexts() const {
        std::string all;
        for (const RecordedBox& b : boxes) all += "[" + b.caption + "] " + b.text + "\n";
        return all;
    }

    Snapshot Take() {
        Snapshot snap;
        for (bool card : {false, true}) {
            snap.booted[card] = Unit().Booted(card);
            snap.bank[card] = Unit().Flash(card, snap.booted[card].bank);
        }
        return snap;
    }

    // What the new image makes of the target's bank: the packets padded with
    // zeros, or the image itself where the card takes it whole by USB.
    Bytes NewBank(Path path, const Bytes& image) {
        const size_t size = Unit().Flash(CardTarget(path), 0).size();
        if (path != Path::kDoZaz) return Written(image, size);
        Bytes bank(size, 0xFF);
        std::copy(image.begin(), image.end(), bank.begin());
        return bank;
    }

    // The studio's power cycle, and what its boot loaders make of the run: the
    // target boots what it booted before (same bank, same bytes) or the new
    // image, the new image only after a reported success, and every other
    // target what it booted before. Anything else is a problem of the run.
    // mayHaveLanded: the failure was the driver's word after the target had
    // taken the image (a DO-ZAZ that did not come back on the bus in time):
    // the host cannot know, and booting the new image is no problem then.
    Boot JudgeRun(Path path, const Snapshot& before, const Bytes& image, bool success,
                  std::vector<std::string>* problems, std::string* worded, bool mayHaveLanded = false) {
        studio->PowerCycleAndReport();
        const bool target = CardTarget(path);
        const std::array<const char*, 2> names = {"the unit", "its card"};
        for (bool card : {false, true}) {
            if (card == target || !before.booted[card].boots) continue;
            const sim::BootVerdict& now = Unit().Booted(card);
            if (!now.boots || now.bank != before.booted[card].bank || Unit().Flash(card, now.bank) != before.bank[card])
                problems->push_back(std::string(names[card]) + " does not boot what it booted before: " +
                                    (now.boots ? "bank " + std::to_string(now.bank + 1) : now.reason));
        }
        const sim::BootVerdict& now = Unit().Booted(target);
        if (!now.boots) {
            *worded = "does not boot: " + now.reason;
            problems->push_back(std::string(names[target]) + " " + *worded);
            return Boot::kNone;
        }
        const Bytes& bank = Unit().Flash(target, now.bank);
        *worded = "boots bank " + std::to_string(now.bank + 1) + ", firmware " + std::to_string(now.revision) +
                  (target ? "." + std::to_string(now.minor) : "");
        const bool old = now.bank == before.booted[target].bank && bank == before.bank[target];
        const auto [revision, minor] = NewRevision(path);
        // A retry of an update that went through writes what the target boots already: that is both.
        if (bank == NewBank(path, image) && now.revision == revision && now.minor == minor && (success || !old)) {
            if (!success && !mayHaveLanded)
                problems->push_back(std::string(names[target]) + " boots the new image after a reported failure");
            return Boot::kNew;
        }
        if (old) return Boot::kOld;
        problems->push_back(std::string(names[target]) + " " + *worded + ": neither what it booted before nor the new image");
        return Boot::kNone;
    }

    // The serial word the unit holds in registers 12-15 (its card's: 28-31), without its device ID.
    uint32_t StoredSerial(Path path) {
        sim::OrvexUnit& u = Unit();
        const uint16_t base = CardTarget(path) ? 28 : 12;
        const uint32_t week = u.Register(base) & 0x3F, yearBits = u.Register(base + 1);
        const uint32_t number = u.Register(base + 2) | ((u.Register(base + 3) & 0x0F) << 8);
        return ((yearBits & 0x0F) << 20) | (((yearBits >> 4) & 0x03) << 18) | (week << 12) | number;
    }

    void Begin(Path path, uint8_t runningBank, bool blankSerial) {
        studio = std::make_unique<sim::Studio>(MakeScenario(path, runningBank, blankSerial, neighbour));
        studio->Install();
        wouldBlock = sim::dnssd::GetStats().processWithNothingWaiting;
        plat::SetIdleHook([this] {
            studio->Pump();
            if (stray) stray->Pump();
            if (trigger && !struck) trigger();
        });
    }
    void End() {
        EXPECT_EQ(sim::dnssd::GetStats().processWithNothingWaiting, wouldBlock)
            << "DNS-SD was asked to process a reference with nothing waiting";
        Close();
        plat::SetIdleHook(nullptr);
        trigger = nullptr;
        stray.reset();
        churn.clear();
        studio.reset();
    }

    // One update with its fault, judged at the power cycle, then the clean retry.
    Attempt RunOne(Path path, uint32_t seed, const Traffic& traffic) {
        std::mt19937 rng(seed);
        Attempt run;
        run.path = path;
        run.seed = seed;
        const std::vector<Fault>& kinds = FaultsOf(path);
        run.fault = kinds[rng() % kinds.size()];
        const bool serialFault =
            run.fault == Fault::kSerialSlow || run.fault == Fault::kSerialRefused || run.fault == Fault::kSerialStoreFails;
        const uint8_t runningBank = path == Path::kDoZaz ? 0 : uint8_t(rng() % 2);
        const uint32_t size = std::uniform_int_distribution<uint32_t>((kPackets - 1) * 128 + 1, kPackets * 128)(rng);
        const Bytes image = MakeImage(path, size, rng());
        const std::string file = WriteImage(path, image);
        const std::string where = std::string(kPathNames[int(path)]) + " seed " + std::to_string(seed) + " (" +
                                  kFaultNames[int(run.fault)] + ")";

        Begin(path, runningBank, serialFault);
        ArmEarly(run, rng, size);
        const Snapshot before = Take();

        std::vector<std::string> problems;
        if (!StartProgram(path, file)) {
            // Only the serial-number store may end the window before the update.
            run.failed = true;
            run.failure = boxes.empty() ? "the window ended" : boxes.back().text;
            EXPECT_TRUE(serialFault) << where << ": the window ended\n" << BoxTexts();
            EXPECT_FALSE(boxes.empty()) << where << ": the window ended without a word";
            EXPECT_EQ(g_cancels, 0) << where << ": nothing to cancel before an update";
            if (run.fault == Fault::kSerialStoreFails) {
                EXPECT_EQ(run.failure, "Wait for WriteSerialNumber Failed!\n\nPGMERR") << where;
            } else if (run.fault == Fault::kSerialRefused) {
                EXPECT_TRUE(run.failure == "WriteSerialNumber Timeout!" || run.failure == "WriteXSlotSerialNumber Timeout!" ||
                            run.failure == "COrvexMixer::WriteSerialNumber Timeout!")
                    << where << ": " << run.failure;
            }
            run.boot = JudgeRun(path, before, image, false, &problems, &run.booted);
            EXPECT_EQ(StoredSerial(path), 0u) << where << ": a serial number was stored";
        } else {
            EXPECT_TRUE(run.fault != Fault::kSerialRefused && run.fault != Fault::kSerialStoreFails)
                << where << ": a serial number that was never stored was accepted\n" << BoxTexts();
            ArmUpdate(run, rng, traffic);
            const bool updated = Update();
            if (trigger) {
                EXPECT_TRUE(struck) << where << ": the fault never struck";
            }
            run.failed = !updated;
            const std::string expected = path == Path::kDoZaz ? "DO-ZAZ Firmware Update Failed!"
                                                              : "Updating the Firmware on the Orvex FAILED!";
            bool reported = false;
            for (const RecordedBox& b : surface->boxes) {
                if (b.text == expected) reported = true;
                else if (run.failure.empty() && b.text.rfind("About to program", 0) != 0) run.failure = b.text;
            }
            EXPECT_TRUE(updated || !NetworkSiteFault(run.fault))
                << where << ": an update failed on a network that only did what networks do\n" << BoxTexts();
            if (updated) {
                // Over MIDI and the network nothing else carries the packet: a pass would be a stale buffer's.
                EXPECT_FALSE(run.fault == Fault::kLostReadBack && (path == Path::kMidi || Networked(path)))
                    << where << ": a packet passed whose read-back never arrived";
                EXPECT_FALSE(run.fault == Fault::kPgmErr || run.fault == Fault::kTxErr || run.fault == Fault::kWrongReadBack)
                    << where << ": the unit's own error was passed over";
                EXPECT_FALSE(run.fault == Fault::kUsbFailsAfterCommit)
                    << where << ": a download the driver said had failed passed for a success";
                EXPECT_FALSE(reported) << where;
                EXPECT_EQ(g_cancels, 0) << where;
            } else {
                // Faults the unit reports for itself name themselves.
                const char* named = run.fault == Fault::kPgmErr        ? "Wait for Write Firmware Packet Failed!\n\nPGMERR"
                                    : run.fault == Fault::kTxErr         ? "Wait for Write Firmware Packet Failed!\n\nTXERR"
                                    : run.fault == Fault::kWrongReadBack ? "Firmware Verify Failed!"
                                                                         : nullptr;
                if (named) {
                    EXPECT_EQ(run.failure, named) << where;
                }
                EXPECT_TRUE(reported) << where << ": a failed update said nothing\n" << BoxTexts();
                EXPECT_TRUE(surface->visible[IDC_UPDATE]) << where << ": back to the Ready view";
                EXPECT_EQ(g_cancels, path == Path::kDoZaz ? 0 : 1) << where;
            }
            // What is still on its way to the unit arrives first.
            plat::AdvanceVirtualClock(50'000);
            studio->Pump();
            const bool completed = Unit().LastUpdate().completed;
            run.boot = JudgeRun(path, before, image, updated, &problems, &run.booted,
                                run.fault == Fault::kUsbFailsAfterCommit);
            if (updated && run.boot == Boot::kOld) {
                run.unconfirmed = true;
                if (path == Path::kDoZaz || completed)
                    problems.push_back("a success whose completion reached the unit boots the old firmware");
                const bool card = CardTarget(path);
                const uint8_t written = uint8_t(1 - before.booted[card].bank);
                EXPECT_TRUE(Unit().Flash(card, written) == Written(image, Unit().Flash(card, written).size()))
                    << where << ": the written bank does not hold the image";
            }
            if (updated && serialFault) {
                const sim::UnitSpec plan = MakeScenario(path, 0, true).units[0];
                EXPECT_EQ(StoredSerial(path), (CardTarget(path) ? plan.card.label : plan.label) & 0x00FFFFFF) << where;
            }
        }
        for (const std::string& problem : problems) ADD_FAILURE() << where << ": " << problem;

        // The clean retry: the faults gone, the program started again, the unit updated.
        if (run.boot != Boot::kNone) {
            ClearFaults(path);
            // The user restarts the program a while later: what was held on the line has arrived.
            plat::AdvanceVirtualClock(60'000'000);
            studio->Pump();
            const Snapshot retry = Take();
            if (!StartProgram(path, file)) {
                ADD_FAILURE() << where << ": the retry's window ended\n" << BoxTexts();
            } else if (!Update()) {
                ADD_FAILURE() << where << ": the clean retry failed\n" << BoxTexts();
            } else {
                EXPECT_EQ(g_cancels, 0) << where;
                plat::AdvanceVirtualClock(50'000);
                studio->Pump();
                std::vector<std::string> again;
                std::string booted;
                EXPECT_EQ(JudgeRun(path, retry, image, true, &again, &booted), Boot::kNew) << where << " retry: " << booted;
                for (const std::string& problem : again) ADD_FAILURE() << where << " retry: " << problem;
            }
        }
        End();
        return run;
    }
};

uint32_t EnvNumber(const char* name, uint32_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? uint32_t(std::strtoul(v, nullptr, 0)) : fallback;
}

std::string Escaped(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

struct Tally {
    uint32_t runs = 0, failed = 0, unconfirmed = 0;
    uint32_t boots[size_t(Boot::kCount)] = {};
    void Add(const Tally& t) {
        runs += t.runs;
        failed += t.failed;
        unconfirmed += t.unconfirmed;
        for (size_t b = 0; b < size_t(Boot::kCount); ++b) boots[b] += t.boots[b];
    }
    void Print(const char* path, const char* fault) const {
        std::printf("%-9s %-24s %5u %7u %12u %10u %10u %14u\n", path, fault, runs, failed, unconfirmed, boots[0],
                    boots[1], boots[2]);
    }
};

TEST_F(FaultCampaign, EveryPathFailsSafelyAndRecovers) {
    const uint32_t runs = EnvNumber("ORVEX_CAMPAIGN_RUNS", 200);
    const char* onlySeed = std::getenv("ORVEX_CAMPAIGN_SEED");
    const char* onlyPath = std::getenv("ORVEX_CAMPAIGN_PATH");
    const bool verbose = EnvNumber("ORVEX_CAMPAIGN_VERBOSE", 1) != 0;
    // A fixed base keeps the suite repeatable; ORVEX_CAMPAIGN_BASE=random explores new seeds.
    const char* baseText = std::getenv("ORVEX_CAMPAIGN_BASE");
    const uint32_t base = onlySeed && *onlySeed                          ? EnvNumber("ORVEX_CAMPAIGN_SEED", 0)
                          : baseText && std::string(baseText) == "random" ? uint32_t(std::random_device{}())
                                                                          : EnvNumber("ORVEX_CAMPAIGN_BASE", 1);
    std::map<std::pair<int, int>, Tally> table;
    const auto started = std::chrono::steady_clock::now();
    for (int p = 0; p < int(Path::kCount); ++p) {
        const Path path = Path(p);
        if (onlyPath && *onlyPath && std::string(onlyPath) != kPathNames[p]) continue;
        const Traffic traffic = Calibrate(path);
        ASSERT_TRUE(path == Path::kDoZaz || traffic.answers > 0) << "the clean update on " << kPathNames[p] << " must work first";
        const uint32_t count = onlySeed && *onlySeed ? 1 : runs;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t seed = onlySeed && *onlySeed ? base : base + i * uint32_t(Path::kCount) + uint32_t(p);
            const bool failedBefore = HasFailure();
            const Attempt run = RunOne(path, seed, traffic);
            const std::string off =
                run.offMicros ? ", power off " + std::to_string(run.offMicros / 1000) + " ms" : std::string();
            if (verbose || onlySeed)
                std::printf("campaign: %s seed %u %s at %u %llu us%s: %s; %s%s\n", kPathNames[p], seed,
                            kFaultNames[int(run.fault)], run.at, static_cast<unsigned long long>(run.micros),
                            off.c_str(), run.failed ? Escaped(run.failure).c_str() : "success reported",
                            run.booted.c_str(), run.unconfirmed ? " (completion lost)" : "");
            Tally& t = table[{p, int(run.fault)}];
            ++t.runs;
            t.failed += run.failed;
            t.unconfirmed += run.unconfirmed;
            ++t.boots[size_t(run.boot)];
            if (!failedBefore && HasFailure())
                std::printf("campaign: FAILED run: ORVEX_CAMPAIGN_SEED=%u ORVEX_CAMPAIGN_PATH=%s (%s, at %u, %llu us%s)\n",
                            seed, kPathNames[p], kFaultNames[int(run.fault)], run.at,
                            static_cast<unsigned long long>(run.micros), off.c_str());
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("campaign: seed base %u (ORVEX_CAMPAIGN_SEED=<seed> replays one run; path p of run i has seed base+5i+p)\n",
                base);
    std::printf("campaign: what each target boots at the power cycle after its run (failed: the host said so;\n"
                "campaign: unconfirmed: a success whose completion never reached the unit)\n");
    std::printf("%-9s %-24s %5s %7s %12s %10s %10s %14s\n", "path", "fault", "runs", "failed", "unconfirmed",
                kBootNames[0], kBootNames[1], kBootNames[2]);
    Tally total;
    for (const auto& [key, t] : table) {
        t.Print(kPathNames[key.first], kFaultNames[key.second]);
        total.Add(t);
    }
    total.Print("all", "");
    std::printf("campaign: %.1f s\n", seconds);
}

// Runs the campaign has found, kept as they went.
TEST_F(FaultCampaign, RunsKeptFromEarlierCampaigns) {
    struct Case {
        Path path;
        uint32_t seed;
        Fault fault;
        bool failed, unconfirmed;
    } cases[] = {
        // A changed byte in the completion command on the Tarsel card's cable:
        // once reported a success that booted the old firmware; the second
        // mark, sent once the converter has answered, makes it good.
        {Path::kAdapter, 204, Fault::kCorruptRequest, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(kPathNames[int(c.path)]) + " seed " + std::to_string(c.seed));
        const Attempt run = RunOne(c.path, c.seed, Calibrate(c.path));
        EXPECT_EQ(run.fault, c.fault);
        EXPECT_EQ(run.failed, c.failed);
        EXPECT_EQ(run.unconfirmed, c.unconfirmed);
        EXPECT_EQ(run.boot, c.failed || c.unconfirmed ? Boot::kOld : Boot::kNew);
    }
}

// A host that selects the bank the unit runs from erases it: a whole image
// written there still boots, but a failure on the way leaves a unit that does
// not, and the campaign's judgement says so.
TEST_F(FaultCampaign, AHostErasingTheRunningBankIsCaught) {
    struct Case {
        const char* what;
        std::function<void(sim::OrvexUnit&)> fault;
        bool success;
        Boot boot;
        const char* booted;
    } cases[] = {
        {"no fault", nullptr, true, Boot::kNew, "boots bank 2, firmware 31"},
        {"PGMERR at packet 5", [](sim::OrvexUnit& u) { u.FailPacket(5); }, false, Boot::kNone,
         "does not boot: bank 2 is half written (640 of 4000 bytes)"},
    };
    runningBankHost = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes image = MakeImage(Path::kMidi, 4000, 7);
        const std::string file = WriteImage(Path::kMidi, image);
        Begin(Path::kMidi, 1, false);
        const Snapshot before = Take();
        ASSERT_TRUE(StartProgram(Path::kMidi, file));
        if (c.fault) c.fault(Unit());
        EXPECT_EQ(Update(), c.success);
        std::vector<std::string> problems;
        std::string booted;
        EXPECT_EQ(JudgeRun(Path::kMidi, before, image, c.success, &problems, &booted), c.boot);
        EXPECT_EQ(booted, c.booted);
        EXPECT_EQ(problems.empty(), c.boot != Boot::kNone);
        if (!problems.empty()) {
            EXPECT_EQ(problems[0], std::string("the unit ") + c.booted);
        }
        End();
    }
}

// ---------------------------------------------------------------------------
// The exhaustive campaign (tools/campaign.sh --exhaustive; outside CI): every
// fault kind at every stage and packet of the update, on every path, from both
// running banks, and power dips of several lengths, each run judged by the
// studio's power cycle. Beside the target stands an identical unit on a link of
// its own that must receive no write at all.
//
//   ORVEX_CAMPAIGN=exhaustive      runs it (otherwise the test skips)
//   ORVEX_CAMPAIGN_SHARD=i/n       this process runs cases i, i+n, i+2n, ...
//   ORVEX_CAMPAIGN_PATH=name       only this path
//   ORVEX_CAMPAIGN_CASE=k          only case k (its log is printed)
//   ORVEX_CAMPAIGN_OUT=dir         where each shard writes its rows and failing cases

// Packets of the exhaustive image: first, middle and last packet, a packet of
// 0xFF next to equal ones, a packet of zeros (what a cleared read-back buffer
// holds) and a padded last packet, in few enough packets for every index.
constexpr uint32_t kExhaustivePackets = 24;
constexpr uint32_t kExhaustiveSize = (kExhaustivePackets - 1) * 128 + 40;  // the last packet: 40 bytes, 88 of padding

// Power dips: one status poll, one report interval of a busy unit, a short
// outage, then just past the link's answer wait (500 ms), a packet's wait (1 s),
// the adapter's waits (3 s) and the erase's (12 s).
constexpr uint64_t kDipMicros[] = {5'000, 20'000, 100'000, 600'000, 1'200'000, 3'500'000, 13'000'000};
// Answers held back: within a packet's wait, and past it.
constexpr uint64_t kDelayMicros[] = {300'000, 1'200'000};
// A serial-number store that takes effect late: both sides of the confirmation loop's limit.
constexpr uint64_t kSerialDelayMicros[] = {10'000, 100'000, 1'000'000, 5'000'000, 20'000'000};

// Where in its stage a fault strikes.
enum class At {
    kFirst,        // the stage's first byte (datagram, message), or as it begins
    kByte,         // byte (datagram) ExCase::bytes of the stage
    kRun,          // a run of bytes from the first (40 bytes; 3 datagrams)
    kMidErase,     // half-way through the erase
    kEraseEnd,     // in the erase's last report interval
    kProgramming,  // while the unit programs the packet (or just after, where the hook sees it late)
    kStoring,      // while the unit stores the serial number
    kNone,         // the fault has no position
};
constexpr const char* kAtNames[] = {"first byte", "byte", "run from first", "mid-erase", "erase end",
                                    "programming", "storing", "-"};

struct ExCase {
    Path path;
    uint8_t bank;
    Fault fault;
    Stage stage = Stage::kCount;  // kCount: not tied to a stage
    uint32_t index = 0;           // packet (write, read-back), else 0
    At at = At::kNone;
    uint64_t micros = 0;  // dip length, delay, serial delay, stray interval
    uint32_t bytes = UINT32_MAX;  // the byte of the stage (kByte), of the DO-ZAZ download; churn's seed; polls
};

std::string Describe(const ExCase& c) {
    std::string text = std::string(kPathNames[int(c.path)]) + ", bank " + std::to_string(c.bank + 1) + " running, " +
                       kFaultNames[int(c.fault)];
    if (c.stage != Stage::kCount) {
        text += std::string(", ") + kStageNames[int(c.stage)];
        if (c.stage == Stage::kWrite || c.stage == Stage::kReadBack) text += " of packet " + std::to_string(c.index);
    }
    if (c.at == At::kByte) text += std::string(Networked(c.path) ? ", datagram " : ", byte ") + std::to_string(c.bytes);
    else if (c.at != At::kNone) text += std::string(", ") + kAtNames[int(c.at)];
    if (c.fault == Fault::kPowerDip) text += ", off " + std::to_string(c.micros / 1000) + " ms";
    else if (c.micros) text += ", " + std::to_string(c.micros / 1000) + " ms";
    if (c.path == Path::kDoZaz && c.bytes != UINT32_MAX)
        text += (c.fault == Fault::kUsbStatusErrors ? ", polls " : ", at byte ") + std::to_string(c.bytes);
    return text;
}

// How one update went, as the window reported it.
enum class UpdateResult { kWindowEnded, kSucceeded, kFailed };
struct UpdateOutcome {
    UpdateResult result = UpdateResult::kFailed;
    std::string failure;  // the first failure text
};

// Where each stage began in a clean update, in the traffic of the target's link.
struct Mark {
    Stage stage;
    uint32_t index;
    Traffic at;
    uint64_t messages;  // the network card's messages to the computer
};
struct Calibration {
    bool ok = false;
    std::vector<Mark> marks;  // in order; a stage ends where the next begins
    Traffic end;
    uint64_t endMessages = 0;
};

// What the power cycle after one run found.
struct ExVerdict {
    UpdateOutcome outcome;
    Boot boot = Boot::kCount;
    uint32_t neighbourWrites = 0;
    bool falseSuccess = false;    // a reported success whose image is not the one that boots
    bool newAfterFailure = false;  // the new image boots after a reported failure
    bool struck = true;           // the fault struck (where the campaign can tell)
    std::vector<std::string> problems;
    std::string booted;
    std::string seen;  // the target's updates as the unit saw them
    // What fails the campaign. The new image after a reported failure is only
    // noted: where a driver says the download failed after the card took the
    // image, the host cannot know better.
    bool Bad() const { return boot == Boot::kNone || neighbourWrites != 0 || falseSuccess || !problems.empty(); }
};

struct ExTally {
    uint32_t runs = 0, boots[size_t(Boot::kCount)] = {}, neighbour = 0, falseSuccess = 0, newAfterFailure = 0,
             failed = 0, missed = 0;
    void Add(const ExVerdict& v) {
        ++runs;
        ++boots[size_t(v.boot)];
        neighbour += v.neighbourWrites != 0;
        falseSuccess += v.falseSuccess;
        newAfterFailure += v.newAfterFailure;
        failed += v.outcome.result != UpdateResult::kSucceeded;
        missed += !v.struck;
    }
};

class ExhaustiveCampaign : public FaultCampaign {
protected:
    Traffic base;          // the link's traffic when the run's faults were armed
    uint64_t baseMessages = 0;

    Traffic Since() {
        const Traffic now = Measure(current);
        return {now.answers - base.answers, now.requests - base.requests};
    }
    uint64_t MessagesSince() {
        return Networked(current) ? studio->NetworkCard(0).MessagesToComputer() - baseMessages : 0;
    }
    void SetBase() {
        base = Measure(current);
        baseMessages = Networked(current) ? studio->NetworkCard(0).MessagesToComputer() : 0;
    }
    Path current = Path::kMidi;
    std::function<void()> strikeAct;  // what the armed trigger does when it strikes

    static Bytes ExImage(Path path) {
        Bytes image = MakeImage(path, kExhaustiveSize, 77);
        // A run of 0xFF packets (equal neighbours) and a packet of zeros, whatever the seed gave.
        std::fill(image.begin() + 4 * 128, image.begin() + 7 * 128, uint8_t(0xFF));
        std::fill(image.begin() + 9 * 128, image.begin() + 10 * 128, uint8_t(0));
        sim::StampImage(image, ImageName(path), NewRevision(path).first, NewRevision(path).second);
        return image;
    }

    // The one place the campaign drives the program: a new run of it (discovery,
    // a blank serial number asked for and written, the target chosen, the image
    // dropped), `arm` just before the update, the update, and what it reported.
    UpdateOutcome RunUpdate(Path path, const std::string& imageFile, const std::function<void()>& arm) {
        UpdateOutcome out;
        if (!StartProgram(path, imageFile)) {
            out.result = UpdateResult::kWindowEnded;
            out.failure = boxes.empty() ? "the window ended" : boxes.back().text;
            return out;
        }
        if (arm) arm();
        const bool updated = Update();
        out.result = updated ? UpdateResult::kSucceeded : UpdateResult::kFailed;
        for (const RecordedBox& b : surface->boxes)
            if (out.failure.empty() && b.text.rfind("About to program", 0) != 0) out.failure = b.text;
        return out;
    }

    // A clean update with stage marks: where each stage begins in the target
    // link's traffic, counted from the update (serial: from the program's start).
    Calibration Calibrate(Path path, uint8_t bank, bool serial) {
        Calibration cal;
        current = path;
        Begin(path, bank, serial);
        const std::string file = WriteImage(path, ExImage(path));
        const uint32_t othersBefore = studio->Unit(1).Writes().Total();
        g_stageHook = [&](Stage stage) {
            if ((stage == Stage::kSerial) != serial) return;
            uint32_t index = 0;
            for (const Mark& m : cal.marks) index += m.stage == stage;
            cal.marks.push_back({stage, index, Since(), MessagesSince()});
        };
        if (serial) SetBase();
        const Snapshot before = Take();
        const UpdateOutcome out = RunUpdate(path, file, [&] {
            if (serial) {
                // The serial store's stage ends where the update begins.
                cal.end = Since();
                cal.endMessages = MessagesSince();
            } else {
                SetBase();
            }
        });
        if (!serial) {
            // The card counts what it has taken: the completion arrives with the next pump.
            plat::AdvanceVirtualClock(50'000);
            studio->Pump();
            cal.end = Since();
            cal.endMessages = MessagesSince();
        }
        g_stageHook = nullptr;
        std::string lists;
        if (surface)
            for (const std::string& entry : surface->list) lists += "  " + entry + "\n";
        std::vector<std::string> problems;
        std::string booted;
        const Boot boot = JudgeRun(path, before, ExImage(path), out.result == UpdateResult::kSucceeded, &problems, &booted);
        const uint32_t others = studio->Unit(1).Writes().Total() - othersBefore;
        // The counts the neighbour is judged by, seen on the target.
        const sim::OrvexUnit::HostWrites& mine = Unit().Writes();
        if (path == Path::kDoZaz) {
            EXPECT_EQ(mine.cardImages, 1u);
        } else {
            EXPECT_EQ(mine.erases, 1u) << kPathNames[int(path)];
            EXPECT_EQ(mine.packets, kExhaustivePackets) << kPathNames[int(path)];
            // Marked again once the unit has answered.
            EXPECT_EQ(mine.completions, 2u) << kPathNames[int(path)];
            if (serial) {
                EXPECT_GT(mine.serialWrites, 0u) << kPathNames[int(path)];
            }
        }
        cal.ok = out.result == UpdateResult::kSucceeded && boot == Boot::kNew && problems.empty() && others == 0 &&
                 (path == Path::kDoZaz || !cal.marks.empty());
        if (!cal.ok)
            ADD_FAILURE() << "the clean update on " << kPathNames[int(path)] << " (bank " << bank + 1
                          << " running, serial " << (serial ? "blank" : "valid") << ") must work first: "
                          << out.failure << "; " << booted << "; neighbour writes " << others << "\n"
                          << lists << BoxTexts();
        if (std::getenv("ORVEX_CAMPAIGN_MARKS")) {
            for (size_t i = 0; i < cal.marks.size(); ++i) {
                const Traffic next = i + 1 < cal.marks.size() ? cal.marks[i + 1].at : cal.end;
                std::printf("marks %s bank %u %s: %s %u: answers %llu, requests %llu\n", kPathNames[int(path)], bank + 1u,
                            serial ? "serial" : "update", kStageNames[int(cal.marks[i].stage)], cal.marks[i].index,
                            static_cast<unsigned long long>(next.answers - cal.marks[i].at.answers),
                            static_cast<unsigned long long>(next.requests - cal.marks[i].at.requests));
            }
        }
        End();
        return cal;
    }

    // Every case of one path and running bank.
    static void Cases(Path path, uint8_t bank, const Calibration& update, const Calibration& serial,
                      std::vector<ExCase>* out) {
        auto add = [&](Fault f, Stage s, uint32_t index, At at, uint64_t micros = 0, uint32_t bytes = UINT32_MAX) {
            out->push_back({path, bank, f, s, index, at, micros, bytes});
        };
        if (path == Path::kDoZaz) {
            // The download moves in 256-byte blocks: each block's first, middle
            // and last byte, and the image's last byte.
            std::vector<uint32_t> positions;
            for (uint32_t b = 0; b < kExhaustiveSize; b += 256)
                for (uint32_t p : {b, b + 128, b + 255})
                    if (p < kExhaustiveSize) positions.push_back(p);
            if (positions.back() != kExhaustiveSize - 1) positions.push_back(kExhaustiveSize - 1);
            for (Fault f : {Fault::kUsbFailsMidDownload, Fault::kUsbStall, Fault::kUsbDeviceLost, Fault::kUsbCorruptBlock})
                for (uint32_t p : positions) add(f, Stage::kCount, 0, At::kNone, 0, p);
            for (Fault f : {Fault::kUsbLoadRefused, Fault::kUsbStartRefused, Fault::kUsbEndFails, Fault::kUsbFailsAfterCommit})
                add(f, Stage::kCount, 0, At::kNone);
            for (uint32_t polls : {1u, 5u, 50u, sim::usbcard::kEveryPoll})
                add(Fault::kUsbStatusErrors, Stage::kCount, 0, At::kNone, 0, polls);
            return;
        }
        // The stages of the update, and the serial store before it.
        for (const Calibration* cal : {&serial, &update}) {
            for (size_t i = 0; i < cal->marks.size(); ++i) {
                const Mark& m = cal->marks[i];
                const Traffic next = i + 1 < cal->marks.size() ? cal->marks[i + 1].at : cal->end;
                const uint64_t answers = next.answers - m.at.answers, requests = next.requests - m.at.requests;
                for (Fault f : {Fault::kCorruptAnswer, Fault::kCorruptRequest, Fault::kDropAnswer, Fault::kDropRequest}) {
                    const bool toHost = f == Fault::kCorruptAnswer || f == Fault::kDropAnswer;
                    const uint64_t n = toHost ? answers : requests;
                    if (n == 0) continue;
                    // Every byte (datagram) of the stage, so that every message is hit
                    // at each of its parts; the adapter card's own status polls fill its
                    // answer line, and there every 61st byte and the last one do.
                    const uint64_t step = path == Path::kAdapter && toHost ? 61 : 1;
                    for (uint64_t b = 0; b < n; b += step) add(f, m.stage, m.index, At::kByte, 0, uint32_t(b));
                    if ((n - 1) % step != 0) add(f, m.stage, m.index, At::kByte, 0, uint32_t(n - 1));
                    if (f == Fault::kDropAnswer || f == Fault::kDropRequest) add(f, m.stage, m.index, At::kRun);
                }
                if (answers)
                    for (uint64_t d : kDelayMicros) add(Fault::kDelayAnswer, m.stage, m.index, At::kFirst, d);
                add(Fault::kSilence, m.stage, m.index, At::kFirst);
                add(Fault::kUnplug, m.stage, m.index, At::kFirst);
                for (uint64_t d : kDipMicros) add(Fault::kPowerDip, m.stage, m.index, At::kFirst, d);
                if (Networked(path)) {
                    add(Fault::kSplitAnswers, m.stage, m.index, At::kFirst);
                    add(Fault::kJoinedAnswers, m.stage, m.index, At::kFirst);
                }
                for (uint64_t d : kDipMicros) {
                    if (m.stage == Stage::kErase) {
                        add(Fault::kPowerDip, m.stage, m.index, At::kMidErase, d);
                        add(Fault::kPowerDip, m.stage, m.index, At::kEraseEnd, d);
                    } else if (m.stage == Stage::kWrite) {
                        add(Fault::kPowerDip, m.stage, m.index, At::kProgramming, d);
                    } else if (m.stage == Stage::kSerial) {
                        add(Fault::kPowerDip, m.stage, m.index, At::kStoring, d);
                    }
                }
                if (m.stage == Stage::kWrite) {
                    add(Fault::kPgmErr, m.stage, m.index, At::kNone);
                    add(Fault::kTxErr, m.stage, m.index, At::kNone);
                } else if (m.stage == Stage::kReadBack) {
                    add(Fault::kWrongReadBack, m.stage, m.index, At::kNone);
                    add(Fault::kLostReadBack, m.stage, m.index, At::kNone);
                }
            }
        }
        if (!serial.marks.empty()) {
            for (uint64_t d : kSerialDelayMicros) add(Fault::kSerialSlow, Stage::kSerial, 0, At::kNone, d);
            add(Fault::kSerialRefused, Stage::kSerial, 0, At::kNone);
            add(Fault::kSerialStoreFails, Stage::kSerial, 0, At::kNone);
        }
        if (Networked(path)) {
            for (uint64_t every : {200u, 1'000u, 5'000u}) add(Fault::kStrays, Stage::kCount, 0, At::kNone, every);
            for (uint32_t seed : {1u, 2u, 3u}) add(Fault::kDnsSdChurn, Stage::kCount, 0, At::kNone, 0, seed);
        }
    }

    // Sets up the case's fault: counted from now, in the target link's traffic.
    void Arm(const ExCase& c, const Calibration& cal) {
        SetBase();
        sim::OrvexUnit& u = Unit();
        const Path path = c.path;
        const Mark* mark = nullptr;
        Traffic next = cal.end;
        for (size_t i = 0; i < cal.marks.size(); ++i)
            if (cal.marks[i].stage == c.stage && cal.marks[i].index == c.index) {
                mark = &cal.marks[i];
                if (i + 1 < cal.marks.size()) next = cal.marks[i + 1].at;
                break;
            }
        auto strikeOnce = [this](std::function<bool()> due, std::function<void()> act) {
            strikeAct = act;
            trigger = [this, due, act] {
                if (!due()) return;
                act();
                struck = true;
            };
        };
        // As the stage begins: its first request has gone out.
        auto stageBegun = [this, mark] { return mark && Since().requests > mark->at.requests; };
        switch (c.fault) {
        case Fault::kSerialSlow: u.DelaySerialWrites(c.micros); return;
        case Fault::kSerialRefused: u.DelaySerialWrites(sim::OrvexUnit::kNever); return;
        case Fault::kSerialStoreFails: u.FailSerialStore(true); return;
        case Fault::kPgmErr: u.FailPacket(c.index); return;
        case Fault::kTxErr: u.FailPacketTransfer(c.index); return;
        case Fault::kWrongReadBack: u.CorruptReadBack(c.index); return;
        case Fault::kLostReadBack: u.DropReadBackAnswer(c.index); return;
        case Fault::kDnsSdChurn: {
            Attempt run;
            run.path = path;
            run.fault = c.fault;
            std::mt19937 rng(c.bytes);
            ArmEarly(run, rng, kExhaustiveSize);
            return;
        }
        case Fault::kStrays: {
            stray = std::make_unique<sim::StraySender>();
            std::string why;
            EXPECT_TRUE(stray->Start(&why)) << why;
            stray->SendEvery(sim::StraySender::kAllKinds, c.micros);
            return;
        }
        case Fault::kSplitAnswers:
        case Fault::kJoinedAnswers: {
            const uint32_t after = uint32_t(mark->messages);
            if (c.fault == Fault::kSplitAnswers) studio->NetworkCard(0).SplitMessages(after, 1);
            else studio->NetworkCard(0).JoinMessages(after, 1);
            return;
        }
        case Fault::kSilence:
            strikeOnce(stageBegun, [this] { Unit().SetSilent(true); });
            return;
        case Fault::kUnplug:
            strikeOnce(stageBegun, [this, path] {
                if (path == Path::kMidi) {
                    studio->Midi().Unplug(studio->OutPort(0));
                    studio->Midi().Unplug(studio->InPort(0));
                } else if (Networked(path)) {
                    studio->NetworkCard(0).SetUnplugged(true);
                } else if (path == Path::kAdapter) {
                    studio->AdapterCardOf(0).Fault().failAllAfter = studio->AdapterCardOf(0).Requests();
                }
            });
            return;
        case Fault::kPowerDip: {
            const uint64_t off = c.micros;
            auto dip = [this, off] { Unit().PowerCycle(Now(), off); };
            if (c.at == At::kFirst) {
                strikeOnce(stageBegun, dip);
            } else if (c.at == At::kMidErase || c.at == At::kEraseEnd) {
                const uint64_t erase = studio->GetScenario().eraseMicros;
                const uint64_t into = c.at == At::kMidErase ? erase / 2 : erase - studio->GetScenario().reportIntervalMicros;
                auto began = std::make_shared<uint64_t>(0);
                strikeOnce([this, began, into] {
                    if (!Unit().Erasing()) return false;
                    if (*began == 0) *began = Now();
                    return Now() >= *began + into;
                }, dip);
            } else if (c.at == At::kProgramming) {
                const uint32_t packet = c.index;
                // The unit may take a packet whole between two looks: then just after it.
                strikeOnce([this, packet] {
                    const sim::OrvexUnit::UpdateRecord& r = Unit().LastUpdate();
                    return r.started && !Unit().Erasing() && (r.written > packet || (r.written == packet && Unit().Busy()));
                }, dip);
            } else if (c.at == At::kStoring) {
                strikeOnce([this] { return Unit().Busy() && !Unit().LastUpdate().started; }, dip);
            }
            return;
        }
        default: break;
        }
        if (path == Path::kDoZaz) {
            sim::usbcard::Config cfg = studio->Usb().Emulated().GetConfig();
            cfg.faultAtBytes = c.bytes;
            cfg.faultStatus = sim::usbcard::kStatusDfuBlockRejected;
            switch (c.fault) {
            case Fault::kUsbLoadRefused: cfg.fault = sim::usbcard::kFaultLoadRefused; cfg.faultStatus = sim::usbcard::kStatusBadImage; break;
            case Fault::kUsbStartRefused: cfg.fault = sim::usbcard::kFaultStartRefused; cfg.faultStatus = sim::usbcard::kStatusDfuBusy; break;
            case Fault::kUsbFailsMidDownload: cfg.fault = sim::usbcard::kFaultFailDuringDownload; break;
            case Fault::kUsbStall: cfg.fault = sim::usbcard::kFaultStall; break;
            case Fault::kUsbDeviceLost: cfg.fault = sim::usbcard::kFaultDeviceLost; break;
            case Fault::kUsbCorruptBlock: cfg.fault = sim::usbcard::kFaultCorruptBlock; break;
            case Fault::kUsbEndFails: cfg.fault = sim::usbcard::kFaultEndDfuFails; cfg.faultStatus = sim::usbcard::kStatusDfuVerifyFailed; break;
            case Fault::kUsbStatusErrors:
                cfg.fault = sim::usbcard::kFaultStatusErrors;
                cfg.faultStatus = sim::usbcard::kStatusFailed;
                cfg.faultPolls = c.bytes;
                cfg.faultAtBytes = 0;
                break;
            case Fault::kUsbFailsAfterCommit: cfg.fault = sim::usbcard::kFaultFailAfterCommit; cfg.faultStatus = sim::usbcard::kStatusDfuNoReattach; break;
            default: break;
            }
            studio->Usb().Emulated().Configure(cfg);
            return;
        }
        // Bytes (MIDI, the adapter's cable) or datagrams (the network) in one direction.
        const bool toHost = c.fault == Fault::kCorruptAnswer || c.fault == Fault::kDropAnswer || c.fault == Fault::kDelayAnswer;
        const uint64_t from = toHost ? mark->at.answers : mark->at.requests;
        const uint64_t size = (toHost ? next.answers : next.requests) - from;
        const uint64_t at = c.at == At::kByte ? from + std::min<uint64_t>(c.bytes, size ? size - 1 : 0) : from;
        const bool corrupt = c.fault == Fault::kCorruptAnswer || c.fault == Fault::kCorruptRequest;
        const uint32_t count = c.at == At::kRun ? (Networked(path) ? 3 : 40) : 1;
        constexpr uint8_t kMask = 0x01;
        if (path == Path::kMidi) {
            sim::VirtualMidi& midi = studio->Midi();
            const int port = toHost ? studio->InPort(0) : studio->OutPort(0);
            if (c.fault == Fault::kDelayAnswer) midi.DelayBytes(port, uint32_t(at), 1, c.micros);
            else if (corrupt) midi.CorruptBytes(port, uint32_t(at), 1, kMask);
            else midi.DropBytes(port, uint32_t(at), count);
        } else if (Networked(path)) {
            sim::VelunCard& card = studio->NetworkCard(0);
            const auto way = toHost ? sim::VelunCard::Way::kToComputer : sim::VelunCard::Way::kToUnit;
            if (c.fault == Fault::kDelayAnswer) card.DelayDatagrams(way, uint32_t(at), 1, c.micros);
            else if (corrupt) card.CorruptDatagrams(way, uint32_t(at), 1, kMask, 7);
            else card.DropDatagrams(way, uint32_t(at), count);
        } else if (path == Path::kAdapter) {
            sim::AdapterCard& card = studio->AdapterCardOf(0);
            sim::AdapterCard::Faults& f = card.Fault();
            if (toHost) {
                f.answerFrom = base.answers + at;
                f.answerCount = count;
                f.answerMask = c.fault == Fault::kCorruptAnswer ? kMask : 0;
                f.answerDelayMicros = c.fault == Fault::kDelayAnswer ? c.micros : 0;
            } else {
                f.requestFrom = base.requests + at;
                f.requestCount = count;
                f.requestMask = c.fault == Fault::kCorruptRequest ? kMask : 0;
            }
        }
    }

    // One case: the update with its fault, then the power cycle's judgement of
    // the target and of its neighbour. log: the run's log, for a failing case.
    ExVerdict RunCase(const ExCase& c, const Calibration& update, const Calibration& serial, std::string* log) {
        ExVerdict v;
        current = c.path;
        strikeAct = nullptr;
        trigger = nullptr;
        struck = false;
        // The USB driver takes its faults before the program opens the card.
        const bool early = c.stage == Stage::kSerial || c.fault == Fault::kDnsSdChurn || c.path == Path::kDoZaz;
        Begin(c.path, c.bank, c.stage == Stage::kSerial);
        // The fault may strike before the studio carries what was just sent, and after.
        plat::SetIdleHook([this] {
            if (trigger && !struck) trigger();
            studio->Pump();
            if (stray) stray->Pump();
            if (trigger && !struck) trigger();
        });
        orvex::LogClose();
        std::remove((dir / "OrvexUpdate.log").c_str());
        const Bytes image = ExImage(c.path);
        const std::string file = WriteImage(c.path, image);
        const Snapshot before = Take();
        sim::OrvexUnit& other = studio->Unit(1);
        const sim::BootVerdict otherBooted[2] = {other.Booted(false), other.Booted(true)};
        const Bytes otherBank[2] = {other.Flash(false, otherBooted[0].bank), other.Flash(true, otherBooted[1].bank)};
        const uint32_t otherWrites = other.Writes().Total();

        if (early) Arm(c, c.stage == Stage::kSerial ? serial : update);
        v.outcome = RunUpdate(c.path, file, [&] {
            if (!early) Arm(c, update);
        });
        // A fault aimed at the last command strikes as it is on its way (what the
        // card has not yet counted included).
        if (trigger && !struck) trigger();
        if (trigger && !struck && c.stage == Stage::kComplete && c.at == At::kFirst) {
            strikeAct();
            struck = true;
        }
        if (trigger) v.struck = struck;
        // What is still on its way to the unit arrives first.
        plat::AdvanceVirtualClock(50'000);
        studio->Pump();
        const bool success = v.outcome.result == UpdateResult::kSucceeded;
        v.boot = JudgeRun(c.path, before, image, success, &v.problems, &v.booted);
        v.falseSuccess = success && v.boot != Boot::kNew;
        for (auto it = v.problems.begin(); it != v.problems.end();) {
            // Counted in columns of their own.
            if (it->find("boots the new image after a reported failure") != std::string::npos) {
                v.newAfterFailure = true;
                it = v.problems.erase(it);
            } else if (v.boot == Boot::kNone && it->find(v.booted) != std::string::npos) {
                it = v.problems.erase(it);
            } else {
                ++it;
            }
        }
        v.neighbourWrites = other.Writes().Total() - otherWrites;
        for (bool card : {false, true}) {
            const sim::BootVerdict& now = other.Booted(card);
            if (!otherBooted[card].boots) continue;
            if (!now.boots || now.bank != otherBooted[card].bank || other.Flash(card, now.bank) != otherBank[card])
                v.problems.push_back(std::string(card ? "the neighbour's card" : "the neighbour") +
                                     " does not boot what it booted before: " +
                                     (now.boots ? "bank " + std::to_string(now.bank + 1) : now.reason));
        }
        // What the target saw of the run, for a failing case's report.
        for (const sim::OrvexUnit::UpdateRecord& r : Unit().Updates())
            v.seen += std::string("  the ") + (r.card ? "card" : "unit") + " saw: " +
                      (r.erased ? "an erase of bank " : "work on bank ") + std::to_string(r.bank + 1) + ", " +
                      std::to_string(r.written) + " packets written, " + std::to_string(r.readBack) + " read back, " +
                      (r.completed ? "completed" : "not completed") + "\n";
        for (uint8_t b : {uint8_t(0), uint8_t(1)}) {
            const Bytes& flash = Unit().Flash(CardTarget(c.path), b);
            const Bytes written = Written(image, flash.size());
            size_t erased = 0, same = 0;
            for (size_t k = 0; k < flash.size(); ++k) {
                erased += flash[k] == 0xFF;
                same += flash[k] == written[k];
            }
            v.seen += "  bank " + std::to_string(b + 1) + ": " + std::to_string(flash.size() - erased) +
                      " bytes not erased, " + std::to_string(flash.size() - same) + " differ from the new image\n";
        }
        if (v.Bad() || log) {
            const std::string text = Log();
            if (log) *log = text;
        }
        End();
        return v;
    }
};

// The last lines of a run's log, where a failing case shows why.
std::string LogTail(const std::string& log, size_t lines) {
    std::vector<std::string> all;
    size_t start = 0;
    while (start < log.size()) {
        const size_t end = log.find('\n', start);
        all.push_back(log.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    std::string out;
    for (size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += "    " + all[i] + "\n";
    return out;
}

// The judge of the neighbour counts what reaches it: an update aimed at the
// neighbour's entry (a host that mixed the two up would do the same) shows its
// erase, every packet and the completion, and the target sees none of them.
TEST_F(ExhaustiveCampaign, WritesToTheWrongUnitAreCounted) {
    neighbour = true;
    for (Path path : {Path::kMidi, Path::kNetwork, Path::kAdapter}) {
        SCOPED_TRACE(kPathNames[int(path)]);
        current = path;
        Begin(path, 0, false);
        const std::string file = WriteImage(path, ExImage(path));
        ASSERT_TRUE(StartProgram(path, file));
        // The second unit's entry: the first one that does not name the target's link.
        const std::string name = TargetLinkName(path);
        int other = -1;
        for (size_t i = 0; i < surface->list.size() && other < 0; ++i)
            if (surface->list[i].find(name) == std::string::npos) other = int(i);
        ASSERT_GE(other, 0);
        surface->selection = other;
        dlg->OnCommand(IDC_UNITS, plat::kCbnSelChange);
        dlg->OnDropFiles({file});
        EXPECT_TRUE(Update()) << BoxTexts();
        plat::AdvanceVirtualClock(50'000);
        studio->Pump();
        const sim::OrvexUnit::HostWrites& wrong = studio->Unit(1).Writes();
        EXPECT_EQ(wrong.erases, 1u);
        EXPECT_EQ(wrong.packets, kExhaustivePackets);
        EXPECT_EQ(wrong.completions, 2u);
        EXPECT_EQ(wrong.serialWrites, 0u);
        EXPECT_EQ(Unit().Writes().Total(), 0u);
        End();
    }
}

TEST_F(ExhaustiveCampaign, EveryFaultAtEveryStageAndPacket) {
    const char* mode = std::getenv("ORVEX_CAMPAIGN");
    if (!mode || std::string(mode) != "exhaustive") GTEST_SKIP() << "ORVEX_CAMPAIGN=exhaustive runs it (tools/campaign.sh --exhaustive)";
    neighbour = true;
    uint32_t shard = 0, shards = 1;
    if (const char* s = std::getenv("ORVEX_CAMPAIGN_SHARD"); s && *s) {
        ASSERT_EQ(std::sscanf(s, "%u/%u", &shard, &shards), 2) << "ORVEX_CAMPAIGN_SHARD=i/n";
    }
    ASSERT_LT(shard, shards);
    const char* onlyPath = std::getenv("ORVEX_CAMPAIGN_PATH");
    const char* onlyCase = std::getenv("ORVEX_CAMPAIGN_CASE");
    const char* outDir = std::getenv("ORVEX_CAMPAIGN_OUT");
    const auto started = std::chrono::steady_clock::now();

    struct Plan {
        Calibration update, serial;
    };
    std::map<std::pair<int, int>, Plan> plans;
    std::vector<ExCase> cases;
    // Every path is calibrated and has its cases listed, so that a case keeps its number whatever is run.
    for (int p = 0; p < int(Path::kCount); ++p) {
        const Path path = Path(p);
        for (uint8_t bank : {uint8_t(0), uint8_t(1)}) {
            Plan& plan = plans[{p, bank}];
            plan.update = Calibrate(path, bank, false);
            // The DO-ZAZ card has no serial number to ask for.
            if (path != Path::kDoZaz) plan.serial = Calibrate(path, bank, true);
            if (!plan.update.ok || (path != Path::kDoZaz && !plan.serial.ok)) continue;
            Cases(path, bank, plan.update, plan.serial, &cases);
        }
    }
    ASSERT_FALSE(cases.empty());
    std::printf("exhaustive: %zu cases; image %u bytes (%u packets); this shard %u of %u\n", cases.size(),
                kExhaustiveSize, kExhaustivePackets, shard + 1, shards);

    std::FILE* rows = nullptr;
    std::FILE* failures = nullptr;
    if (outDir && *outDir) {
        const std::string prefix = std::string(outDir) + "/shard-" + std::to_string(shard);
        rows = std::fopen((prefix + ".tsv").c_str(), "w");
        failures = std::fopen((prefix + ".failures.txt").c_str(), "w");
        ASSERT_TRUE(rows && failures) << "cannot write into " << outDir;
    }
    std::map<std::pair<int, int>, ExTally> table;
    uint32_t bad = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        if (onlyCase && *onlyCase) {
            if (i != std::strtoul(onlyCase, nullptr, 0)) continue;
        } else if (i % shards != shard) {
            continue;
        }
        const ExCase& c = cases[i];
        if (onlyPath && *onlyPath && std::string(onlyPath) != kPathNames[int(c.path)]) continue;
        const Plan& plan = plans[{int(c.path), c.bank}];
        std::string log;
        const ExVerdict v = RunCase(c, plan.update, plan.serial, &log);
        table[{int(c.path), int(c.fault)}].Add(v);
        const char* result = v.outcome.result == UpdateResult::kSucceeded ? "success"
                             : v.outcome.result == UpdateResult::kFailed ? "failure"
                                                                          : "window ended";
        if (rows)
            std::fprintf(rows, "%zu\t%s\t%s\t%s\t%u\t%s\t%llu\t%u\t%u\t%s\t%s\t%u\t%d\t%d\t%d\t%d\n", i,
                         kPathNames[int(c.path)], kFaultNames[int(c.fault)],
                         c.stage == Stage::kCount ? "-" : kStageNames[int(c.stage)], c.index, kAtNames[int(c.at)],
                         static_cast<unsigned long long>(c.micros), c.bytes, c.bank + 1u, result,
                         kBootNames[int(v.boot)], v.neighbourWrites, v.falseSuccess, v.newAfterFailure,
                         int(!v.problems.empty()), int(!v.struck));
        if (onlyCase && *onlyCase)
            std::printf("exhaustive: case %zu: %s: %s, \"%s\"; %s; neighbour writes %u\n%s%s", i, Describe(c).c_str(),
                        result, Escaped(v.outcome.failure).c_str(), v.booted.c_str(), v.neighbourWrites, v.seen.c_str(),
                        log.c_str());
        if (!v.Bad() && !v.newAfterFailure) continue;
        bad += v.Bad();
        std::string why;
        if (v.boot == Boot::kNone) why += " does-not-boot";
        if (v.neighbourWrites) why += " neighbour-writes=" + std::to_string(v.neighbourWrites);
        if (v.falseSuccess) why += " false-success";
        if (v.newAfterFailure) why += " new-after-failure";
        std::string text = "case " + std::to_string(i) + ":" + why + "\n  " + Describe(c) + "\n  reported: " + result +
                           (v.outcome.failure.empty() ? "" : " \"" + Escaped(v.outcome.failure) + "\"") +
                           "\n  target " + v.booted + "\n";
        for (const std::string& problem : v.problems) text += "  problem: " + problem + "\n";
        text += v.seen;
        text += "  log (last lines):\n" + LogTail(log, 14);
        if (failures) std::fputs(text.c_str(), failures);
        if (v.Bad()) ADD_FAILURE() << text;
        else std::printf("exhaustive: noted: %s", text.c_str());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%-9s %-24s %5s %8s %10s %10s %14s %10s %13s %14s %7s\n", "path", "fault", "runs", "failed",
                kBootNames[0], kBootNames[1], kBootNames[2], "neighbour", "false success", "new after fail",
                "missed");
    for (const auto& [key, t] : table)
        std::printf("%-9s %-24s %5u %8u %10u %10u %14u %10u %13u %14u %7u\n", kPathNames[key.first],
                    kFaultNames[key.second], t.runs, t.failed, t.boots[0], t.boots[1], t.boots[2], t.neighbour,
                    t.falseSuccess, t.newAfterFailure, t.missed);
    std::printf("exhaustive: shard %u of %u: %u bad runs; %.1f s\n", shard + 1, shards, bad, seconds);
    if (rows) std::fclose(rows);
    if (failures) std::fclose(failures);
}

}  // namespace
