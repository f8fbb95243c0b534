// The remote unit control end to end: COrvexRemote over the real MIDI
// transport and the virtual MIDI system, against the emulated converter.
#include "unitcontrol/OrvexRemote.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

#include "common/Log.h"
#include "platform/Platform.h"
#include "sim/FirmwareImage.h"
#include "sim/OrvexUnit.h"
#include "sim/VirtualMidi.h"
#include "tests/support/TempDir.h"
#include "transport/OrvexMIDI.h"
#include "protocol/SerialNumber.h"
#include "protocol/RemoteMessages.h"
#include "protocol/UnitCodes.h"

namespace {

using orvex::COrvexRemote;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kImageSize = 212392;

// An image whose header names the device it is for ("OVF031B.BIN": an Orvex 16).
Bytes MakeImage(const char* name, uint8_t revision, uint32_t seed) {
    Bytes image(kImageSize);
    std::mt19937 rng(seed);
    for (auto& b : image) b = static_cast<uint8_t>(rng());
    sim::StampImage(image, name, revision, 0);
    return image;
}

// Waits on the programming status as the updater does: until the unit is done
// or reports an error, or (verify) until an error or PAKRDY shows. A status
// that could not be read counts for nothing.
uint8_t WaitStatus(COrvexRemote& remote, uint32_t timeoutMs, bool verify) {
    uint32_t start = plat::GetTickCount();
    for (;;) {
        uint8_t s = 0;
        if (remote.GetProgrammingStatus(&s) == 0 &&
            (verify ? (s & (orvex::kProgPGMERR | orvex::kProgTXERR | orvex::kProgPAKRDY)) != 0
                    : ((s & 0x3F) == 0 || (s & (orvex::kProgPGMERR | orvex::kProgTXERR)) != 0)))
            return s;
        if (plat::GetTickCount() - start > timeoutMs) return orvex::kProgTIMEOUT;
        plat::Sleep(1);
    }
}

enum class Step { Bank, Erase, Write, Verify, Complete };
using StepHook = std::function<void(Step, uint32_t packet)>;

// The whole sequence as the updater drives it; cancels after any failure.
bool Program(COrvexRemote& remote, const Bytes& image, bool card, std::string* why, const StepHook& hook = {}) {
    auto fail = [&](std::string reason) {
        *why = std::move(reason);
        remote.CancelProgramming();
        return false;
    };
    remote.PrepareForProgramming();
    if (remote.SelectXSlotFirmware(card) != 0) return fail("target");
    if (remote.SelectAlternateBank() != 0) return fail("bank");
    if (hook) hook(Step::Bank, 0);
    if (remote.WaitForResponse(4) != 0) return fail("first answers");
    if (hook) hook(Step::Erase, 0);
    if (remote.EraseAlternateBank() != 0) return fail("erase not sent");
    uint8_t s = WaitStatus(remote, 12000, false);
    if (s & 0x3F) return fail("erase " + std::to_string(s));

    Bytes padded(image);
    padded.resize((image.size() + 127) / 128 * 128 + 1024, 0);
    const uint32_t packets = static_cast<uint32_t>((image.size() + 127) / 128);
    for (uint32_t p = 0; p < packets; ++p) {
        if (hook) hook(Step::Write, p);
        if (remote.WriteFirmwarePacket(&padded[p * 128], 128) != 0) return fail("send " + std::to_string(p));
        s = WaitStatus(remote, 1000, false);
        if (s & 0x3F) return fail("packet " + std::to_string(p) + " status " + std::to_string(s));
    }
    for (uint32_t p = 0; p < packets; ++p) {
        if (hook) hook(Step::Verify, p);
        if (remote.RequestVerifyPacket() != 0) return fail("verify request " + std::to_string(p));
        s = WaitStatus(remote, 1000, true);
        if ((s & 0x3F) != orvex::kProgPAKRDY) return fail("verify " + std::to_string(p) + " status " + std::to_string(s));
        uint8_t back[128];
        if (remote.ReadVerifyPacket(back, 128) != 0) return fail("verify read " + std::to_string(p));
        if (std::memcmp(back, &padded[p * 128], 128) != 0) return fail("verify mismatch " + std::to_string(p));
    }
    if (hook) hook(Step::Complete, 0);
    if (remote.SetProgrammingComplete() != 0) return fail("complete");
    return true;
}

class RemoteTest : public ::testing::Test {
public:
    TempDir dir;
    ChangeDir cd{dir.path};
    sim::VirtualMidi vm;
    int out = -1, in = -1;
    std::unique_ptr<sim::OrvexUnit> unit;

    void SetUp() override {
        plat::UseVirtualClock(true);
        vm.Install();
        orvex::COrvexMIDI::SetWinMMApi(&sim::VirtualMidi::Api());
        plat::SetIdleHook([this] { vm.Pump(); });
        out = vm.AddOutPort("Orvex 16 MIDI Out");
        in = vm.AddInPort("Orvex 16 MIDI In");
    }
    void TearDown() override {
        plat::SetIdleHook(nullptr);
        orvex::COrvexMIDI::SetWinMMApi(nullptr);
        plat::SetMessageBoxAnswerer(nullptr);
        orvex::LogClose();
    }
    sim::OrvexUnit& Attach(const sim::OrvexUnit::Config& config) {
        unit = std::make_unique<sim::OrvexUnit>(config);
        vm.Connect(out, in, unit.get());
        return *unit;
    }
    std::unique_ptr<COrvexRemote> OpenRemote() {
        COrvexRemote::Transports t;
        t.midi = [] { return std::make_unique<orvex::COrvexMIDI>(); };
        auto remote = std::make_unique<COrvexRemote>(t);
        EXPECT_EQ(remote->Open(), 0u);
        uint16_t count = 0;
        EXPECT_EQ(remote->GetNumConnections(&count), 0u);
        EXPECT_EQ(count, 1);
        EXPECT_EQ(remote->SelectConnection(0), 0u);
        return remote;
    }
    std::string Log() {
        orvex::LogClose();
        return ReadFileText(dir / "OrvexUpdate.log");
    }
    void PowerCycle() {
        vm.Pump();
        unit->PowerCycle(plat::ClockMicros());
    }
};

TEST_F(RemoteTest, SelectionReadsTheIdentityAndDescribesTheUnit) {
    sim::OrvexUnit::Config c;
    c.deviceId = 39;
    c.modelBits = 0x80;  // the 18/24 variant
    c.bankRevision = {31, 28};
    c.pcbRevision = 2;
    ASSERT_TRUE(orvex::BuildSerialNumber(39, 17, 50, 810, &c.serial));
    c.card.id = 21;
    c.card.revision = 102;
    Attach(c);
    auto remote = OpenRemote();
    uint8_t id = 0, fw = 0, alt = 0, pcb = 0, card = 0;
    uint32_t serial = 0;
    remote->GetDeviceID(&id);
    remote->GetFirmwareRevision(&fw);
    remote->GetAlternateFirmwareRevision(&alt);
    remote->GetPCBRevision(&pcb);
    remote->GetXSlotDeviceID(&card);
    remote->GetSerialNumber(&serial);
    EXPECT_EQ(id, 39);
    EXPECT_EQ(fw, 31);
    EXPECT_EQ(alt, 28);
    EXPECT_EQ(pcb, 2);
    EXPECT_EQ(card, 21);
    EXPECT_EQ(serial, 0x2717232Au);

    char text[256];
    uint8_t described = 0;
    ASSERT_EQ(remote->GetConnectionDescription(0, text, sizeof text, &described), 0u);
    EXPECT_STREQ(text, "Orvex 8/1824 connected via Orvex 16 MIDI Out");
    EXPECT_EQ(described, 39);

    // Selecting the current connection again sends nothing.
    size_t sent = vm.SentBlocks(out).size();
    EXPECT_EQ(remote->SelectConnection(0), 0u);
    EXPECT_EQ(vm.SentBlocks(out).size(), sent);
}

TEST_F(RemoteTest, PollingKeepsTheImageFreshAndASilentUnitIsLostThenFoundAgain) {
    Attach({});
    auto remote = OpenRemote();
    for (int i = 0; i < 50; ++i) {
        remote->Poll();
        plat::Sleep(20);
    }
    uint8_t disconnected = 1;
    remote->IsDisconnected(&disconnected);
    EXPECT_EQ(disconnected, 0);
    EXPECT_GT(unit->StatusRequestsSeen(), 5u);

    unit->SetSilent(true);
    for (int i = 0; i < 80 && !disconnected; ++i) {
        remote->Poll();
        plat::Sleep(20);
        remote->IsDisconnected(&disconnected);
    }
    EXPECT_EQ(disconnected, 1);
    uint8_t id = 1;
    remote->GetDeviceID(&id);
    EXPECT_EQ(id, 0) << "the image is cleared when the unit is lost";

    unit->SetSilent(false);
    for (int i = 0; i < 20 && disconnected; ++i) {
        remote->Poll();
        plat::Sleep(20);
        remote->IsDisconnected(&disconnected);
    }
    EXPECT_EQ(disconnected, 0) << "the next Poll re-opens and re-selects the same connection";
    remote->GetDeviceID(&id);
    EXPECT_EQ(id, 38);
}

TEST_F(RemoteTest, FullImageIsProgrammedVerifiedAndBootsAfterAPowerCycle) {
    struct Case {
        const char* what;
        bool card;
        uint8_t cardId;
    } cases[] = {{"the unit", false, 0}, {"an XSlot card", true, 24}};
    for (const Case& c : cases) {
        sim::OrvexUnit::Config config;
        config.bankRevision = {28, 27};
        config.card.id = c.cardId;
        config.card.revision = 14;
        Attach(config);
        Bytes image = MakeImage(c.card ? "XCHD015B.BIN" : "OVF031B.BIN", c.card ? 15 : 31, 7);
        auto remote = OpenRemote();
        std::string why;
        ASSERT_TRUE(Program(*remote, image, c.card, &why)) << c.what << ": " << why;

        // Bank 1 runs, so bank 2 is written; the card picks its own idle bank.
        bool written = false;
        for (uint8_t bank : {0, 1}) {
            const Bytes& flash = unit->Flash(c.card, bank);
            written |= flash.size() >= image.size() && std::equal(image.begin(), image.end(), flash.begin());
        }
        EXPECT_TRUE(written) << c.what;
        if (!c.card) {
            EXPECT_TRUE(std::equal(image.begin(), image.end(), unit->Flash(false, 1).begin()));
            EXPECT_EQ(unit->Flash(false, 0)[sim::kImageRevisionAt], 28) << "the running bank is untouched";
        }

        remote.reset();
        PowerCycle();
        remote = OpenRemote();
        uint8_t revision = 0;
        if (c.card)
            remote->GetXSlotFirmwareRevision(&revision, nullptr);
        else
            remote->GetFirmwareRevision(&revision);
        EXPECT_EQ(revision, c.card ? 15 : 31) << c.what;
    }
    EXPECT_NE(Log().find("COrvexRemote::SelectAlternateBank: Active Bank is 1, Selecting Bank 2"), std::string::npos);
}

TEST_F(RemoteTest, AFaultAtARandomPacketCancelsLeavesTheRunningBankBootableAndARetrySucceeds) {
    std::mt19937 rng(20261210);
    struct Case {
        const char* what;
        // Armed once before the sequence, or at each step for faults of the link.
        std::function<void(RemoteTest&, uint32_t k)> arm;
        std::function<void(RemoteTest&, uint32_t k, Step, uint32_t packet)> atStep;
    } cases[] = {
        {"corrupted read-back", [](RemoteTest& t, uint32_t k) { t.unit->CorruptReadBack(k); }, nullptr},
        {"programming error", [](RemoteTest& t, uint32_t k) { t.unit->FailPacket(k); }, nullptr},
        {"corrupted byte on the cable", nullptr,
         [](RemoteTest& t, uint32_t k, Step s, uint32_t p) {
             if (s == Step::Verify && p == k) t.vm.CorruptBytes(t.in, 20, 1);
         }},
        {"dropped response", nullptr,
         [](RemoteTest& t, uint32_t k, Step s, uint32_t p) {
             if (s == Step::Verify && p == k) t.vm.DropBytes(t.in, 0, 40);
         }},
        {"silence", nullptr,
         [](RemoteTest& t, uint32_t k, Step s, uint32_t p) {
             if (s == Step::Write && p == k) t.vm.SetSilent(t.in, true);
         }},
    };
    for (const Case& c : cases) {
        sim::OrvexUnit::Config config;
        config.bankRevision = {28, 27};
        Attach(config);
        Bytes image = MakeImage("OVF031B.BIN", 31, 11);
        const uint32_t k = rng() % 1660;
        const Bytes running = unit->Flash(false, 0);
        auto remote = OpenRemote();
        if (c.arm) c.arm(*this, k);
        std::string why;
        StepHook hook;
        if (c.atStep) hook = [&](Step s, uint32_t p) { c.atStep(*this, k, s, p); };
        EXPECT_FALSE(Program(*remote, image, false, &why, hook)) << c.what << " at packet " << k;
        std::printf("%s at packet %u: %s\n", c.what, k, why.c_str());
        const Bytes cancel = orvex::EncodeCommand(orvex::kCmdCancel);
        const auto& sent = vm.SentBlocks(out);
        EXPECT_NE(std::find(sent.begin(), sent.end(), cancel), sent.end()) << c.what << ": no cancel sent";

        // Whatever went wrong, the unit still boots what it ran before.
        vm.SetSilent(in, false);
        unit->CorruptReadBack(std::nullopt);
        unit->FailPacket(std::nullopt);
        remote.reset();
        PowerCycle();
        EXPECT_EQ(unit->RunningBank(), 0) << c.what;
        EXPECT_TRUE(unit->Flash(false, 0) == running) << c.what << ": the running bank changed";

        remote = OpenRemote();
        uint8_t revision = 0;
        remote->GetFirmwareRevision(&revision);
        EXPECT_EQ(revision, 28) << c.what;
        ASSERT_TRUE(Program(*remote, image, false, &why)) << c.what << " retry: " << why;
        remote.reset();
        PowerCycle();
        remote = OpenRemote();
        remote->GetFirmwareRevision(&revision);
        EXPECT_EQ(revision, 31) << c.what;
    }
}

TEST_F(RemoteTest, SerialNumbersAreWrittenConfirmedAndStored) {
    sim::OrvexUnit::Config config;
    config.card.id = 21;
    Attach(config);
    auto remote = OpenRemote();
    uint32_t serial = 0, card = 0, read = 0;
    ASSERT_TRUE(orvex::BuildSerialNumber(38, 26, 49, 123, &serial));
    ASSERT_TRUE(orvex::BuildSerialNumber(21, 26, 49, 124, &card));
    remote->PrepareForProgramming();
    EXPECT_EQ(remote->WriteSerialNumber(serial), 0u);
    EXPECT_EQ(remote->Mode(), 3);
    EXPECT_EQ(WaitStatus(*remote, 2000, false) & 0x3F, 0);
    remote->PrepareForProgramming();
    EXPECT_EQ(remote->WriteXSlotSerialNumber(card), 0u);
    EXPECT_EQ(WaitStatus(*remote, 2000, false) & 0x3F, 0);

    remote.reset();
    PowerCycle();
    remote = OpenRemote();
    remote->GetSerialNumber(&read);
    EXPECT_EQ(read, serial);
    // The identity read stops at register 24: the card's serial needs a read of its own.
    EXPECT_EQ(remote->RequestRegisterStatusVerified(28, 31), 0u);
    EXPECT_EQ(remote->GetXSlotSerialNumber(&read), 0u);
    EXPECT_EQ(read, card);

    // A serial of another model is refused without writing anything.
    std::vector<std::string> boxes;
    plat::SetMessageBoxAnswerer([&](const std::string& text, const std::string& caption, unsigned) {
        boxes.push_back(caption + ": " + text);
        return 1;
    });
    size_t sent = vm.SentBlocks(out).size();
    uint32_t other = 0;
    orvex::BuildSerialNumber(39, 26, 49, 1, &other);
    EXPECT_EQ(remote->WriteSerialNumber(other), 1u);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], "COrvexRemote: WriteSerialNumber: SerialNumber Model does not match PID!");
    EXPECT_EQ(vm.SentBlocks(out).size(), sent);
}

// The families whose units check each packet's CRC-8 in register 52 (a wrong or
// missing one is PGMERR) take a whole image from the host.
TEST_F(RemoteTest, CrcCheckingFamiliesTakeTheHostsPackets) {
    struct Case {
        const char* what;
        uint8_t id, variant;
    } cases[] = {{"Tavi", 49, 0}, {"Orvex(n)", 38, 96}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::OrvexUnit::Config config;
        config.deviceId = c.id;
        config.variant = c.variant;
        Attach(config);
        auto remote = OpenRemote();
        uint8_t id = 0;
        remote->GetDeviceID(&id);
        ASSERT_EQ(id, c.variant ? c.variant : c.id);
        Bytes image = MakeImage("OVF031B.BIN", 31, 5);
        image.resize(40 * 128 + 17);
        std::string why;
        const size_t sentBefore = vm.SentBlocks(out).size();
        EXPECT_TRUE(Program(*remote, image, false, &why)) << why;
        Bytes expected(unit->Flash(false, 1).size(), 0xFF);
        std::fill(expected.begin(), expected.begin() + 41 * 128, 0);
        std::copy(image.begin(), image.end(), expected.begin());
        EXPECT_TRUE(unit->Flash(false, 1) == expected);
        size_t crcWrites = 0;
        const auto& sent = vm.SentBlocks(out);
        for (size_t i = sentBefore; i < sent.size(); ++i) {
            const orvex::HostMessage m = orvex::ParseHostMessage(sent[i].data(), uint32_t(sent[i].size()));
            crcWrites += m.kind == orvex::HostMessage::kWrite && m.reg == 52;
        }
        EXPECT_EQ(crcWrites, 41u) << "one CRC a packet";

        remote.reset();
    }
}

// The confirmation loop of both serial-number writes against a unit that takes
// the new number late, or never: 64 reads at most, then the time-out box.
TEST_F(RemoteTest, SerialNumbersThatReadBackLateOrNeverAreConfirmedOrTimedOut) {
    struct Case {
        const char* what;
        bool card;
        uint64_t delay;  // until the unit shows what was written
        uint32_t status;
        const char* box;
        const char* logLine;
    } cases[] = {
        {"unit, slow", false, 1'500'000, 0, nullptr, nullptr},
        {"card, slow", true, 1'500'000, 0, nullptr, nullptr},
        {"unit, refuses", false, sim::OrvexUnit::kNever, 1, "COrvexRemote: WriteSerialNumber Timeout!",
         "WriteSerialNumber: Timeout! (MAX_SN_RETIRES)"},
        {"card, refuses", true, sim::OrvexUnit::kNever, 1, "COrvexRemote: WriteXSlotSerialNumber Timeout!",
         "WriteXSlotSerialNumber: Timeout! (MAX_SN_RETIRES)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::OrvexUnit::Config config;
        config.card.id = orvex::kXSlotDiZo;
        config.serial = 0;
        Attach(config).DelaySerialWrites(c.delay);
        std::vector<std::string> boxes;
        plat::SetMessageBoxAnswerer([&](const std::string& text, const std::string& caption, unsigned type) {
            boxes.push_back(caption + ": " + text);
            return plat::DefaultAnswer(type);
        });
        const size_t logStart = Log().size();
        auto remote = OpenRemote();
        uint32_t serial = 0;
        ASSERT_TRUE(orvex::BuildSerialNumber(c.card ? orvex::kXSlotDiZo : 38, 26, 49, 123, &serial));
        remote->PrepareForProgramming();
        const size_t sentBefore = vm.SentBlocks(out).size();
        const uint64_t start = plat::ClockMicros();
        EXPECT_EQ(c.card ? remote->WriteXSlotSerialNumber(serial) : remote->WriteSerialNumber(serial), c.status);
        const uint64_t took = plat::ClockMicros() - start;
        const std::string log = Log().substr(logStart);

        // Commands 12 and 10 store the number only once it read back right.
        bool stored = false;
        const auto& sent = vm.SentBlocks(out);
        for (size_t i = sentBefore; i < sent.size(); ++i) {
            const orvex::HostMessage m = orvex::ParseHostMessage(sent[i].data(), uint32_t(sent[i].size()));
            stored = stored || (m.kind == orvex::HostMessage::kCommand && m.command == orvex::kCmdStoreSerial);
        }
        EXPECT_EQ(stored, c.status == 0);
        EXPECT_EQ(remote->Mode(), c.status == 0 ? 3 : 1);
        size_t reads = 0;
        for (size_t at = log.find("GetXSlotSerialNumber"); at != std::string::npos; at = log.find("GetXSlotSerialNumber", at + 1))
            ++reads;
        if (c.status == 0) {
            EXPECT_TRUE(boxes.empty()) << boxes.front();
            EXPECT_GE(took, c.delay) << "it waited for the number to read back";
            if (c.card) EXPECT_GT(reads, 1u);
            EXPECT_EQ(WaitStatus(*remote, 1000, false) & 0x3F, 0);
            remote.reset();
            PowerCycle();
            remote = OpenRemote();
            if (c.card) EXPECT_EQ(remote->RequestRegisterStatusVerified(28, 31), 0u);
            uint32_t read = 0;
            c.card ? remote->GetXSlotSerialNumber(&read) : remote->GetSerialNumber(&read);
            EXPECT_EQ(read, serial);
        } else {
            EXPECT_EQ(boxes, (std::vector<std::string>{c.box}));
            EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
            if (c.card) EXPECT_EQ(reads, 64u) << "one read a try, 64 tries";
            // 64 waits for four answers of the 50 ms identity polling.
            EXPECT_GT(took, 64u * 4 * 40'000);
            EXPECT_LT(took, 64u * 500'000);
        }
        remote.reset();
        plat::SetMessageBoxAnswerer(nullptr);
    }
}

// Wall time of a whole image over an unpaced link with instant device times (real clock).
TEST_F(RemoteTest, FullImageWallTimeOverAnUnpacedLink) {
    plat::UseVirtualClock(false);
    sim::OrvexUnit::Config config;
    config.eraseMicros = 0;
    config.packetMicros = 0;
    config.reportIntervalMicros = 1000;
    Attach(config);
    auto remote = OpenRemote();
    Bytes image = MakeImage("OVF031B.BIN", 31, 3);
    auto start = std::chrono::steady_clock::now();
    std::string why;
    ASSERT_TRUE(Program(*remote, image, false, &why)) << why;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("full image (%u bytes, 1660 packets) over an unpaced virtual link: %.2f s wall time\n", kImageSize,
                seconds);
    EXPECT_LT(seconds, 60.0);
}

// ---- the unit loses its power during an update ----

// Where the dip strikes: once the bank is chosen (the wait for the first
// answers follows), while the unit erases (300 ms into it) or programs a
// packet, or just before the host sends a packet, asks for a read-back or
// completes the update.
enum class Strike { AfterBankChoice, MidErase, MidPacket, BeforePacket, BeforeReadBack, BeforeCompletion };

struct DipCase {
    const char* name;
    Strike at;
    uint32_t packet;
    uint64_t offMicros;
    bool portsGo;  // the unit's own (USB) MIDI ports vanish while it is off
    bool card;     // the update is for the DI-ZO card in its XSlot
    bool updated;  // the update ends in success
};

void PrintTo(const DipCase& c, std::ostream* os) { *os << c.name; }

class PowerDipTest : public RemoteTest, public ::testing::WithParamInterface<DipCase> {
public:
    bool struck = false;
    uint64_t eraseSeen = 0;    // when the erase was first seen under way
    uint64_t plugBackAt = 0;   // the ports come back with the power
    bool unplugged = false;

    void Dip(const DipCase& c) {
        vm.Pump();  // what is due has arrived before the power goes
        unit->PowerCycle(plat::ClockMicros(), c.offMicros);
        struck = true;
        if (c.portsGo) {
            vm.Unplug(out);
            vm.Unplug(in);
            unplugged = true;
            plugBackAt = plat::ClockMicros() + c.offMicros;
        }
    }
    // Strikes that fall inside the unit's work are looked for at every wait.
    void WatchTheUnit(const DipCase& c) {
        plat::SetIdleHook([this, c] {
            if (unplugged && plat::ClockMicros() >= plugBackAt) {
                vm.Plug(out);
                vm.Plug(in);
                unplugged = false;
            }
            vm.Pump();
            if (struck) return;
            if (c.at == Strike::MidErase && unit->Erasing()) {
                if (eraseSeen == 0) eraseSeen = plat::ClockMicros();
                if (plat::ClockMicros() - eraseSeen >= 300'000) Dip(c);
            }
            if (c.at == Strike::MidPacket && unit->Busy() && !unit->Erasing() && unit->LastUpdate().written == c.packet)
                Dip(c);
        });
    }
};

TEST_P(PowerDipTest, TheRunningBankIsNeverWrittenAndTheNewImageBootsOnlyAfterASuccess) {
    const DipCase& c = GetParam();
    sim::OrvexUnit::Config config;
    config.bankRevision = {28, 27};
    if (c.card) {
        config.card.id = orvex::kXSlotDiZo;
        config.card.revision = 14;
    }
    Attach(config);
    const Bytes image = MakeImage(c.card ? "XCHD015B.BIN" : "OVF031B.BIN", c.card ? 15 : 31, 5);
    const Bytes unitBanks[2] = {unit->Flash(false, 0), unit->Flash(false, 1)};
    const Bytes cardRunning = unit->Flash(true, unit->CardRunningBank());
    const uint8_t running = c.card ? unit->CardRunningBank() : unit->RunningBank();
    auto remote = OpenRemote();
    WatchTheUnit(c);
    const uint32_t opens = vm.CallCount(sim::VirtualMidi::Call::OutOpen, out);

    std::string why;
    const bool updated = Program(*remote, image, c.card, &why, [&](Step step, uint32_t packet) {
        if (struck) return;
        if ((c.at == Strike::AfterBankChoice && step == Step::Bank) ||
            (c.at == Strike::BeforePacket && step == Step::Write && packet == c.packet) ||
            (c.at == Strike::BeforeReadBack && step == Step::Verify && packet == c.packet) ||
            (c.at == Strike::BeforeCompletion && step == Step::Complete))
            Dip(c);
    });
    std::printf("%s: %s\n", c.name, updated ? "updated" : why.c_str());
    EXPECT_TRUE(struck) << "the dip never came";
    EXPECT_EQ(updated, c.updated) << why;
    // Nothing is looked for again until the update is over: whatever answers
    // then has not been confirmed as its target.
    EXPECT_EQ(vm.CallCount(sim::VirtualMidi::Call::OutOpen, out), opens) << "the link was opened again mid-update";

    // The studio is switched off and on: each target boots what it ran, or the
    // new image after a success, and nothing else.
    plat::AdvanceVirtualClock(c.offMicros + 100'000);
    if (unplugged) {
        vm.Plug(out);
        vm.Plug(in);
        unplugged = false;
    }
    vm.Pump();
    remote.reset();
    PowerCycle();
    EXPECT_TRUE(unit->Booted(c.card).boots) << unit->Booted(c.card).reason;
    const uint8_t boots = c.card ? unit->CardRunningBank() : unit->RunningBank();
    if (c.updated) {
        EXPECT_EQ(boots, 1 - running);
        EXPECT_EQ(unit->RunningRevision(c.card), c.card ? 15 : 31);
    } else {
        EXPECT_EQ(boots, running);
        EXPECT_TRUE(unit->Flash(c.card, running) == (c.card ? cardRunning : unitBanks[running]))
            << "the running bank was written";
    }
    if (c.card) {
        EXPECT_TRUE(unit->Flash(false, 0) == unitBanks[0] && unit->Flash(false, 1) == unitBanks[1])
            << "a card's update went into the unit";
        EXPECT_EQ(unit->RunningBank(), 0);
    }

    // A clean retry goes through.
    remote = OpenRemote();
    ASSERT_TRUE(Program(*remote, image, c.card, &why)) << "retry: " << why;
    remote.reset();
    PowerCycle();
    EXPECT_EQ(unit->RunningRevision(c.card), c.card ? 15 : 31);
}

INSTANTIATE_TEST_SUITE_P(
    Remote, PowerDipTest,
    ::testing::Values(
        // Back within the wait for the first answers, the unit has its running
        // bank selected: the erase must not go there. Nothing was written yet,
        // so the update goes through; unless the ports went too, and the link
        // with them: then it has failed, and is not taken up again.
        DipCase{"AfterBankChoiceInstantRestart", Strike::AfterBankChoice, 0, 0, false, false, true},
        DipCase{"AfterBankChoiceOff100ms", Strike::AfterBankChoice, 0, 100'000, false, false, true},
        DipCase{"AfterBankChoiceOff100msPortsGoToo", Strike::AfterBankChoice, 0, 100'000, true, false, false},
        DipCase{"CardAfterBankChoiceOff100ms", Strike::AfterBankChoice, 0, 100'000, false, true, true},
        // The erase is lost with the power: its report never comes.
        DipCase{"MidEraseInstantRestart", Strike::MidErase, 0, 0, false, false, false},
        DipCase{"MidEraseOff20ms", Strike::MidErase, 0, 20'000, false, false, false},
        DipCase{"MidEraseOff3s", Strike::MidErase, 0, 3'000'000, false, false, false},
        DipCase{"MidEraseOff300msPortsGoToo", Strike::MidErase, 0, 300'000, true, false, false},
        // The packet being programmed is lost: its report never comes.
        DipCase{"MidPacketInstantRestart", Strike::MidPacket, 700, 0, false, false, false},
        DipCase{"MidPacketOff20ms", Strike::MidPacket, 700, 20'000, false, false, false},
        DipCase{"MidPacketOff1500ms", Strike::MidPacket, 700, 1'500'000, false, false, false},
        DipCase{"MidPacketOff300msPortsGoToo", Strike::MidPacket, 700, 300'000, true, false, false},
        // Restarted between two packets the unit has its running bank selected and
        // takes the next packet as its first: it must land in the idle bank, out
        // of place, where the read-back shows it.
        DipCase{"BeforePacketInstantRestart", Strike::BeforePacket, 700, 0, false, false, false},
        DipCase{"BeforeLastPacketInstantRestart", Strike::BeforePacket, 1659, 0, false, false, false},
        DipCase{"BeforePacketOff20ms", Strike::BeforePacket, 700, 20'000, false, false, false},
        DipCase{"BeforePacketOff300msPortsGoToo", Strike::BeforePacket, 700, 300'000, true, false, false},
        // Before the first packet nothing is out of place yet: the update goes through.
        DipCase{"BeforeFirstPacketInstantRestart", Strike::BeforePacket, 0, 0, false, false, true},
        // A read-back after a restart reads from the start of the bank.
        DipCase{"BeforeReadBackInstantRestart", Strike::BeforeReadBack, 900, 0, false, false, false},
        DipCase{"BeforeReadBackOff20ms", Strike::BeforeReadBack, 900, 20'000, false, false, false},
        DipCase{"BeforeReadBackOff1500ms", Strike::BeforeReadBack, 900, 1'500'000, false, false, false},
        DipCase{"BeforeReadBackOff1500msPortsGoToo", Strike::BeforeReadBack, 900, 1'500'000, true, false, false},
        DipCase{"BeforeFirstReadBackInstantRestart", Strike::BeforeReadBack, 0, 0, false, false, true},
        // The completion marks the bank that was written, not the one selected at power on.
        DipCase{"BeforeCompletionInstantRestart", Strike::BeforeCompletion, 0, 0, false, false, true},
        // The card's update: at power on the unit has the card deselected.
        DipCase{"CardBeforePacketInstantRestart", Strike::BeforePacket, 700, 0, false, true, false},
        DipCase{"CardMidPacketOff20ms", Strike::MidPacket, 700, 20'000, false, true, false},
        DipCase{"CardBeforeFirstPacketInstantRestart", Strike::BeforePacket, 0, 0, false, true, true},
        DipCase{"CardBeforeCompletionInstantRestart", Strike::BeforeCompletion, 0, 0, false, true, true}),
    [](const ::testing::TestParamInfo<DipCase>& info) { return std::string(info.param.name); });

// A status that was not read is no status: after the link failed mid-update
// the answer is a failure, the byte is left alone, nothing more goes out and
// the link is not opened again until the update is cancelled.
TEST_F(RemoteTest, AStatusThatWasNotReadIsAFailureAndALostUpdateSendsNothingMore) {
    Attach({});
    auto remote = OpenRemote();
    const Bytes image = MakeImage("OVF031B.BIN", 31, 9);
    remote->PrepareForProgramming();
    ASSERT_EQ(remote->SelectXSlotFirmware(0), 0u);
    ASSERT_EQ(remote->SelectAlternateBank(), 0u);
    ASSERT_EQ(remote->WaitForResponse(4), 0u);
    ASSERT_EQ(remote->EraseAlternateBank(), 0u);
    ASSERT_EQ(WaitStatus(*remote, 12000, false) & 0x3F, 0);
    ASSERT_EQ(remote->WriteFirmwarePacket(image.data(), 128), 0u);
    plat::Sleep(10);  // the unit's report is in an input buffer
    vm.Unplug(in);    // and the port is gone before it is read
    uint8_t status = 0xA5;
    EXPECT_EQ(remote->GetProgrammingStatus(&status), 1u);
    EXPECT_EQ(status, 0xA5) << "a status not read is not reported";
    uint8_t disconnected = 0;
    remote->IsDisconnected(&disconnected);
    EXPECT_EQ(disconnected, 1);

    vm.Plug(in);
    const size_t sent = vm.SentBlocks(out).size();
    const uint32_t opens = vm.CallCount(sim::VirtualMidi::Call::OutOpen, out);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(remote->GetProgrammingStatus(&status), 1u);
        plat::Sleep(20);
    }
    EXPECT_EQ(status, 0xA5);
    EXPECT_EQ(remote->WriteFirmwarePacket(image.data() + 128, 128), 1u);
    EXPECT_EQ(remote->RequestVerifyPacket(), 1u);
    uint8_t back[128];
    EXPECT_EQ(remote->ReadVerifyPacket(back, 128), 1u);
    EXPECT_EQ(remote->SetProgrammingComplete(), 1u);
    EXPECT_EQ(vm.SentBlocks(out).size(), sent) << "something went to the unit after the loss";
    EXPECT_EQ(vm.CallCount(sim::VirtualMidi::Call::OutOpen, out), opens);
    EXPECT_NE(Log().find("COrvexRemote::Poll: Unit lost while programming!"), std::string::npos);

    // Once the update is given up, the unit is found again as usual.
    remote->CancelProgramming();
    for (int i = 0; i < 100 && disconnected; ++i) {
        remote->Poll();
        plat::Sleep(20);
        remote->IsDisconnected(&disconnected);
    }
    EXPECT_EQ(disconnected, 0);
    EXPECT_EQ(remote->GetProgrammingStatus(&status), 0u);
    EXPECT_EQ(status & orvex::kProgRunningBank, 0);
    EXPECT_EQ(unit->RunningBank(), 0);
}

// Nothing acknowledges the completion mark. One lost on the cable is made
// good by the second, sent once the unit has answered; a unit not heard after
// the mark is not reported updated, whichever image it will boot. For both
// running banks.
TEST_F(RemoteTest, TheMarkIsMadeGoodOnceTheUnitAnswersAndNotReportedDoneUnheard) {
    struct Case {
        const char* name;
        uint32_t from, count;  // bytes dropped on the way to the unit, from the first mark on
        bool updated, bootsNew;
    };
    const Case cases[] = {
        {"the mark lost", 0, 8, true, true},
        {"nothing after the mark arrives", 8, 1'000'000, false, true},
        {"the mark and all after it lost", 0, 1'000'000, false, false},
    };
    const Bytes image = MakeImage("OVF031B.BIN", 31, 4);
    for (uint8_t runningBank : {0, 1}) {
        sim::OrvexUnit::Config config;
        config.runningBank = runningBank;
        // Where the first mark lies in what the completion sends: a clean run.
        uint32_t markAt = 0;
        {
            Attach(config);
            auto remote = OpenRemote();
            size_t first = 0;
            std::string why;
            ASSERT_TRUE(Program(*remote, image, false, &why, [&](Step step, uint32_t) {
                if (step == Step::Complete) first = vm.SentBlocks(out).size();
            })) << why;
            const auto& blocks = vm.SentBlocks(out);
            for (size_t i = first; i < blocks.size(); ++i) {
                const orvex::HostMessage m = orvex::ParseHostMessage(blocks[i].data(), uint32_t(blocks[i].size()));
                if (m.kind == orvex::HostMessage::kCommand &&
                    (m.command == orvex::kCmdCompleteBank1Active || m.command == orvex::kCmdCompleteBank2Active))
                    break;
                markAt += uint32_t(blocks[i].size());
            }
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", bank " + std::to_string(runningBank + 1) + " running");
            Attach(config);
            auto remote = OpenRemote();
            std::string why;
            const bool updated = Program(*remote, image, false, &why, [&](Step step, uint32_t) {
                if (step == Step::Complete) vm.DropBytes(out, markAt + c.from, c.count);
            });
            EXPECT_EQ(updated, c.updated) << why;
            remote.reset();
            vm.ClearFaults(out);
            PowerCycle();
            EXPECT_EQ(unit->RunningBank(), c.bootsNew ? 1 - runningBank : runningBank);
            EXPECT_EQ(unit->RunningRevision(false), c.bootsNew ? 31 : 28);
        }
    }
}

// The bank goes with each write and read-back, ahead of the arming command
// (command 6 or 7 between command 12 and the one it arms would disarm it).
TEST_F(RemoteTest, TheChosenBankGoesAheadOfEveryWriteReadBackAndCompletion) {
    for (uint8_t runningBank : {0, 1}) {
        SCOPED_TRACE(runningBank);
        sim::OrvexUnit::Config config;
        config.runningBank = runningBank;
        Attach(config);
        auto remote = OpenRemote();
        const Bytes image = MakeImage("OVF031B.BIN", 31, 4);
        const uint8_t bank = runningBank ? orvex::kCmdSelectBank1 : orvex::kCmdSelectBank2;
        remote->PrepareForProgramming();
        remote->SelectXSlotFirmware(0);
        remote->SelectAlternateBank();
        remote->WaitForResponse(4);
        size_t from = vm.SentBlocks(out).size();
        auto commands = [&] {
            std::vector<int> seen;
            const auto& blocks = vm.SentBlocks(out);
            for (size_t i = from; i < blocks.size(); ++i) {
                const orvex::HostMessage m = orvex::ParseHostMessage(blocks[i].data(), uint32_t(blocks[i].size()));
                seen.push_back(m.kind == orvex::HostMessage::kCommand ? m.command
                               : m.kind == orvex::HostMessage::kPacket ? 100 : -1);
            }
            from = blocks.size();
            return seen;
        };
        ASSERT_EQ(remote->EraseAlternateBank(), 0u);
        EXPECT_EQ(commands(), (std::vector<int>{bank, orvex::kCmdPrefix, orvex::kCmdErase}));
        ASSERT_EQ(WaitStatus(*remote, 12000, false) & 0x3F, 0);
        ASSERT_EQ(remote->WriteFirmwarePacket(image.data(), 128), 0u);
        EXPECT_EQ(commands(), (std::vector<int>{bank, orvex::kCmdPrefix, orvex::kCmdPacketFollows, 100}));
        ASSERT_EQ(WaitStatus(*remote, 1000, false) & 0x3F, 0);
        ASSERT_EQ(remote->RequestVerifyPacket(), 0u);
        EXPECT_EQ(commands(), (std::vector<int>{bank, orvex::kCmdVerifyPacket}));
        ASSERT_EQ(WaitStatus(*remote, 1000, true) & 0x3F, orvex::kProgPAKRDY);
        ASSERT_EQ(remote->SetProgrammingComplete(), 0u);
        // Marked, and once the unit has answered (status requests between),
        // marked again the same way.
        std::vector<int> done = commands();
        done.erase(std::remove(done.begin(), done.end(), -1), done.end());
        const int mark = runningBank ? orvex::kCmdCompleteBank2Active : orvex::kCmdCompleteBank1Active;
        EXPECT_EQ(done, (std::vector<int>{bank, mark, bank, mark}));
    }
}

}  // namespace
