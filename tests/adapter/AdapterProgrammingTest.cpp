// A whole firmware update through COrvexMixer against the emulated card and
// converter, driven as the updater drives it (prepare, target, bank, erase,
// packets with status waits, read-back, complete), with each injected fault;
// and the serial-number write.
#include "adapter/OrvexMixer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "sim/FirmwareImage.h"
#include "tests/support/AdapterFixture.h"

namespace {

using orvex::COrvexMixer;
using orvex::kStatusFailure;
using orvex::kStatusSuccess;
using Bytes = std::vector<uint8_t>;

// Rounding up gives 1,660 packets of 128 bytes, 212,480 bytes, so the last packet carries 88 zero
// bytes after the image's final 40.
constexpr uint32_t kImageSize = 212392;  // 1,660 packets, the last with 40 bytes of image

// An image whose header names the device it is for ("OVF031B.BIN": an Orvex 16).
Bytes MakeImage(uint32_t size, const char* name, uint8_t revision, uint32_t seed) {
    Bytes image(size);
    // A fixed seed gives the same bytes on every run, so a failing case can be repeated exactly;
    // each test passes its own seed.
    std::mt19937 rng(seed);
    for (auto& b : image) b = static_cast<uint8_t>(rng());
    // The header is stamped after the random fill, so the fill cannot overwrite the name and
    // revision.
    sim::StampImage(image, name, revision, 0);
    return image;
}

// The programming status wait: four fresh answers, then the status every 5 ms
// until done or an error (completion mode) or until PAKRDY or an error (verify
// mode); 0x20 when the limit passes.
uint8_t WaitForProgrammingStatus(COrvexMixer& mixer, uint32_t limitMs, bool verify) {
    // Completion and verify modes both begin by waiting for four answers; if that wait fails, the
    // caller gets kProgTIMEOUT before any status is read.
    if (mixer.WaitForResponse(4) != kStatusSuccess) return orvex::kProgTIMEOUT;
    const uint32_t start = plat::GetTickCount();
    for (;;) {
        // The limit is checked before each read. With a 1,000 ms limit and 5 ms sleeps, that
        // allows roughly 200 reads, fewer if each read takes time.
        if (plat::GetTickCount() - start > limitMs) return orvex::kProgTIMEOUT;
        uint8_t s = 0;
        mixer.GetProgrammingStatus(&s);
        // Only the low six bits are flags; the Tavi test masks its raw status word the same way.
        s &= 0x3F;
        // Verify mode stops on any of the three bits. Program then demands exactly kProgPAKRDY, so
        // a PAKRDY that comes with an error bit still counts as a failure.
        if (verify && (s & (orvex::kProgPGMERR | orvex::kProgTXERR | orvex::kProgPAKRDY)) != 0) return s;
        // In completion mode, 0 means done and an error bit means failed. Any other nonzero value
        // without an error bit means the converter is still busy, so polling goes on.
        if (!verify && ((s & (orvex::kProgPGMERR | orvex::kProgTXERR)) != 0 || s == 0)) return s;
        plat::Sleep(5);
    }
}

// The result of one Program run. On failure it names the failed step and the status flags it saw.
struct Outcome {
    bool ok = false;
    std::string step;  // where it failed
    uint8_t flags = 0;
    // The real-clock test uses these timestamps to split the total time into phases. A phase that
    // was not reached keeps 0.
    uint64_t prepared = 0, erased = 0, written = 0, verified = 0;  // clock at the end of each phase
};

// The sequence as the updater runs it; cancels after any failure past the start.
Outcome Program(COrvexMixer& mixer, const Bytes& image, bool xslot, bool skipBank = false) {
    Outcome o;
    // Every failure goes through this lambda, including a failed prepare. So each failed run sends
    // exactly one CancelProgramming, and CancelStopsTheUpdate counts on that.
    auto fail = [&](const char* step, uint8_t flags = 0) {
        o.step = step;
        o.flags = flags;
        mixer.CancelProgramming();
        return o;
    };
    if (mixer.PrepareForProgramming() != kStatusSuccess) return fail("prepare");
    o.prepared = plat::ClockMicros();
    // xslot selects 1, the card's firmware; otherwise 0, the converter's own.
    if (mixer.SelectXSlotFirmware(xslot ? 1 : 0) != kStatusSuccess) return fail("target");
    if (!skipBank && mixer.SelectAlternateBank() != kStatusSuccess) return fail("bank");
    if (mixer.WaitForResponse(4) != kStatusSuccess) return fail("first answers");
    // The erase request's answer is not checked; only the status wait below decides. That is why
    // the EraseRequestFails row fails later, at "compare".
    mixer.EraseAlternateBank();
    // The erase gets up to 12 s. Any nonzero result, kProgTIMEOUT included, fails the run with
    // those flags.
    uint8_t s = WaitForProgrammingStatus(mixer, 12000, false);
    if (s != 0) return fail("erase", s);
    o.erased = plat::ClockMicros();

    Bytes padded(image);
    // The copy is rounded up to whole packets and given 1,024 extra zero bytes. For 212,392 bytes
    // that is 212,480 + 1,024 = 213,504. The loops below read only the first packets × 128 of
    // them.
    padded.resize((image.size() + 127) / 128 * 128 + 1024, 0);
    // This is ceiling division: (212,392 + 127) / 128 = 1,660.
    const uint32_t packets = static_cast<uint32_t>((image.size() + 127) / 128);
    for (uint32_t k = 0; k < packets; ++k) {
        // The offset is computed in size_t. Every packet is 128 bytes, so the last one sends the
        // zero padding.
        if (mixer.WriteFirmwarePacket(&padded[size_t{k} * 128], 128) != kStatusSuccess) return fail("write");
        // Each packet has 1 s to be accepted before the next is sent. A refused packet stops the
        // run at "write wait" with the converter's flags.
        s = WaitForProgrammingStatus(mixer, 1000, false);
        if (s != 0) return fail("write wait", s);
    }
    o.written = plat::ClockMicros();
    // Read-back is a separate pass once every packet has been written. For each packet it
    // requests, waits for PAKRDY, reads 128 bytes and compares them with the padded copy, so the
    // padding is checked too.
    for (uint32_t k = 0; k < packets; ++k) {
        if (mixer.RequestVerifyPacket() != kStatusSuccess) return fail("verify request");
        s = WaitForProgrammingStatus(mixer, 1000, true);
        // A timeout also fails here, because 0x20 is not kProgPAKRDY.
        if (s != orvex::kProgPAKRDY) return fail("verify wait", s);
        uint8_t back[128] = {};
        if (mixer.ReadVerifyPacket(back, 128) != kStatusSuccess) return fail("verify read");
        if (std::memcmp(back, &padded[size_t{k} * 128], 128) != 0) return fail("compare");
    }
    o.verified = plat::ClockMicros();
    // Completion is sent only after all 1,660 read-backs have compared equal.
    if (mixer.SetProgrammingComplete() != kStatusSuccess) return fail("complete");
    o.ok = true;
    return o;
}

// Each test drives one emulated card with one converter, selected as connection 0.
class ProgrammingTest : public AdapterFixture {
protected:
    std::unique_ptr<COrvexMixer> mixer;
    sim::OrvexUnit* unit = nullptr;

    void Begin(sim::OrvexUnit::Config config = Converter(38), sim::AdapterCard::Config card = Card()) {
        Start({{card, config}});
        unit = &UnitAt(0);
        mixer = OpenMixer();
        // An ASSERT inside this helper returns only from Begin, not from the test that called it.
        ASSERT_EQ(mixer->SelectConnection(0), kStatusSuccess);
    }
    void TearDown() override {
        // The mixer is released before the fixture's own teardown, so it is gone before whatever
        // the fixture tears down.
        mixer.reset();
        AdapterFixture::TearDown();
    }
    // After a power cycle the unit is selected afresh, as a new run of the updater would.
    uint8_t RevisionAfterPowerCycle(bool card) {
        // The power cycle is stamped with the virtual clock. The 10 ms advance gives the restarted
        // unit time before it is opened again.
        unit->PowerCycle(plat::ClockMicros());
        plat::AdvanceVirtualClock(10'000);
        mixer = OpenMixer();
        EXPECT_EQ(mixer->SelectConnection(0), kStatusSuccess);
        uint8_t r = 0;
        // The return value is ignored. If the read fails, r stays 0, which no expected revision
        // equals.
        if (card)
            mixer->GetXSlotFirmwareRevision(&r, nullptr);
        else
            mixer->GetFirmwareRevision(&r);
        return r;
    }
};

TEST_F(ProgrammingTest, AFullImageGoesIntoTheIdleBankAndBootsAfterAPowerCycle) {
    Begin();
    const Bytes image = MakeImage(kImageSize, "OVF031B.BIN", 31, 1);
    // The running bank is copied before programming, so it can be compared afterwards.
    const Bytes running = unit->Flash(false, 0);
    // Write-packet requests are counted from here, so only Program's packets are measured.
    // Read-backs start at zero, so their total is checked directly.
    const uint32_t packetsBefore = CardAt(0).RequestCount(adapter::kIoctlWritePacket);
    const Outcome o = Program(*mixer, image, false);
    ASSERT_TRUE(o.ok) << o.step << " flags " << int(o.flags);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(CardAt(0).RequestCount(adapter::kIoctlWritePacket) - packetsBefore, 1660u);
    EXPECT_EQ(CardAt(0).RequestCount(adapter::kIoctlReadVerifyPacket), 1660u);

    // With bank 0 running, bank 1 is the idle bank that receives the image.
    const std::vector<uint8_t>& written = unit->Flash(false, 1);
    ASSERT_GE(written.size(), 1660u * 128);
    EXPECT_EQ(std::memcmp(written.data(), image.data(), image.size()), 0);
    // This checks bytes 212,392 to 212,479: the 88 padding bytes of the last packet.
    for (size_t i = image.size(); i < 1660u * 128; ++i) ASSERT_EQ(written[i], 0) << "the last packet's padding";
    EXPECT_EQ(unit->Flash(false, 0), running) << "the running bank is untouched";
    EXPECT_EQ(unit->RunningBank(), 0) << "until the power goes";

    // Only the power cycle makes the unit boot the new bank and report revision 31.
    EXPECT_EQ(RevisionAfterPowerCycle(false), 31);
    EXPECT_EQ(unit->RunningBank(), 1);
}

TEST_F(ProgrammingTest, ASecondBankUnitIsProgrammedInTheFirst) {
    sim::OrvexUnit::Config config = Converter(39);
    // This unit runs bank 1, so its idle bank is 0.
    config.runningBank = 1;
    Begin(config, Card(adapter::kModelTarselXR, 0));
    // 20,000 bytes make 157 packets; the last one holds 32 bytes of image.
    const Bytes image = MakeImage(20000, "OV8033B.BIN", 33, 2);
    const Bytes running = unit->Flash(false, 1);
    const Outcome o = Program(*mixer, image, false);
    ASSERT_TRUE(o.ok) << o.step;
    EXPECT_EQ(unit->Flash(false, 1), running);
    EXPECT_EQ(RevisionAfterPowerCycle(false), 33);
    EXPECT_EQ(unit->RunningBank(), 0);
}

TEST_F(ProgrammingTest, TheXSlotCardIsProgrammedThroughTheSameRequests) {
    sim::OrvexUnit::Config config = Converter(38);
    config.card = {orvex::kXSlotDiZo, 6, 0, 1, (uint32_t{orvex::kXSlotDiZo} << 24) | (3u << 12) | 9u};
    Begin(config);
    // Both converter banks are copied, to show that an x-slot update leaves the converter's flash
    // alone.
    const Bytes converterBanks[2] = {unit->Flash(false, 0), unit->Flash(false, 1)};
    // 169,216 bytes is exactly 1,322 packets, so no padding is needed.
    const Bytes image = MakeImage(169216, "XCHD009A.BIN", 9, 3);
    const Outcome o = Program(*mixer, image, true);
    ASSERT_TRUE(o.ok) << o.step << " flags " << int(o.flags);
    // The card's image goes to its own flash (Flash(true, 1)), in bank 1.
    EXPECT_EQ(std::memcmp(unit->Flash(true, 1).data(), image.data(), image.size()), 0);
    EXPECT_EQ(unit->Flash(false, 0), converterBanks[0]);
    EXPECT_EQ(unit->Flash(false, 1), converterBanks[1]);
    EXPECT_EQ(RevisionAfterPowerCycle(true), 9);
    EXPECT_EQ(unit->RunningBank(), 0) << "the converter itself keeps its bank";
}

TEST_F(ProgrammingTest, ATaviGetsEachPacketsCrcFromTheCard) {
    // The adapter path does not list a Tavi, but its card programs one all the same.
    Start({{Card(), Converter(49)}});
    // Starting at 9 lets the test see OpenMixer write 0: the adapter path lists no unit for
    // converter 49.
    uint16_t count = 9;
    mixer = OpenMixer(&count);
    EXPECT_EQ(count, 0);
    sim::OrvexUnit& tavi = UnitAt(0);
    const adapter::DeviceApi& devices = sim::PelkDriver::Devices();
    // The device is opened straight through the emulated driver's API, so the requests reach the
    // card without going through COrvexMixer.
    const plat::FileHandle h = devices.CreateFile("\\\\.\\C2Mixer0", plat::kAccessRead | plat::kAccessWrite,
                                                  plat::FileShare::Read, plat::FileDisposition::OpenExisting, 0);
    ASSERT_NE(h, plat::kInvalidFile);
    auto request = [&](uint32_t code, const void* in = nullptr, uint32_t inSize = 0) {
        uint32_t n = 0;
        return devices.DeviceIoControl(h, code, in, inSize, nullptr, 0, &n);
    };
    // The 4-byte status word is read and its low six bits are kept, as in
    // WaitForProgrammingStatus.
    auto status = [&] {
        uint32_t v = 0, n = 0;
        devices.DeviceIoControl(h, adapter::kIoctlProgrammingStatus, nullptr, 0, &v, 4, &n);
        return static_cast<uint8_t>(v & 0x3F);
    };
    ASSERT_TRUE(request(adapter::kIoctlSelectAlternateBank));
    ASSERT_TRUE(request(adapter::kIoctlEraseAlternateBank));
    // Two seconds of virtual time pass the erase before the status is read, so it must read 0.
    plat::AdvanceVirtualClock(2'000'000);
    ASSERT_EQ(status(), 0);
    const Bytes image = MakeImage(1024, "TAVI012.BIN", 12, 4);
    // Eight packets of 128 bytes cover the 1,024-byte image exactly. Each gets 5 ms before its
    // status is checked.
    for (uint32_t k = 0; k < 8; ++k) {
        ASSERT_TRUE(request(adapter::kIoctlWritePacket, &image[k * 128], 128));
        plat::AdvanceVirtualClock(5'000);
        ASSERT_EQ(status(), 0) << "packet " << k << ": a Tavi refuses a packet without its CRC";
    }
    ASSERT_TRUE(request(adapter::kIoctlProgrammingComplete));
    devices.CloseHandle(h);
    tavi.PowerCycle(plat::ClockMicros());
    EXPECT_EQ(tavi.RunningBank(), 1);
    // The test reads the revision from the low six bits of register 10.
    EXPECT_EQ(tavi.Register(10) & 0x3F, 12);
}

// ---- faults: each fails where it should, with its words, and the running bank stays ----

struct FaultCase {
    const char* name;
    // Installs the row's fault on the card, the unit or the script before Program runs.
    std::function<void(sim::AdapterCard&, sim::OrvexUnit&, CounterScript&)> fault;
    bool ok;
    const char* step;
    uint8_t flags;
    // The message-box texts the run must show, in order.
    std::vector<std::string> boxes;
};

// Without this, GoogleTest would print each row's raw bytes instead of its name.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class ProgrammingFaults : public ProgrammingTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ProgrammingFaults, FailAndLeaveTheRunningBank) {
    const FaultCase& c = GetParam();
    Begin();
    // The script is enabled before the fault is installed, because some rows set its freeze
    // callback.
    UseScript();
    c.fault(CardAt(0), *unit, script);
    const Bytes running = unit->Flash(false, 0);
    const Outcome o = Program(*mixer, MakeImage(kImageSize, "OVF031B.BIN", 31, 5), false);
    EXPECT_EQ(o.ok, c.ok);
    EXPECT_EQ(o.step, c.step);
    EXPECT_EQ(o.flags, c.flags);
    EXPECT_EQ(BoxTexts(), c.boxes);
    EXPECT_EQ(unit->Flash(false, 0), running);
    EXPECT_EQ(unit->RunningBank(), 0);
    if (!c.ok) {
        // The script and the card's fault are cleared before the power cycle, so the revision read
        // after it is not disturbed.
        ActiveScript() = nullptr;
        CardAt(0).Fault() = {};
        // 28 is the revision the unit started with. Reading it again shows the failed update did
        // not take over.
        EXPECT_EQ(RevisionAfterPowerCycle(false), 28) << "the old firmware boots again";
        EXPECT_EQ(unit->RunningBank(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ProgrammingFaults,
    ::testing::Values(
        // A clock source that never reads internal is only a warning: the update goes through.
        FaultCase{"ClockNeverInternal", [](auto& card, auto&, auto&) { card.Fault().clockStuck = true; }, true, "", 0,
                  {"TIMEOUT: Unable to set Orvex Clock Source to Internal!",
                   "Unable to set Orvex Clock Source to Internal!"}},
        FaultCase{"RateNeverReaches192k", [](auto& card, auto&, auto&) { card.Fault().rateCeilingHz = 96000; }, false,
                  "prepare", 0, {"TIMEOUT: Unable to set Orvex Samplerate!"}},
        FaultCase{"LockNeverComes", [](auto& card, auto&, auto&) { card.Fault().neverLocks = true; }, false, "prepare",
                  0, {"PrepareForProgramming WaitForLock1 Failed!"}},
        FaultCase{"TargetRequestFails",
                  [](auto& card, auto&, auto&) {
                      card.Fault().failCode = adapter::kIoctlSelectXSlotFirmware;
                  },
                  true, "", 0, {}},  // the converter itself is always a target
        FaultCase{"BankRequestFails",
                  [](auto& card, auto&, auto&) { card.Fault().failCode = adapter::kIoctlSelectAlternateBank; }, false,
                  "bank", 0, {"Unable to retrieve erase the Orvex firmware!"}},
        // The erase request's answer is not looked at; the packets go over the idle bank's old
        // image, and the read-back shows it.
        FaultCase{"EraseRequestFails",
                  [](auto& card, auto&, auto&) { card.Fault().failCode = adapter::kIoctlEraseAlternateBank; }, false,
                  "compare", 0, {"Unable to retrieve erase the Orvex firmware!"}},
        FaultCase{"PacketRequestFails",
                  [](auto& card, auto&, auto&) {
                      card.Fault().failCode = adapter::kIoctlWritePacket;
                      // failSkip lets earlier requests of this code through, so the failure comes
                      // part-way through the image rather than on its first packet.
                      card.Fault().failSkip = 700;
                  },
                  false, "write", 0, {}},
        FaultCase{"ConverterRefusesAPacket", [](auto&, auto& unit, auto&) { unit.FailPacket(900); }, false,
                  "write wait", orvex::kProgPGMERR, {}},
        FaultCase{"ConverterFallsSilentMidWay",
                  [](auto& card, auto&, auto& s) {
                      // Once more than 300 packets have been written, freeze answers true for
                      // good. The converter falls silent, and the next 1 s wait ends in
                      // kProgTIMEOUT.
                      s.freeze = [&card] { return card.RequestCount(adapter::kIoctlWritePacket) > 300; };
                  },
                  false, "write wait", orvex::kProgTIMEOUT, {}},
        // Off for a second while packet 300 is written: the restarted converter has its running
        // bank selected and the card reads it idle. The rest of the image must not go into
        // that bank: it lands in the idle one, out of place, and the read-back shows it.
        FaultCase{"ConverterLosesPowerForASecondMidWay",
                  [](auto& card, auto& unit, auto& s) {
                      // struck is the lambda's own mutable copy, so the power cut happens only
                      // once. Returning false means the script never freezes.
                      s.freeze = [&card, &unit, struck = false]() mutable {
                          if (!struck && card.RequestCount(adapter::kIoctlWritePacket) > 300) {
                              // The unit stays off for 1,000,000 µs, one second, before it
                              // restarts.
                              unit.PowerCycle(plat::ClockMicros(), 1'000'000);
                              struck = true;
                          }
                          return false;
                      };
                  },
                  false, "compare", 0, {}},
        FaultCase{"VerifyRequestFails",
                  [](auto& card, auto&, auto&) {
                      card.Fault().failCode = adapter::kIoctlRequestVerifyPacket;
                      // The first verify requests pass, so the failure comes after the write pass
                      // is complete.
                      card.Fault().failSkip = 10;
                  },
                  false, "verify request", 0, {}},
        FaultCase{"ReadBackRequestFails",
                  [](auto& card, auto&, auto&) {
                      card.Fault().failCode = adapter::kIoctlReadVerifyPacket;
                      // Skipping 1,659 requests makes the last of the 1,660 read-backs the one
                      // that fails.
                      card.Fault().failSkip = 1659;
                  },
                  false, "verify read", 0, {}},
        // The card reads registers 128-255 with every status poll, so a lost answer costs nothing.
        FaultCase{"ReadBackAnswerLostOnTheCable", [](auto&, auto& unit, auto&) { unit.DropReadBackAnswer(500); },
                  true, "", 0, {}},
        FaultCase{"ReadBackCorrupted", [](auto&, auto& unit, auto&) { unit.CorruptReadBack(1234); }, false, "compare",
                  0, {}},
        FaultCase{"CompleteRequestFails",
                  [](auto& card, auto&, auto&) { card.Fault().failCode = adapter::kIoctlProgrammingComplete; }, false,
                  "complete", 0, {}}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST_F(ProgrammingTest, CancelStopsTheUpdateAndTheIdleBankNeverBoots) {
    Begin();
    // Refusing packet 3 fails the run early, so Program sends its cancel with the idle bank only
    // partly written.
    unit->FailPacket(3);
    const Outcome o = Program(*mixer, MakeImage(4096, "OVF031B.BIN", 31, 6), false);
    ASSERT_FALSE(o.ok);
    EXPECT_EQ(CardAt(0).RequestCount(adapter::kIoctlCancelProgramming), 1u);
    EXPECT_FALSE(unit->JudgeBank(false, 1).boots);
    EXPECT_FALSE(unit->Busy());
}

// ---- serial numbers ----

TEST_F(ProgrammingTest, ASerialNumberIsWrittenConfirmedAndStored) {
    sim::OrvexUnit::Config config = Converter(38);
    // 0 stands for a blank serial number.
    config.serial = 0;  // blank
    Begin(config);
    ASSERT_EQ(mixer->PrepareForProgramming(), kStatusSuccess);
    const uint32_t serial = (38u << 24) | (5u << 20) | (1u << 18) | (14u << 12) | 77u;  // year 21, week 14, number 77
    ASSERT_EQ(mixer->WriteSerialNumber(serial), kStatusSuccess);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(CardAt(0).RequestCount(adapter::kIoctlWriteSerialNumber), 1u);
    // 100 ms of virtual time lets the converter store the number before its power is cut.
    plat::AdvanceVirtualClock(100'000);  // the converter stores it
    unit->PowerCycle(plat::ClockMicros());
    plat::AdvanceVirtualClock(10'000);
    mixer = OpenMixer();
    ASSERT_EQ(mixer->SelectConnection(0), kStatusSuccess);
    uint32_t back = 0;
    mixer->GetSerialNumber(&back);
    EXPECT_EQ(back, serial) << "it survived the power cycle";
}

TEST_F(ProgrammingTest, SerialNumberFailures) {
    Begin();
    UseScript();
    ASSERT_EQ(mixer->PrepareForProgramming(), kStatusSuccess);
    // The top byte 38 matches this converter's ID, so the number is one it accepts.
    const uint32_t mine = (38u << 24) | (3u << 20) | (9u << 12) | 5u;

    // A serial number of another model never reads back: the converter's own ID stands in bits 31-24.
    EXPECT_EQ(mixer->WriteSerialNumber((39u << 24) | (3u << 20) | (9u << 12) | 5u), kStatusFailure);
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{"COrvexMixer::WriteSerialNumber Timeout!"});
    EXPECT_EQ(CardAt(0).RequestCount(adapter::kIoctlWriteSerialNumber), 0u);

    boxes.clear();
    // This fault makes the write request itself fail, rather than the read-back.
    CardAt(0).Fault().failCode = adapter::kIoctlWriteSerialNumber;
    EXPECT_EQ(mixer->WriteSerialNumber(mine), kStatusFailure);
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{"WriteSerialNumber Unable to write Serial Number!"});
    CardAt(0).Fault() = {};

    boxes.clear();
    // freeze returning true always means the converter never answers, so the wait inside
    // WriteSerialNumber fails.
    script.freeze = [] { return true; };
    EXPECT_EQ(mixer->WriteSerialNumber(mine), kStatusFailure);
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{"WriteSerialNumber WaitForResponse Failed!"});
    for (const Box& b : boxes) EXPECT_EQ(b.caption, "COrvexMixer");

    boxes.clear();
    // This mixer was never opened, so it has no device handle to wait on.
    COrvexMixer unprepared;
    EXPECT_EQ(unprepared.WriteSerialNumber(mine), kStatusFailure) << "no device handle: the wait fails";
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{"WriteSerialNumber WaitForResponse Failed!"});
}

// The written serial number is read back after each four answers, 64 times at most.
TEST_F(ProgrammingTest, TheSerialNumberIsReadBackSixtyFourTimesAtMost) {
    struct Case {
        const char* name;
        uint64_t delayMicros;  // until the converter takes the written number
        bool ok;
        uint32_t minReads, maxReads;
    };
    // The ranges are inclusive. Each case's reads count only the control reads made inside
    // WriteSerialNumber.
    const Case cases[] = {
        {"taken at once", 0, true, 1, 2},
        {"taken late, within the reads", 150'000, true, 10, 63},
        {"taken too late", 2'000'000, false, 64, 64},
        {"never taken", sim::OrvexUnit::kNever, false, 64, 64},
    };
    const uint32_t serial = (38u << 24) | (3u << 20) | (9u << 12) | 5u;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.clear();
        // Mixer, studio and units are torn down in that order, then rebuilt, so each case gets a
        // fresh converter with zeroed counters.
        mixer.reset();
        studio.reset();
        units.clear();
        Begin();
        ASSERT_EQ(mixer->PrepareForProgramming(), kStatusSuccess);
        // The delay is set after prepare, so it applies only to this serial write.
        unit->DelaySerialWrites(c.delayMicros);
        const uint32_t before = CardAt(0).ControlReads("Serial Number");
        EXPECT_EQ(mixer->WriteSerialNumber(serial), c.ok ? kStatusSuccess : kStatusFailure);
        const uint32_t reads = CardAt(0).ControlReads("Serial Number") - before;
        EXPECT_GE(reads, c.minReads);
        EXPECT_LE(reads, c.maxReads);
        // The write request is counted only when the read-back confirmed the number.
        EXPECT_EQ(CardAt(0).RequestCount(adapter::kIoctlWriteSerialNumber), c.ok ? 1u : 0u);
        EXPECT_EQ(BoxTexts(), c.ok ? std::vector<std::string>{}
                                   : std::vector<std::string>{"COrvexMixer::WriteSerialNumber Timeout!"});
    }
}

// ---- with the device times of real hardware, on the real clock ----

TEST(AdapterRealClock, PrepareAndAFullImageWithRealisticDeviceTimes) {
    // This test runs only when ORVEX_REAL_CLOCK is set, because it takes real seconds.
    if (!std::getenv("ORVEX_REAL_CLOCK")) GTEST_SKIP() << "set ORVEX_REAL_CLOCK=1 to measure on the real clock";
    // The real clock is used until the last line switches the virtual clock back on.
    plat::UseVirtualClock(false);
    TempDir dir;
    // The run works inside a temporary directory that it changes into.
    ChangeDir cd{dir.path};
    sim::OrvexUnit::Config config;
    config.deviceId = 38;
    config.bankRevision = {28, 28};
    // The emulated converter's own times: a 1.5 s erase, 2 ms a packet, status reports every 20 ms.
    sim::OrvexUnit unit(config);
    sim::AdapterCard::Config card;  // polls its converter every millisecond; input relocks in 250 ms
    sim::AdapterStudio studio({{card, &unit}});
    COrvexMixer mixer;
    ASSERT_EQ(mixer.Open(), kStatusSuccess);
    uint16_t count = 0;
    mixer.GetNumConnections(&count);
    ASSERT_EQ(count, 1);
    ASSERT_EQ(mixer.SelectConnection(0), kStatusSuccess);

    // Prepare is timed alone first. Program then prepares a second time as part of the full image.
    const uint64_t t0 = plat::ClockMicros();
    ASSERT_EQ(mixer.PrepareForProgramming(), kStatusSuccess);
    const uint64_t t1 = plat::ClockMicros();
    const Outcome o = Program(mixer, MakeImage(kImageSize, "OVF031B.BIN", 31, 7), false);
    const uint64_t t2 = plat::ClockMicros();
    ASSERT_TRUE(o.ok) << o.step;
    auto s = [](uint64_t from, uint64_t to) { return (to - from) / 1e6; };
    std::printf("PrepareForProgramming alone: %.3f s\n", s(t0, t1));
    std::printf("Full image: %.3f s = prepare %.3f + bank and erase %.3f + 1660 packets %.3f + verify %.3f + complete %.3f\n",
                s(t1, t2), s(t1, o.prepared), s(o.prepared, o.erased), s(o.erased, o.written), s(o.written, o.verified),
                s(o.verified, t2));
    // Three input relocks of 250 ms each set a floor of 0.75 s for prepare alone.
    EXPECT_GE(s(t0, t1), 0.75) << "three relocks of 250 ms";
    EXPECT_LT(s(t0, t1), 3.0);
    unit.PowerCycle(plat::ClockMicros());
    // After the power cycle, register 10 must report the new revision 31.
    EXPECT_EQ(unit.Register(10) & 0x3F, 31);
    plat::UseVirtualClock(true);
}

}  // namespace
