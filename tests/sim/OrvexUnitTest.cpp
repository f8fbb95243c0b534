// The emulated converter, driven with real protocol bytes and read back
// through the host's own decoder, on a virtual clock.
#include "sim/OrvexUnit.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "protocol/RemoteMessages.h"
#include "tests/support/BankImage.h"

namespace {

using sim::OrvexUnit;
using Bytes = std::vector<uint8_t>;

// The rig's clock counts microseconds, so every duration in these tests is a multiple of this; for
// example, 20 * kMs is 20000.
constexpr uint64_t kMs = 1000;

// One decoded status answer: the rig time at which Pump saw it, the first register it covers, and
// one byte per register from there on.
struct Response {
    uint64_t at;
    uint16_t first;
    Bytes values;
};

// One unit on a cable, the host's side of it and a virtual clock.
class Rig {
public:
    // The virtual clock starts at 0, and both the byte record and the answer log start empty.
    explicit Rig(const OrvexUnit::Config& config) : unit(config) {}

    // Hands all bytes to the unit in a single Receive call at the current time. Nothing is
    // collected here, so answers only show up in raw and log after the next Pump.
    void Send(const Bytes& bytes) { unit.Receive(bytes.data(), bytes.size(), now); }
    void Cmd(uint8_t command) { Send(orvex::EncodeCommand(command)); }
    // The long form is needed past register 511; Reg picks it on that boundary.
    void Write(uint16_t reg, uint8_t value, bool longForm = false) {
        Send(orvex::EncodeRegisterWrite(reg, value, longForm));
    }
    // The clock moves first and then Pump runs, so everything the unit has due up to the new time
    // is sent and logged under that time. WaitStatus relies on this, stepping one millisecond at a
    // time.
    void Step(uint64_t micros) {
        now += micros;
        Pump();
    }
    // Collects what the unit sent; every message must pass the host's decoder.
    void Pump() {
        // Only this call's bytes are decoded below, so no message is logged twice; raw keeps every
        // byte ever sent, for the byte-exact checks.
        Bytes out;
        unit.Transmit(now, out);
        raw.insert(raw.end(), out.begin(), out.end());
        // An adapter that turns each decoded register block into a Response stamped with the pump
        // time; counting calls are ignored.
        struct Sink : orvex::IResponseSink {
            std::vector<Response>* log = nullptr;
            uint64_t at = 0;
            void CountResponse() override {}
            void StoreRegisters(uint16_t first, uint32_t count, const uint8_t* values) override {
                log->push_back({at, first, Bytes(values, values + count)});
            }
        } sink;
        sink.log = &log;
        sink.at = now;
        // Each start byte moves the frame start, so stray bytes before it are skipped. Each end
        // byte decodes the frame from the last start up to and including itself.
        size_t start = 0;
        for (size_t i = 0; i < out.size(); ++i) {
            if (out[i] == orvex::kSysexStart) start = i;
            if (out[i] == orvex::kSysexEnd) {
                const size_t before = log.size();
                EXPECT_EQ(orvex::DecodeMessage(&out[start], static_cast<uint32_t>(i + 1 - start), &sink), 0);
                // Every complete frame has to add exactly one log entry, so any message from the
                // unit that is not a status response fails the test.
                EXPECT_EQ(log.size(), before + 1) << "not a status response";
            }
        }
    }
    // A status request and its answer, if one came.
    std::optional<Bytes> Read(uint16_t first, uint16_t last, bool longForm = false) {
        // Entries logged before this request are skipped, so an earlier answer for the same first
        // register cannot stand in for this one.
        const size_t seen = log.size();
        // The count sent is last minus first, so a single register goes out with count 0. A last
        // below first wraps the 16-bit count: 1500..1499 gives 65535.
        Send(orvex::EncodeStatusRequest(first, static_cast<uint16_t>(last - first), longForm));
        Pump();
        // Returns the first new answer that starts at the asked register. There is none when the
        // unit dropped the answer, was silent, was powered off, or did not boot.
        for (size_t i = seen; i < log.size(); ++i)
            if (log[i].first == first) return log[i].values;
        return std::nullopt;
    }
    uint8_t Reg(uint16_t reg) {
        const auto values = Read(reg, reg, reg > 511);  // the short form reaches 511
        EXPECT_TRUE(values.has_value());
        // When no answer came, the EXPECT has already failed; 0xEE lets the caller's own
        // comparison fail too, without dereferencing an empty optional.
        return values ? values->at(0) : 0xEE;
    }

    // The emulated unit, the virtual time in microseconds, every byte the unit sent, and the
    // decoded answers in order of arrival.
    OrvexUnit unit;
    uint64_t now = 0;
    Bytes raw;
    std::vector<Response> log;
};

// All times are in microseconds: erase 100 ms, one packet 2 ms, serial store 45 ms, and a
// register-9 report every 20 ms while busy. ReportsRegister9ByItselfWhileBusy checks exactly
// these. runningBank 0 shows as "bank 1" in the boot verdicts, which add one.
OrvexUnit::Config Orvex16() {
    OrvexUnit::Config c;
    c.deviceId = 38;
    c.pcbRevision = 2;
    c.bankRevision = {28, 27};
    c.runningBank = 0;
    c.serial = 0x2617232A;  // year 17, week 50, number 810
    c.eraseMicros = 100 * kMs;
    c.packetMicros = 2 * kMs;
    c.serialStoreMicros = 45 * kMs;
    c.reportIntervalMicros = 20 * kMs;
    return c;
}

// Takes the config by value and returns it with a card fitted; the boot tests treat a non-zero
// card id as a fitted card.
OrvexUnit::Config WithCard(OrvexUnit::Config c) {
    c.card = {24, 15, 3, 2, 0x18154123};  // DI-ZO
    return c;
}

// An image padded with zeros to whole packets, as the updater sends it; its
// header names the device it is for and carries its revisions.
Bytes MakeImage(uint32_t size, const char* name, uint8_t revision, uint8_t revision2) {
    Bytes image = TestImage(size, name, revision, revision2);
    // Rounds up to whole 128-byte packets. For example, 1300 bytes becomes (1300 + 127) / 128 = 11
    // packets, or 1408 bytes, and 212392 becomes 1660 packets, or 212480 bytes.
    image.resize((size + 127) / 128 * 128, 0);
    return image;
}

// The updater's status wait on the unit's own register-9 reports: completion
// mode ends on 0 or an error, verify mode on PAKRDY or an error; 0x20 on time-out.
uint8_t WaitStatus(Rig& r, uint8_t image9, uint64_t limit, bool verify, Bytes* readBack = nullptr) {
    // Only answers that arrive after the call count. image9 is the caller's starting guess for
    // register 9 until a report replaces it.
    size_t seen = r.log.size();
    // The limit is in microseconds, and each pass advances one millisecond, so a 1000 * kMs limit
    // allows up to 1001 steps.
    for (uint64_t waited = 0; waited <= limit; waited += kMs) {
        r.Step(kMs);
        for (; seen < r.log.size(); ++seen) {
            const Response& resp = r.log[seen];
            // In verify mode, a 128-register answer starting at register 128 is the read-back
            // packet. It is kept for the comparison, and its arrival sets bit 0x08 in the local
            // register-9 image.
            if (verify && resp.first == 128 && resp.values.size() == 128) {
                if (readBack) *readBack = resp.values;
                image9 |= 0x08;
            } else if (resp.first <= 9 && resp.first + resp.values.size() > 9) {
                image9 = resp.values[9 - resp.first];
            }
        }
        // Only the low six bits are judged. Bit 7 carries the running bank (the identity checks
        // read it there), so it must not end a wait.
        const uint8_t s = image9 & 0x3F;
        // Completion mode returns on 0x02, on 0x04 or on zero, so a report of 0x01 keeps waiting
        // and 0x00 returns 0 for success. That is why callers start it with 0x01. Verify mode
        // returns once any of 0x0E is set, so it can start from 0x00.
        if (verify ? (s & 0x0E) != 0 : ((s & 0x06) != 0 || s == 0)) return s;
    }
    // A time-out gives 0x20, which is non-zero and never 0x08, so every caller treats it as a
    // failure.
    return 0x20;
}

// Empty failedStep means success. Otherwise it names the stage, the packet index within that
// stage, and the status that ended it.
struct Outcome {
    std::string failedStep;  // empty on success
    uint32_t packet = 0;
    uint8_t flags = 0;
};

// Prefix, packet-follows, optionally the CRC into register 52, then the 128 bytes. The error cases
// show the variant-96 unit rejecting a CRC written before these two commands with 0x02.
void SendPacket(Rig& r, const uint8_t* data, bool crc) {
    r.Cmd(orvex::kCmdPrefix);
    r.Cmd(orvex::kCmdPacketFollows);
    if (crc) r.Write(52, orvex::PacketCrc8(data, 128));
    r.Send(orvex::EncodeFirmwarePacket(data, 128));
}

// The updater's programming sequence, message for message.
Outcome Program(Rig& r, const Bytes& image, bool card, bool crc, bool complete = true) {
    // Setting bit 0x10 of register 5 directs the update to the card; it has to come before
    // register 9 is read.
    if (card) r.Write(5, 0x10);
    const uint8_t r9 = r.Reg(9);
    // Register 9 bit 7 is the running bank. The other bank is selected, so a unit running bank 1
    // is written into bank 2, and the reverse.
    r.Cmd((r9 & 0x80) != 0 ? orvex::kCmdSelectBank1 : orvex::kCmdSelectBank2);
    r.Cmd(orvex::kCmdPrefix);
    r.Cmd(orvex::kCmdErase);
    // The erase may take up to 12 s. A report of 0x01 keeps the wait going until the unit reports
    // 0 or an error.
    if (uint8_t s = WaitStatus(r, 0x01, 12000 * kMs, false)) return {"erase", 0, s};
    // The packet count assumes an image padded to whole packets, as MakeImage makes it.
    const uint32_t packets = static_cast<uint32_t>(image.size() / 128);
    for (uint32_t k = 0; k < packets; ++k) {
        SendPacket(r, &image[128 * k], crc);
        if (uint8_t s = WaitStatus(r, 0x01, 1000 * kMs, false)) return {"write", k, s};
    }
    // Each verify command carries no packet number, and the k-th answer is compared with the k-th
    // packet. Success therefore needs the unit to return packets in the order they were written.
    for (uint32_t k = 0; k < packets; ++k) {
        Bytes back;
        r.Cmd(orvex::kCmdVerifyPacket);
        // Verification passes only when the status is exactly 0x08; an error flag or the 0x20
        // time-out ends it.
        if (uint8_t s = WaitStatus(r, 0x00, 1000 * kMs, true, &back); s != 0x08) return {"verify", k, s};
        if (!std::equal(back.begin(), back.end(), image.begin() + 128 * k)) return {"compare", k, 0};
    }
    // Completion names the newly written bank as active. Passing complete = false leaves a
    // verified bank that is never marked, which the power-loss test relies on.
    if (complete) r.Cmd((r9 & 0x80) != 0 ? orvex::kCmdCompleteBank2Active : orvex::kCmdCompleteBank1Active);
    return {};
}

// ---- identity, framing, registers ----

TEST(OrvexUnit, IdentityReadAnswersExactBytesWhateverTheSplit) {
    OrvexUnit::Config c = WithCard(Orvex16());
    c.bankRevision = {29, 31};
    c.runningBank = 1;
    // Register 7 is forced to 0 here, because the expected answer below has 0 in that position.
    c.modelBits = 0;  // register 7 stays 0 in the hand-packed answer below
    const Bytes expected = {0xF0, 0x00, 0x01, 0x6B, 0x70, 0x04, 0x2E, 0x13, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x00, 0x00, 0x20, 0x0B, 0x72, 0x39, 0x48, 0x22, 0x2A, 0x01,
                            0x46, 0x01, 0x70, 0x10, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF7};
    // A count of 23 from register 1 asks for registers 1 through 24.
    const Bytes req = orvex::EncodeStatusRequest(1, 23, false);
    ASSERT_EQ(req, (Bytes{0xF0, 0x00, 0x01, 0x6B, 0x68, 0x04, 0x2E, 0xF7}));

    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    Bytes withClock = req;
    // A single real-time byte placed inside the request must not change the answer.
    withClock.insert(withClock.begin() + 5, 0xF8);  // MIDI clock inside the message
    // The first five bytes of the request, without its end byte; the "restart" and "status byte
    // aborts" cases begin with it.
    const Bytes truncated(req.begin(), req.begin() + 5);
    struct Case {
        const char* name;
        Bytes stream;
        size_t chunk;  // bytes per Receive call
        int answers;
    } cases[] = {
        {"whole", req, 64, 1},
        {"byte by byte", req, 1, 1},
        {"garbage around", cat({{0x12, 0x7F, 0x90, 0x40}, req, {0x00, 0xF7, 0x33}}), 3, 1},
        {"real-time byte inside", withClock, 2, 1},
        {"restart after a cut-off message", cat({truncated, req}), 5, 1},
        {"status byte aborts", cat({truncated, {0x90}, {0x01, 0x6B, 0x68, 0x04, 0x2E, 0xF7}}), 64, 0},
        {"two in one call", cat({req, req}), 64, 2},
        {"endless noise then a request", cat({{0xF0}, Bytes(400, 0x11), req}), 50, 1},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Rig r(c);
        // Feeds the stream in chunks of tc.chunk bytes, with the last chunk shorter. For example,
        // 8 bytes in chunks of 3 go as 3, 3 and 2.
        for (size_t i = 0; i < tc.stream.size(); i += tc.chunk)
            r.unit.Receive(&tc.stream[i], std::min(tc.chunk, tc.stream.size() - i), r.now);
        // A single Pump after all the input, so every answer is collected at time 0 and compared
        // byte for byte, one copy per expected answer.
        r.Pump();
        Bytes want;
        for (int i = 0; i < tc.answers; ++i) want.insert(want.end(), expected.begin(), expected.end());
        EXPECT_EQ(r.raw, want);
    }
}

TEST(OrvexUnit, WritesAndRangesIncludingTheLongForm) {
    // Each case writes one value. Registers 1, 9 and 10 keep the unit's own values: 38 for the
    // device id, 0 for status, and 28 | 3 << 6 = 220 from the bank revisions {28, 27}.
    Rig r(Orvex16());
    struct Write {
        uint16_t reg;
        uint8_t value;
        bool longForm;
        uint8_t expect;  // what the register reads afterwards
    } writes[] = {
        {3, 0x25, false, 0x25},     {300, 0x44, false, 0x44},   {1024, 0x18, true, 0x18},
        {1500, 0x7E, true, 0x7E},   {2047, 0xA5, true, 0xA5},   {1, 0x55, false, 38},
        {9, 0x80, false, 0x00},     {10, 0x00, false, 28 | (27 & 3) << 6},
    };
    for (const Write& w : writes) r.Write(w.reg, w.value, w.longForm);
    // Register 2048 is one past the map. The block read below shows that this write landed nowhere
    // inside the map either.
    r.Write(2048, 0x99, true);  // past the map: ignored
    for (const Write& w : writes) EXPECT_EQ(r.Reg(w.reg), w.expect) << "register " << w.reg;

    const size_t before = r.raw.size();
    const auto block = r.Read(1024, 2047, true);
    ASSERT_TRUE(block.has_value());
    // (8 * 1024 + 6) / 7 rounds the 8192 data bits up to 1171 seven-bit bytes; 10 + 1171 + 1 =
    // 1182.
    EXPECT_EQ(r.raw.size() - before, 10u + (8 * 1024 + 6) / 7 + 1);  // 1182
    EXPECT_EQ(r.raw[before + 4], 0x77);
    ASSERT_EQ(block->size(), 1024u);
    for (size_t i = 0; i < block->size(); ++i) {
        // Offsets within the block: 0 is register 1024, 476 is register 1500 (1500 - 1024), and
        // 1023 is register 2047. Every other register must still read 0.
        const uint8_t want = i == 0 ? 0x18 : i == 476 ? 0x7E : i == 1023 ? 0xA5 : 0;
        ASSERT_EQ((*block)[i], want) << "register " << 1024 + i;
    }

    struct Range {
        uint16_t first, last;
        bool longForm;
        bool answered;
    } ranges[] = {
        {2047, 2047, true, true},  {0, 255, false, true},     {256, 511, false, true},
        {230, 240, true, true},    {230, 240, false, true},   {2000, 2100, true, false},
        {0, 4095, true, false},
        {1500, 1499, true, false},  // count wraps to 65535
    };
    for (const Range& g : ranges) {
        const auto got = r.Read(g.first, g.last, g.longForm);
        EXPECT_EQ(got.has_value(), g.answered) << g.first << "-" << g.last;
        if (got) {
            // An answered range returns exactly last - first + 1 registers; for example, 230..240
            // returns 11.
            EXPECT_EQ(got->size(), size_t{g.last} - g.first + 1u);
        }
    }
}

// ---- programming ----

TEST(OrvexUnit, ProgrammingSequences) {
    struct Case {
        const char* name;
        OrvexUnit::Config config;
        const char* image;
        uint32_t imageSize;
        bool card, crc;
        std::function<void(OrvexUnit&)> fault;
        const char* failedStep;
        uint32_t failedPacket;
        uint8_t flags;
        // after the power cycle
        uint8_t running, revision, alternate, card17, card20;
    };
    // Tavi is the same config with device 49. Orvex(n) has device 39 and variant 96; both of these
    // cases send the CRC with each packet.
    OrvexUnit::Config tavi = Orvex16();
    tavi.deviceId = 49;
    OrvexUnit::Config orvexN = Orvex16();
    orvexN.deviceId = 39;
    orvexN.variant = 96;
    const Case cases[] = {
        {"Orvex 16, full image", Orvex16(), "OVF031B.BIN", 212392, false, false, nullptr, "", 0, 0, 1, 31, 28, 0, 0},
        {"Tavi with CRC", tavi, "TAVI031.BIN", 1300, false, true, nullptr, "", 0, 0, 1, 31, 28, 0, 0},
        {"Orvex(n) with CRC, an Orvex 8 image", orvexN, "OV8031B.BIN", 1300, false, true, nullptr, "", 0, 0, 1, 31, 28,
         0, 0},
        {"XSlot card", WithCard(Orvex16()), "XCHD031B.BIN", 3000, true, false, nullptr, "", 0, 0, 0, 28, 27, 31, 9},
        {"PGMERR on packet 5", Orvex16(), "OVF031B.BIN", 2000, false, false, [](OrvexUnit& u) { u.FailPacket(5); },
         "write", 5, 0x02, 0, 28, 0, 0, 0},
        // Every packet was written: the other bank holds a whole image, though not marked to boot.
        {"corrupt read-back of packet 7", Orvex16(), "OVF031B.BIN", 2000, false, false,
         [](OrvexUnit& u) { u.CorruptReadBack(7); }, "compare", 7, 0, 0, 28, 31, 0, 0},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Rig r(tc.config);
        // The fault is armed before programming, so it strikes during the run. FaultsStruck must
        // then report exactly one.
        if (tc.fault) tc.fault(r.unit);
        // Every image carries revision 31 and second revision 9. The expectations after the power
        // cycle are read against those values.
        const Bytes image = MakeImage(tc.imageSize, tc.image, 31, 9);
        const Outcome out = Program(r, image, tc.card, tc.crc);
        EXPECT_EQ(out.failedStep, tc.failedStep);
        EXPECT_EQ(out.packet, tc.failedPacket);
        EXPECT_EQ(out.flags, tc.flags);
        EXPECT_EQ(r.unit.FaultsStruck(), tc.fault ? 1u : 0u);
        if (!out.failedStep.empty()) {
            // After a failed step, cancel must clear the low four status bits.
            r.Cmd(orvex::kCmdCancel);
            EXPECT_EQ(r.Reg(9) & 0x0F, 0);
        } else {
            // The card's second bank, or the unit bank that was not running. With runningBank 0,
            // that is index 1.
            const Bytes& flash = r.unit.Flash(tc.card, tc.card ? 1 : 1 - tc.config.runningBank);
            EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
            // The byte just past the image has to read 0xFF, as erased flash. This shows the unit
            // wrote no more than the packets it was sent.
            EXPECT_EQ(flash[image.size()], 0xFF);  // nothing past the last packet
        }
        r.unit.PowerCycle(r.now);
        EXPECT_TRUE(r.unit.Booted(false).boots) << r.unit.Booted(false).reason;
        const auto id = r.Read(1, 24);
        ASSERT_TRUE(id.has_value());
        // Since the read starts at register 1, index i is register i + 1. Index 8 is register 9,
        // whose top bit is the running bank.
        EXPECT_EQ((*id)[8] >> 7, tc.running);
        EXPECT_EQ((*id)[9] & 0x3F, tc.revision);
        // The other bank's revision is split across registers: its two low bits are the top of
        // register 10, and its higher bits are the low bits of register 11. Revision 28 (0b011100)
        // gives top bits 0b00 and register 11 bits 0b0111.
        EXPECT_EQ((((*id)[10] << 2) | ((*id)[9] >> 6)) & 0x3F, tc.alternate);
        // Index 16 is register 17 and index 19 is register 20, so a case expecting 31 and 9 sees
        // the card's newly written revisions.
        EXPECT_EQ((*id)[16], tc.card17);
        EXPECT_EQ((*id)[19], tc.card20);
    }
}

// Errors of the unit's own: it reports them and leaves its banks alone.
TEST(OrvexUnit, ErrorsAndIgnoredCommands) {
    // Five packets of data, though these cases use at most the first.
    const Bytes data = MakeImage(128 * 5, "OVF031B.BIN", 31, 0);
    auto erase = [](Rig& r) {
        r.Cmd(orvex::kCmdSelectBank2);
        r.Cmd(orvex::kCmdPrefix);
        r.Cmd(orvex::kCmdErase);
        // 200 ms covers the 100 ms erase with time to spare.
        r.Step(200 * kMs);
    };
    Bytes badCheck = orvex::EncodeCommand(orvex::kCmdPrefix);
    // Flips one bit of byte 6 of a valid prefix command, the byte the case name calls the check
    // byte.
    badCheck[6] ^= 0x02;
    struct Case {
        const char* name;
        OrvexUnit::Config config;
        std::function<void(Rig&)> run;
        std::optional<uint8_t> lastReport;  // register 9 reported last, none if the unit stayed quiet
    } cases[] = {
        {"erase without command 12", Orvex16(),
         [](Rig& r) { r.Cmd(orvex::kCmdSelectBank2); r.Cmd(orvex::kCmdErase); }, std::nullopt},
        {"command 12 used up by another command", Orvex16(),
         [](Rig& r) { r.Cmd(orvex::kCmdSelectBank2); r.Cmd(orvex::kCmdPrefix); r.Cmd(orvex::kCmdRefreshAll);
                      // The prefix is consumed by the refresh command, so the erase that follows
                      // no longer has one.
                      r.Cmd(orvex::kCmdErase); }, std::nullopt},
        {"command 12 with a bad check byte", Orvex16(),
         [&](Rig& r) { r.Cmd(orvex::kCmdSelectBank2); r.Send(badCheck); r.Cmd(orvex::kCmdErase); }, std::nullopt},
        {"serial store without command 12", Orvex16(), [](Rig& r) { r.Cmd(orvex::kCmdStoreSerial); }, std::nullopt},
        {"packet not announced", Orvex16(),
         [&](Rig& r) { r.Cmd(orvex::kCmdSelectBank2); r.Send(orvex::EncodeFirmwarePacket(data.data(), 128)); }, 0x04},
        {"card firmware selected, no card fitted", Orvex16(),
         [](Rig& r) { r.Write(5, 0x10); r.Cmd(orvex::kCmdSelectBank2); r.Cmd(orvex::kCmdPrefix);
                      r.Cmd(orvex::kCmdErase); }, 0x02},
        {"card firmware selected, no card to complete", Orvex16(),
         [](Rig& r) { r.Write(5, 0x10); r.Cmd(orvex::kCmdCompleteBank1Active); }, 0x02},
        {"Orvex(n) packet whose CRC came before command 4", [] { auto c = Orvex16(); c.variant = 96; return c; }(),
         [&](Rig& r) { erase(r); r.Write(52, orvex::PacketCrc8(data.data(), 128));
                       SendPacket(r, data.data(), false); }, 0x02},
        {"Tavi packet with a wrong CRC", [] { auto c = Orvex16(); c.deviceId = 49; return c; }(),
         [&](Rig& r) { erase(r); r.Cmd(orvex::kCmdPrefix); r.Cmd(orvex::kCmdPacketFollows);
                       r.Write(52, orvex::PacketCrc8(data.data(), 128) ^ 1);
                       r.Send(orvex::EncodeFirmwarePacket(data.data(), 128)); }, 0x02},
        {"packet past the end of flash", [] { auto c = Orvex16(); c.flashSize = 2048; return c; }(),
         [&](Rig& r) { r.Cmd(orvex::kCmdSelectBank2);
                       // A 2048-byte flash holds 16 packets, so the 17th must be refused with
                       // 0x02.
                       for (int k = 0; k < 17; ++k) { SendPacket(r, data.data(), false); r.Step(5 * kMs); } }, 0x02},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Rig r(tc.config);
        // A copy of bank index 0 taken before the case runs, so it can be compared afterwards.
        const Bytes running = r.unit.Flash(false, 0);
        tc.run(r);
        // The log size from before one final 5 ms step. A unit that ignored its commands must send
        // nothing during that step.
        const size_t quietFrom = r.log.size();
        r.Step(5 * kMs);
        std::optional<uint8_t> last;
        // Keeps the last single-register answer for register 9 from the whole run. Cases with
        // nullopt must never have produced one.
        for (const Response& resp : r.log)
            if (resp.first == 9 && resp.values.size() == 1) last = resp.values[0];
        EXPECT_EQ(last, tc.lastReport);
        if (!tc.lastReport) {
            EXPECT_EQ(r.log.size(), quietFrom);
            EXPECT_FALSE(r.unit.Busy());
            // Bank index 1 still holding a bootable image proves that no erase took place.
            EXPECT_TRUE(r.unit.JudgeBank(false, 1).boots) << "the ignored command must not have erased";
        }
        // In every case the running bank's bytes stay unchanged, and after the power cycle the
        // unit still runs bank index 0.
        EXPECT_EQ(r.unit.Flash(false, 0), running);
        r.unit.PowerCycle(r.now);
        EXPECT_EQ(r.unit.RunningBank(), 0);
        EXPECT_TRUE(r.unit.Booted(false).boots) << r.unit.Booted(false).reason;
    }
}

// The unit does what it is told, to any bank; its boot loader judges the
// result at the next power cycle, and a unit that does not boot answers nothing.
TEST(OrvexUnit, ObeysLikeHardwareAndItsBootLoaderJudges) {
    const Bytes image = MakeImage(1280, "OVF031B.BIN", 31, 0);
    // A select of 0 sends no select command, so the erase goes to whatever bank the unit has
    // selected.
    auto erase = [](Rig& r, uint8_t select) {
        if (select) r.Cmd(select);
        r.Cmd(orvex::kCmdPrefix);
        r.Cmd(orvex::kCmdErase);
        r.Step(200 * kMs);
    };
    // Each packet is followed by 5 ms, longer than the 2 ms it takes to program.
    auto write = [](Rig& r, const Bytes& bytes, uint32_t packets) {
        for (uint32_t k = 0; k < packets; ++k) {
            SendPacket(r, &bytes[128 * k], false);
            r.Step(5 * kMs);
        }
    };
    struct Case {
        const char* name;
        OrvexUnit::Config config;
        std::function<void(Rig&)> run;
        bool runningTouched;  // bank 1's bytes changed
        const char* unit;     // what it boots after the power cycle: "bank 2, 31", or why not
        const char* card;
    } cases[] = {
        {"erase of the running bank", Orvex16(), [&](Rig& r) { erase(r, orvex::kCmdSelectBank1); }, true,
         "bank 1 is erased", ""},
        {"erase with no bank selected after power on", Orvex16(), [&](Rig& r) { erase(r, 0); }, true,
         "bank 1 is erased", ""},
        // The power comes back with the running bank selected, whatever was chosen before.
        {"bank 2 chosen, a power dip, then an erase", Orvex16(),
         [&](Rig& r) { r.Cmd(orvex::kCmdSelectBank2); r.unit.PowerCycle(r.now, 1 * kMs); r.Step(2 * kMs); erase(r, 0); },
         true, "bank 1 is erased", ""},
        {"bank 2 erased, a power dip, then the image", Orvex16(),
         [&](Rig& r) {
             erase(r, orvex::kCmdSelectBank2);
             r.unit.PowerCycle(r.now, 1 * kMs);
             r.Step(2 * kMs);
             write(r, image, 10);
         },
         true, "bank 1 holds no firmware image (its header gives 0 bytes)", ""},
        // ... and the card deselected: what was meant for the card goes into the unit.
        {"the card chosen, a power dip, then an erase", WithCard(Orvex16()),
         [&](Rig& r) { r.Write(5, 0x10); r.unit.PowerCycle(r.now, 1 * kMs); r.Step(2 * kMs); erase(r, 0); }, true,
         "bank 1 is erased", ""},
        {"the running bank erased and half written", Orvex16(),
         [&](Rig& r) { erase(r, orvex::kCmdSelectBank1); write(r, image, 4); }, true,
         "bank 1 is half written (512 of 1280 bytes)", ""},
        {"the running bank erased and written whole", Orvex16(),
         [&](Rig& r) { erase(r, orvex::kCmdSelectBank1); write(r, image, 10); }, true, "bank 1, 31", ""},
        {"a packet into the running bank, not erased", Orvex16(),
         [&](Rig& r) { r.Cmd(orvex::kCmdSelectBank1); write(r, image, 1); }, true,
         "bank 1 holds a damaged image (OVF028B.BIN: its checksum does not match)", ""},
        {"bank changed after the erase", Orvex16(),
         [&](Rig& r) { erase(r, orvex::kCmdSelectBank2); r.Cmd(orvex::kCmdSelectBank1); write(r, image, 10); }, true,
         // The two headers' ANDed: the sizes 2048 and 1280 share no bit.
         "bank 1 holds no firmware image (its header gives 0 bytes)", ""},
        {"complete with nothing written", Orvex16(),
         [&](Rig& r) { erase(r, orvex::kCmdSelectBank2); r.Cmd(orvex::kCmdCompleteBank1Active); }, false,
         "bank 2 is erased", ""},
        {"complete after one packet", Orvex16(),
         [&](Rig& r) { erase(r, orvex::kCmdSelectBank2); write(r, image, 1); r.Cmd(orvex::kCmdCompleteBank2Active); },
         false, "bank 2 is half written (128 bytes, its header not among them)", ""},
        {"complete, then the same bank erased again", Orvex16(),
         [&](Rig& r) {
             erase(r, orvex::kCmdSelectBank2); write(r, image, 10); r.Cmd(orvex::kCmdCompleteBank1Active);
             erase(r, orvex::kCmdSelectBank2);
         },
         false, "bank 2 is erased", ""},
        {"complete names the running bank", Orvex16(),
         [&](Rig& r) {
             erase(r, orvex::kCmdSelectBank2); write(r, image, 10); r.Cmd(orvex::kCmdSelectBank1);
             r.Cmd(orvex::kCmdCompleteBank1Active);
         },
         false, "bank 1, 28", ""},
        {"an Orvex 8 image into an Orvex 16", Orvex16(),
         [&](Rig& r) {
             erase(r, orvex::kCmdSelectBank2); write(r, MakeImage(1280, "OV8031B.BIN", 31, 0), 10);
             r.Cmd(orvex::kCmdCompleteBank1Active);
         },
         false, "bank 2 holds an image for another device (OV8031B.BIN)", ""},
        {"an image with no header", Orvex16(),
         [&](Rig& r) {
             Bytes plain = image;
             std::fill(plain.begin() + 0xC0, plain.begin() + 0xC8, 0);
             erase(r, orvex::kCmdSelectBank2); write(r, plain, 10); r.Cmd(orvex::kCmdCompleteBank1Active);
         },
         false, "bank 2 holds no firmware image", ""},
        {"the card's half-written image completed", WithCard(Orvex16()),
         [&](Rig& r) {
             r.Write(5, 0x10); erase(r, 0); write(r, MakeImage(1280, "XCHD031B.BIN", 31, 9), 3);
             r.Cmd(orvex::kCmdCompleteBank1Active);
         },
         false, "bank 1, 28", "bank 2 is half written (384 of 1280 bytes)"},
        {"a unit image written into the card", WithCard(Orvex16()),
         [&](Rig& r) { r.Write(5, 0x10); erase(r, 0); write(r, image, 10); r.Cmd(orvex::kCmdCompleteBank2Active); },
         false, "bank 1, 28", "bank 2 holds an image for another device (OVF031B.BIN)"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Rig r(tc.config);
        const Bytes running = r.unit.Flash(false, 0);
        tc.run(r);
        // runningTouched means the bytes of bank index 0 differ from the copy taken before the
        // case ran.
        EXPECT_EQ(r.unit.Flash(false, 0) != running, tc.runningTouched);
        // Until the power goes it runs from memory and answers as before.
        EXPECT_EQ(r.Reg(10) & 0x3F, 28);
        // The power is cycled at a time 10 ms ahead, and the rig clock then moves to match it.
        r.unit.PowerCycle(r.now + 10 * kMs);
        r.now += 10 * kMs;
        const sim::BootVerdict& unit = r.unit.Booted(false);
        // Formats a verdict that boots as "bank N, revision", with N one-based. A unit that does
        // not boot gives its reason instead.
        const std::string got = unit.boots ? "bank " + std::to_string(unit.bank + 1) + ", " +
                                                 std::to_string(unit.revision)
                                           : unit.reason;
        EXPECT_EQ(got, tc.unit);
        const sim::BootVerdict& card = r.unit.Booted(true);
        // Card checks apply only when the config fits a card, that is, when its id is non-zero.
        if (tc.config.card.id != 0) {
            EXPECT_EQ(card.boots ? "" : card.reason, tc.card);
            // A card that does not boot is missing to the unit.
            EXPECT_EQ(r.unit.Register(16), card.boots ? 24 : 0);
        }
        if (!unit.boots) {
            // Dead: it takes in nothing and sends nothing, power cycle after power cycle.
            const size_t before = r.raw.size();
            // A unit that does not boot must answer nothing, ignore an erase, and give the same
            // reason after another power cycle, without having sent a single byte.
            EXPECT_FALSE(r.Read(1, 24));
            erase(r, orvex::kCmdSelectBank2);
            EXPECT_FALSE(r.unit.Busy());
            r.unit.PowerCycle(r.now);
            EXPECT_FALSE(r.Read(1, 24));
            EXPECT_EQ(r.raw.size(), before);
            EXPECT_EQ(r.unit.Booted(false).reason, unit.reason);
        } else {
            // A unit that boots reports the revision of the bank it booted from.
            EXPECT_EQ(r.Reg(10) & 0x3F, unit.revision);
        }
    }
}

TEST(OrvexUnit, AUnitReachedThroughItsCardIsOutOfReachWhenTheCardDoesNotBoot) {
    OrvexUnit::Config c = Orvex16();
    c.card = {21, 1, 1, 0, 0x15160608};  // VA-VOVUZ
    Rig r(c);
    // The host reaches the unit through the card. With the card addressed, the erase and
    // completion below act on the card, leaving its second bank erased.
    r.unit.SetLinkThroughCard(true);
    EXPECT_TRUE(r.Read(1, 24));
    r.unit.SetCardAddressed(true);
    r.Cmd(orvex::kCmdPrefix);
    r.Cmd(orvex::kCmdErase);
    r.Step(200 * kMs);
    r.Cmd(orvex::kCmdCompleteBank1Active);
    r.unit.PowerCycle(r.now);
    EXPECT_TRUE(r.unit.Booted(false).boots);
    EXPECT_EQ(r.unit.Booted(true).reason, "bank 2 is erased");
    // The card does not boot, so nothing reaches the unit through it. Over MIDI the unit answers,
    // and register 16 reads 0.
    EXPECT_FALSE(r.Read(1, 24));
    r.unit.SetLinkThroughCard(false);  // the same unit over MIDI
    const auto id = r.Read(1, 24);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ((*id)[15], 0) << "no card in the slot";
}

TEST(OrvexUnit, FactoryBanksBootForEveryDevice) {
    struct Case {
        uint8_t device, variant, pcb, card;
    } cases[] = {{38, 0, 2, 24}, {39, 0, 1, 19}, {128, 0, 0, 23}, {49, 0, 2, 21}, {38, 96, 2, 50}, {39, 96, 3, 25},
                 {38, 0, 2, 20}, {200, 0, 2, 99}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(std::to_string(tc.device) + " with card " + std::to_string(tc.card));
        OrvexUnit::Config c = Orvex16();
        c.deviceId = tc.device;
        c.variant = tc.variant;
        c.pcbRevision = tc.pcb;
        c.runningBank = 1;
        c.card = {tc.card, 7, 30, 2, 0};
        OrvexUnit unit(c);
        for (bool card : {false, true}) {
            EXPECT_TRUE(unit.Booted(card).boots) << unit.Booted(card).reason;
            EXPECT_EQ(unit.Booted(card).bank, card ? 0 : 1);
        }
        EXPECT_TRUE(unit.JudgeBank(false, 0).boots);
        EXPECT_EQ(unit.JudgeBank(true, 1).reason, "bank 2 is erased");
        // bankRevision[1] is 27. The card's second and third config values show up as the card's
        // running revision 7 and as register 20 reading 30.
        EXPECT_EQ(unit.RunningRevision(false), 27);
        EXPECT_EQ(unit.RunningRevision(true), 7);
        EXPECT_EQ(unit.Register(20), 30);
    }
}

TEST(OrvexUnit, ReportsRegister9ByItselfWhileBusy) {
    // A single packet, used only by the "packet" case.
    const Bytes data = MakeImage(128, "OVF031B.BIN", 1, 0);
    struct Case {
        const char* name;
        std::function<void(Rig&)> start;
        uint64_t duration;
    } cases[] = {
        {"erase", [](Rig& r) { r.Cmd(orvex::kCmdSelectBank2); r.Cmd(orvex::kCmdPrefix); r.Cmd(orvex::kCmdErase); },
         100 * kMs},
        {"packet",
         [&](Rig& r) {
             r.Cmd(orvex::kCmdSelectBank2); r.Cmd(orvex::kCmdPrefix); r.Cmd(orvex::kCmdErase);
             r.Step(100 * kMs);
             // The erase's reports are cleared and the start time is taken after the packet, so
             // only the packet's 2 ms is measured.
             r.log.clear();
             SendPacket(r, data.data(), false);
         },
         2 * kMs},
        {"serial store", [](Rig& r) { r.Cmd(orvex::kCmdPrefix); r.Cmd(orvex::kCmdStoreSerial); }, 45 * kMs},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Rig r(Orvex16());
        // Starting at 7 ms shows that the reports count from the start of the work, not from zero.
        r.now = 7 * kMs;  // any start time
        tc.start(r);
        const uint64_t start = r.now;
        // 400 half-millisecond steps come to 200 ms, longer than any of the durations.
        for (int i = 0; i < 400; ++i) r.Step(kMs / 2);
        std::vector<Response> want;
        // A 0x01 report every 20 ms while busy, then 0x00 when done. Erase (100 ms) gives reports
        // at 20, 40, 60 and 80 ms, then 0 at 100 ms. A packet (2 ms) gives only the final 0. The
        // serial store (45 ms) gives 20, 40, then 0 at 45 ms.
        for (uint64_t t = 20 * kMs; t < tc.duration; t += 20 * kMs) want.push_back({start + t, 9, {0x01}});
        want.push_back({start + tc.duration, 9, {0x00}});
        ASSERT_EQ(r.log.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(r.log[i].at, want[i].at) << i;
            EXPECT_EQ(r.log[i].values, want[i].values) << i;
        }
        EXPECT_FALSE(r.unit.Busy());
    }

    // Asked while busy, register 9 shows PIP too; commands other than cancel are ignored.
    Rig r(Orvex16());
    r.Cmd(orvex::kCmdSelectBank2);
    r.Cmd(orvex::kCmdPrefix);
    r.Cmd(orvex::kCmdErase);
    r.Step(30 * kMs);
    EXPECT_EQ(r.Reg(9), 0x01);
    r.Cmd(orvex::kCmdPrefix);
    r.Cmd(orvex::kCmdErase);  // would restart the erase
    // 30 + 70 ms is exactly the first erase's 100 ms. The unit being idle at that point shows the
    // second erase command was ignored.
    r.Step(70 * kMs);
    EXPECT_FALSE(r.unit.Busy());
    r.Cmd(orvex::kCmdPrefix);
    r.Cmd(orvex::kCmdErase);
    r.Step(30 * kMs);
    // Cancel 30 ms into a new erase must leave the status at 0 and the unit idle.
    r.Cmd(orvex::kCmdCancel);
    EXPECT_EQ(r.Reg(9), 0x00);
    EXPECT_FALSE(r.unit.Busy());
    EXPECT_EQ(r.unit.JudgeBank(false, 1).reason, "bank 2 is erased");
}

TEST(OrvexUnit, PowerLossMidUpdateBootsTheOldBank) {
    const Bytes image = MakeImage(1280, "OVF031B.BIN", 31, 4);
    auto startErase = [](Rig& r) {
        r.Cmd(orvex::kCmdSelectBank2);
        r.Cmd(orvex::kCmdPrefix);
        r.Cmd(orvex::kCmdErase);
    };
    struct Case {
        const char* name;
        OrvexUnit::Config config;
        std::function<void(Rig&)> run;
        bool card;
        uint8_t running, revision, card17;
    } cases[] = {
        {"during the erase", Orvex16(), [&](Rig& r) { startErase(r); r.Step(50 * kMs); }, false, 0, 28, 0},
        {"while a packet is programmed", Orvex16(),
         [&](Rig& r) {
             startErase(r);
             r.Step(100 * kMs);
             // Four packets with 3 ms each, then a fifth cut off after 1 ms, inside its 2 ms of
             // programming.
             for (int k = 0; k < 4; ++k) { SendPacket(r, &image[128 * k], false); r.Step(3 * kMs); }
             SendPacket(r, &image[512], false);
             r.Step(kMs);
         },
         false, 0, 28, 0},
        {"verified, not yet complete", Orvex16(),
         [&](Rig& r) { ASSERT_EQ(Program(r, image, false, false, false).failedStep, ""); }, false, 0, 28, 0},
        {"complete", Orvex16(),
         [&](Rig& r) { ASSERT_EQ(Program(r, image, false, false).failedStep, ""); }, false, 1, 31, 0},
        {"card, during its packets", WithCard(Orvex16()),
         [&](Rig& r) {
             r.Write(5, 0x10);
             startErase(r);
             r.Step(100 * kMs);
             SendPacket(r, image.data(), false);
             r.Step(kMs);
         },
         true, 0, 28, 15},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Rig r(tc.config);
        tc.run(r);
        r.unit.PowerCycle(r.now);
        EXPECT_FALSE(r.unit.Busy());
        const auto id = r.Read(1, 24);
        ASSERT_TRUE(id.has_value());
        // Only the "complete" case boots the new bank, with running bit 1 and revision 31. Every
        // other cut-off case keeps bank 1 at 28.
        EXPECT_EQ((*id)[8], tc.running << 7);
        EXPECT_EQ((*id)[9] & 0x3F, tc.revision);
        EXPECT_EQ((*id)[16], tc.card17);
        EXPECT_EQ((*id)[4] & 0x10, 0) << "card firmware selection does not survive the power cycle";
        // The unit still answers and can be updated afresh.
        const Outcome again =
            Program(r, MakeImage(1280, tc.card ? "XCHD033B.BIN" : "OVF033B.BIN", 33, 5), tc.card, false);
        EXPECT_EQ(again.failedStep, "");
        r.unit.PowerCycle(r.now);
        EXPECT_EQ(r.unit.RunningRevision(tc.card), 33);
    }

    // The power stays off a while: what arrives meanwhile is lost, work and all.
    Rig r(Orvex16());
    startErase(r);
    r.Step(200 * kMs);
    // The power stays off for 500 ms, starting after the erase has finished.
    r.unit.PowerCycle(r.now, 500 * kMs);
    EXPECT_TRUE(r.unit.PoweredOff());
    SendPacket(r, image.data(), false);
    EXPECT_FALSE(r.Read(1, 24));
    // At 499 ms the unit is still off, so the packet and the request sent meanwhile are lost. At
    // 500 ms it answers again, with status 0.
    r.Step(499 * kMs);
    EXPECT_FALSE(r.Read(9, 9));
    EXPECT_EQ(r.unit.LastUpdate().written, 0u) << "the packet sent while it was off";
    r.Step(kMs);
    EXPECT_FALSE(r.unit.PoweredOff());
    EXPECT_EQ(r.Reg(9), 0x00);
    // The erase that finished before the power went still shows: bank 2 reads as erased.
    EXPECT_EQ(r.unit.JudgeBank(false, 1).reason, "bank 2 is erased");
}

TEST(OrvexUnit, SerialNumbersAreStoredOnlyByCommand10) {
    const OrvexUnit::Config c = WithCard(Orvex16());
    Rig r(c);
    const Bytes unitOld = {0x32, 0x11, 0x2A, 0x03};
    const Bytes cardOld = {0x14, 0x11, 0x23, 0x01};  // 0x18154123: year 17, week 20, number 291
    EXPECT_EQ(r.Read(12, 15), unitOld);
    EXPECT_EQ(r.Read(28, 31), cardOld);

    const Bytes unitNew = {0x05, 0x16, 0x99, 0x0F};
    const Bytes cardNew = {0x30, 0x23, 0x01, 0x02};
    auto writeBoth = [&] {
        for (uint16_t i = 0; i < 4; ++i) {
            r.Write(12 + i, unitNew[i]);
            r.Write(28 + i, cardNew[i]);
        }
    };
    // Written serial bytes read back at once but are not stored; a power cycle brings the old ones
    // back.
    writeBoth();
    EXPECT_EQ(r.Read(12, 15), unitNew);  // reads back at once, as the host checks before command 10
    EXPECT_EQ(r.Read(28, 31), cardNew);
    r.unit.PowerCycle(r.now);
    EXPECT_EQ(r.Read(12, 15), unitOld);
    EXPECT_EQ(r.Read(28, 31), cardOld);

    writeBoth();
    r.Cmd(orvex::kCmdPrefix);
    r.Cmd(orvex::kCmdStoreSerial);
    EXPECT_EQ(WaitStatus(r, 0x01, 1000 * kMs, false), 0);
    // Nothing moved the clock earlier, so the wait ends exactly at the 45 ms store time.
    EXPECT_EQ(r.now, 45 * kMs);
    r.unit.PowerCycle(r.now);
    EXPECT_EQ(r.Read(12, 15), unitNew);
    EXPECT_EQ(r.Read(28, 31), cardNew);

    // Power lost during the store keeps the numbers stored before.
    for (const uint64_t cut : {44 * kMs, 45 * kMs}) {
        for (uint16_t i = 0; i < 4; ++i) r.Write(12 + i, unitOld[i]);
        r.Cmd(orvex::kCmdPrefix);
        r.Cmd(orvex::kCmdStoreSerial);
        r.now += cut;  // no Transmit in between: the power cycle itself finishes what was due
        r.unit.PowerCycle(r.now);
        EXPECT_EQ(r.Read(12, 15), cut < 45 * kMs ? unitNew : unitOld);
    }
}

TEST(OrvexUnit, DroppedAnswersAndSilence) {
    Rig r(Orvex16());
    ASSERT_TRUE(r.Read(1, 24));
    // Exactly one answer is lost: the read before it and the read after it are both answered, and
    // FaultsStruck below counts one.
    r.unit.DropResponse(r.unit.StatusRequestsSeen() + 1);
    EXPECT_TRUE(r.Read(1, 24));
    EXPECT_FALSE(r.Read(1, 24));
    EXPECT_TRUE(r.Read(1, 24));

    // While silent the unit sends no bytes at all, but it still carries out the erase. Once it
    // speaks again, it reports status 0.
    r.unit.SetSilent(true);
    const size_t before = r.raw.size();
    EXPECT_FALSE(r.Read(1, 24));
    r.Cmd(orvex::kCmdSelectBank2);
    r.Cmd(orvex::kCmdPrefix);
    r.Cmd(orvex::kCmdErase);
    r.Step(300 * kMs);
    EXPECT_EQ(r.raw.size(), before);
    EXPECT_FALSE(r.unit.Busy());  // it kept working
    r.unit.SetSilent(false);
    EXPECT_EQ(r.Reg(9), 0x00);
    EXPECT_EQ(r.unit.FaultsStruck(), 1u);  // the dropped answer; SetSilent is no count of its own

    // Silent from a status request on, or once a packet is written.
    Rig asked(Orvex16());
    // Reads one and two are answered and reads three and four are not. The fault counts once, when
    // the silence first takes effect.
    asked.unit.SilentFromRequest(2);
    EXPECT_TRUE(asked.Read(1, 24));
    EXPECT_TRUE(asked.Read(9, 9));
    EXPECT_EQ(asked.unit.FaultsStruck(), 0u);
    EXPECT_FALSE(asked.Read(1, 24));
    EXPECT_FALSE(asked.Read(1, 24));
    EXPECT_EQ(asked.unit.FaultsStruck(), 1u);

    Rig written(Orvex16());
    // Reports for packets 0 and 1 arrive. After packet 2 the unit goes silent, so that wait times
    // out with 0x20, yet the unit still writes all three packets.
    written.unit.SilentAfterPacket(2);
    const Bytes image = MakeImage(128 * 4, "OVF031B.BIN", 31, 0);
    written.Cmd(orvex::kCmdSelectBank2);
    written.Cmd(orvex::kCmdPrefix);
    written.Cmd(orvex::kCmdErase);
    EXPECT_EQ(WaitStatus(written, 0x01, 12000 * kMs, false), 0);
    for (uint32_t k = 0; k < 3; ++k) {
        SendPacket(written, &image[128 * k], false);
        EXPECT_EQ(WaitStatus(written, 0x01, 1000 * kMs, false), k < 2 ? 0 : 0x20) << "packet " << k;
    }
    EXPECT_EQ(written.unit.LastUpdate().written, 3u) << "it goes on working";
    EXPECT_EQ(written.unit.FaultsStruck(), 1u);
}

}  // namespace
