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
// The unit acknowledges no command: a completion command that is changed or
// lost on the way leaves a reported success whose unit holds the image but
// boots its old firmware. Such runs are counted apart ("unconfirmed").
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
    "DNS-SD churn"};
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

// The program's unit-control paths, counting the window's calls of CancelProgramming.
int g_cancels = 0;
class CountingRemote : public orvex::COrvexRemote {
public:
    uint32_t CancelProgramming() override {
        ++g_cancels;
        return COrvexRemote::CancelProgramming();
    }
};
// A host gone wrong: it selects the bank the unit runs from instead of the other one.
class RunningBankRemote : public CountingRemote {
public:
    uint32_t SelectAlternateBank() override {
        uint8_t status = 0;
        GetRegister(9, &status);
        return SelectBank((status & orvex::kProgRunningBank) != 0 ? 1 : 0);
    }
};
class CountingMixer : public orvex::COrvexMixer {
public:
    uint32_t CancelProgramming() override {
        ++g_cancels;
        return COrvexMixer::CancelProgramming();
    }
};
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

    static sim::Scenario MakeScenario(Path path, uint8_t runningBank, bool blankSerial) {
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
        return s;
    }

    sim::OrvexUnit& Unit() { return studio->Unit(0); }

    // A new run of the program: discovery and the refresh (a blank serial
    // number is asked for and written), the target's entry, the image dropped
    // on the window. False when the window ended.
    bool StartProgram(Path path, const std::string& imagePath) {
        Close();
        surface = std::make_unique<RecorderSurface>();
        g_cancels = 0;
        dlg = std::make_unique<COrvexUpdateDlg>("", CountingFactories(runningBankHost));
        dlg->SetSerialAnswerer([this](uint16_t, bool card) { return studio->SerialLabel(0, card); });
        dlg->OnInitDialog(*surface);
        if (surface->ended) return false;
        if (CardTarget(path)) {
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
        studio = std::make_unique<sim::Studio>(MakeScenario(path, runningBank, blankSerial));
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
        // A changed byte in the completion command on the Tarsel card's cable.
        {Path::kAdapter, 204, Fault::kCorruptRequest, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(kPathNames[int(c.path)]) + " seed " + std::to_string(c.seed));
        const Attempt run = RunOne(c.path, c.seed, Calibrate(c.path));
        EXPECT_EQ(run.fault, c.fault);
        EXPECT_EQ(run.failed, c.failed);
        EXPECT_EQ(run.unconfirmed, c.unconfirmed);
        EXPECT_EQ(run.boot, Boot::kOld);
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

}  // namespace
