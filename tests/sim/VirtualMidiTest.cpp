// The virtual MIDI system through its WinMM table, on the virtual clock.
#include "sim/VirtualMidi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/Platform.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sim::VirtualMidi;
using namespace winmm;
// Clock values in these tests are microseconds (ClockMicros), so kMs turns a count of milliseconds
// into that unit: 5 * kMs is 5000 us.
constexpr uint64_t kMs = 1000;

// Records every byte with the time it arrived; sends what it is given.
class Recorder : public sim::IByteDevice {
public:
    // Each entry pairs the clock reading given to Receive with one byte, so bytes of one delivery
    // share a time and keep their arrival order.
    std::vector<std::pair<uint64_t, uint8_t>> got;
    // Bytes the unit sends at its next Transmit; a test fills it to make the unit answer.
    Bytes toSend;

    // Drops the times and keeps the bytes in arrival order, for comparing against expected byte
    // lists.
    Bytes Values() const {
        Bytes v;
        for (const auto& g : got) v.push_back(g.second);
        return v;
    }
    void Receive(const uint8_t* bytes, size_t size, uint64_t now) override {
        for (size_t i = 0; i < size; ++i) got.push_back({now, bytes[i]});
    }
    // Hands over everything waiting and clears it, so each byte is sent once however often the
    // system asks.
    void Transmit(uint64_t, std::vector<uint8_t>& out) override {
        out.insert(out.end(), toSend.begin(), toSend.end());
        toSend.clear();
    }
};

// One block sent through the table: its header and its bytes.
struct Block {
    Bytes data;
    MIDIHDR header{};
    // The header points into this object's own vector, so a Block must stay where it is while its
    // header is prepared or queued; the tests build it once and never copy it.
    explicit Block(Bytes bytes) : data(std::move(bytes)) {
        header.lpData = reinterpret_cast<char*>(data.data());
        header.dwBufferLength = static_cast<uint32_t>(data.size());
    }
};

// An input buffer of a given size.
struct Buffer {
    std::vector<char> data;
    MIDIHDR header{};
    // As with Block, lpData points into data, so a Buffer must not move while the driver holds its
    // header; header{} starts dwBytesRecorded at zero.
    explicit Buffer(uint32_t size) : data(size) {
        header.lpData = data.data();
        header.dwBufferLength = size;
    }
    // Returns only the first dwBytesRecorded bytes, the part the driver filled; a buffer handed
    // back empty gives an empty list.
    Bytes Recorded() const {
        return Bytes(data.begin(), data.begin() + header.dwBytesRecorded);
    }
};

// Every fixture test runs on the virtual clock with vm installed, so api calls reach vm; tests
// that build their own VirtualMidi install it, and the opens that follow reach that one instead.
class VirtualMidiTest : public ::testing::Test {
protected:
    VirtualMidi vm;
    // One shared table; which system it drives is set by the last Install.
    const WinMMApi& api = VirtualMidi::Api();
    void SetUp() override {
        // Switches the clock to virtual time for the whole test; tests outside this fixture choose
        // the clock themselves.
        plat::UseVirtualClock(true);
        vm.Install();
    }
    // CALLBACK_NULL: no callback. A failed open records a test failure but still returns the
    // handle, which then stays null.
    HMIDIOUT OpenOut(uint32_t device) {
        HMIDIOUT h = nullptr;
        EXPECT_EQ(api.midiOutOpen(&h, device, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
        return h;
    }
    HMIDIIN OpenIn(uint32_t device) {
        HMIDIIN h = nullptr;
        EXPECT_EQ(api.midiInOpen(&h, device, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
        return h;
    }
    // Polls the done flag through the clock, as the transport does; returns when it was set.
    uint64_t WaitDone(MIDIHDR& header, uint32_t limitMs = 1000) {
        uint32_t start = api.timeGetTime();
        // timeGetTime counts milliseconds; the loop gives up after limitMs of them, and the
        // unsigned difference stays right if the counter wraps.
        while (!(header.dwFlags & MHDR_DONE) && api.timeGetTime() - start <= limitMs) {
        }
        // Returns the time at exit whether or not the flag was set, so callers check MHDR_DONE
        // themselves.
        return plat::ClockMicros();
    }
};

// Each case gets its own installed system, so rates and latencies never carry over between cases.
// A rate of 0 means bytes take no time on the cable.
TEST_F(VirtualMidiTest, BlocksLeaveAtThePortsRateAndArriveAfterItsLatency) {
    struct Case {
        uint32_t rate;
        uint64_t latency;
        size_t length;
    } cases[] = {{0, 0, 8}, {VirtualMidi::kDinBytesPerSecond, 0, 10}, {VirtualMidi::kDinBytesPerSecond, 2 * kMs, 10},
                 {0, 1500, 4}, {1000, 0, 3}};
    for (const auto& c : cases) {
        VirtualMidi local;
        local.Install();
        int out = local.AddOutPort("Out");
        int in = local.AddInPort("In");
        Recorder unit;
        local.Connect(out, in, &unit);
        local.SetByteRate(out, c.rate);
        local.SetLatency(out, c.latency);
        HMIDIOUT h = OpenOut(0);
        Block block(Bytes(c.length, 0x42));
        ASSERT_EQ(api.midiOutPrepareHeader(h, &block.header, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
        uint64_t t0 = plat::ClockMicros();
        ASSERT_EQ(api.midiOutLongMsg(h, &block.header, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
        // perByte rounds 1000000 / rate up: at 1000 bytes/s it is (1000000 + 999) / 1000 = 1000
        // us; at rate 0 it is 0, so the block is done at once.
        uint64_t perByte = c.rate ? (1000000 + c.rate - 1) / c.rate : 0;
        uint64_t doneAt = WaitDone(block.header);
        ASSERT_TRUE(block.header.dwFlags & MHDR_DONE);
        EXPECT_FALSE(block.header.dwFlags & MHDR_INQUEUE);
        // Completion waits only for the bytes to leave, so latency is not in this bound: in the
        // case {0, 1500, 4} the block is done at t0 while its bytes arrive at t0 + 1500.
        EXPECT_GE(doneAt, t0 + c.length * perByte) << c.rate;
        EXPECT_LE(doneAt, t0 + c.length * perByte + 100) << c.rate;
        // 10 ms covers the slowest case, 10 bytes at 320 us plus 2 ms latency (5.2 ms), so one
        // Pump then delivers every byte.
        plat::Sleep(10);
        local.Pump();
        ASSERT_EQ(unit.got.size(), c.length);
        for (size_t i = 0; i < c.length; ++i) {
            // Byte i arrives after i + 1 byte times plus the latency: at 1000 bytes/s with no
            // latency the third byte is due at t0 + 3000, with 100 us of margin.
            uint64_t expected = t0 + (i + 1) * perByte + c.latency;
            EXPECT_GE(unit.got[i].first, expected) << c.rate << " byte " << i;
            EXPECT_LE(unit.got[i].first, expected + 100) << c.rate << " byte " << i;
        }
        EXPECT_EQ(api.midiOutUnprepareHeader(h, &block.header, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
        EXPECT_EQ(api.midiOutClose(h), MMSYSERR_NOERROR);
    }
}

TEST_F(VirtualMidiTest, QueuedBuffersBelongToTheDriverUntilTheyComeBack) {
    vm.AddOutPort("Out");
    vm.AddInPort("In");
    // At 320 us a byte the 100-byte block needs 32 ms and the clock is not advanced, so it is
    // still queued through every check below.
    vm.SetByteRate(0, VirtualMidi::kDinBytesPerSecond);
    HMIDIOUT out = OpenOut(0);
    HMIDIOUT second = nullptr;
    // One handle per port: a second open of device 0 is refused, and with a single output port
    // there is no device 1.
    EXPECT_EQ(api.midiOutOpen(&second, 0, 0, 0, CALLBACK_NULL), MMSYSERR_ALLOCATED);
    EXPECT_EQ(api.midiOutOpen(&second, 1, 0, 0, CALLBACK_NULL), MMSYSERR_BADDEVICEID);

    Block block(Bytes(100, 0x10));
    // A header must be prepared before it can be queued.
    EXPECT_EQ(api.midiOutLongMsg(out, &block.header, sizeof(MIDIHDR)), MIDIERR_UNPREPARED);
    ASSERT_EQ(api.midiOutPrepareHeader(out, &block.header, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(api.midiOutLongMsg(out, &block.header, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(block.header.dwFlags & (MHDR_DONE | MHDR_INQUEUE), MHDR_INQUEUE);
    // While queued, the header can be neither sent again nor unprepared, and the port cannot
    // close.
    EXPECT_EQ(api.midiOutLongMsg(out, &block.header, sizeof(MIDIHDR)), MIDIERR_STILLPLAYING);
    EXPECT_EQ(api.midiOutUnprepareHeader(out, &block.header, sizeof(MIDIHDR)), MIDIERR_STILLPLAYING);
    EXPECT_EQ(api.midiOutClose(out), MIDIERR_STILLPLAYING);
    // QueuedHeaders takes the port id returned by AddOutPort, here 0.
    EXPECT_EQ(vm.QueuedHeaders(0), 1);
    // Reset hands the queued block back at once: DONE set, INQUEUE cleared.
    EXPECT_EQ(api.midiOutReset(out), MMSYSERR_NOERROR);
    EXPECT_EQ(block.header.dwFlags & (MHDR_DONE | MHDR_INQUEUE), MHDR_DONE);
    EXPECT_EQ(api.midiOutUnprepareHeader(out, &block.header, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(api.midiOutClose(out), MMSYSERR_NOERROR);
    // Once closed, the handle is no longer known to the driver.
    EXPECT_EQ(api.midiOutReset(out), MMSYSERR_INVALHANDLE);

    HMIDIIN in = OpenIn(0);
    Buffer buffer(32);
    EXPECT_EQ(api.midiInAddBuffer(in, &buffer.header, sizeof(MIDIHDR)), MIDIERR_UNPREPARED);
    ASSERT_EQ(api.midiInPrepareHeader(in, &buffer.header, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(api.midiInAddBuffer(in, &buffer.header, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(api.midiInUnprepareHeader(in, &buffer.header, sizeof(MIDIHDR)), MIDIERR_STILLPLAYING);
    EXPECT_EQ(api.midiInClose(in), MIDIERR_STILLPLAYING);
    EXPECT_EQ(api.midiInStop(in), MMSYSERR_NOERROR);  // an empty buffer stays queued
    EXPECT_FALSE(buffer.header.dwFlags & MHDR_DONE);
    // Only Reset hands the empty buffer back, with nothing recorded.
    EXPECT_EQ(api.midiInReset(in), MMSYSERR_NOERROR);
    EXPECT_TRUE(buffer.header.dwFlags & MHDR_DONE);
    EXPECT_EQ(buffer.header.dwBytesRecorded, 0u);
    EXPECT_EQ(api.midiInUnprepareHeader(in, &buffer.header, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(api.midiInClose(in), MMSYSERR_NOERROR);
    // Every handle opened in this test has been closed.
    EXPECT_EQ(vm.OpenHandles(), 0);
}

TEST_F(VirtualMidiTest, FaultsChangeWhatCrossesTheCable) {
    // An eight-byte system exclusive message; the fault cases name positions in it by index from
    // 0.
    const Bytes sent = {0xF0, 0x00, 0x01, 0x6B, 0x68, 0x04, 0x2E, 0xF7};
    struct Case {
        const char* what;
        std::function<void(VirtualMidi&, int out, int in)> fault;
        Bytes unitGets;     // from the host
        Bytes hostGets;     // the unit's answer (sent back unchanged) as the input buffer holds it
        uint64_t heldBack;  // extra time of the last byte
    } cases[] = {
        {"none", [](VirtualMidi&, int, int) {}, sent, sent, 0},
        {"drop three", [](VirtualMidi& v, int out, int) { v.DropBytes(out, 2, 3); },
         {0xF0, 0x00, 0x04, 0x2E, 0xF7}, {0xF0, 0x00, 0x04, 0x2E, 0xF7}, 0},
        {"corrupt one", [](VirtualMidi& v, int out, int) { v.CorruptBytes(out, 4, 1, 0x01); },
         {0xF0, 0x00, 0x01, 0x6B, 0x69, 0x04, 0x2E, 0xF7}, {0xF0, 0x00, 0x01, 0x6B, 0x69, 0x04, 0x2E, 0xF7}, 0},
        {"corrupt on the way back", [](VirtualMidi& v, int, int in) { v.CorruptBytes(in, 5, 1, 0x10); },
         sent, {0xF0, 0x00, 0x01, 0x6B, 0x68, 0x14, 0x2E, 0xF7}, 0},
        {"delay one", [](VirtualMidi& v, int out, int) { v.DelayBytes(out, 3, 1, 5 * kMs); }, sent, sent, 5 * kMs},
        {"silent unit", [](VirtualMidi& v, int, int in) { v.SetSilent(in, true); }, sent, {}, 0},
    };
    // "Drop three" removes indices 2 to 4 (0x01, 0x6B, 0x68); "corrupt one" turns index 4 from
    // 0x68 into 0x69 with mask 0x01; the fault on the input port changes only the answer, index 5
    // from 0x04 to 0x14; delaying one byte by 5 ms delays the last byte as much, so later bytes
    // wait behind it; a silent input port lets the unit hear but the host hear nothing.
    for (const auto& c : cases) {
        VirtualMidi local;
        local.Install();
        int out = local.AddOutPort("Out");
        int in = local.AddInPort("In");
        Recorder unit;
        local.Connect(out, in, &unit);
        local.SetByteRate(out, VirtualMidi::kDinBytesPerSecond);
        // The fault is set before any handle opens, so it applies from the first byte.
        c.fault(local, out, in);
        HMIDIIN hin = OpenIn(0);
        // The input side is prepared, queued and started before anything is sent, so the answer
        // has a buffer to land in.
        Buffer buffer(64);
        api.midiInPrepareHeader(hin, &buffer.header, sizeof(MIDIHDR));
        api.midiInAddBuffer(hin, &buffer.header, sizeof(MIDIHDR));
        api.midiInStart(hin);
        HMIDIOUT hout = OpenOut(0);
        Block block(sent);
        api.midiOutPrepareHeader(hout, &block.header, sizeof(MIDIHDR));
        uint64_t t0 = plat::ClockMicros();
        api.midiOutLongMsg(hout, &block.header, sizeof(MIDIHDR));
        // 20 ms is well past the 2.56 ms the eight bytes need on the cable.
        plat::Sleep(20);
        local.Pump();
        EXPECT_EQ(unit.Values(), c.unitGets) << c.what;
        if (!unit.got.empty()) {
            // Dropped bytes still take their cable time: the last arrival is due at t0 + 8 * 320 =
            // t0 + 2560 us even when only five bytes arrive, plus any delay.
            uint64_t last = t0 + sent.size() * 320 + c.heldBack;
            EXPECT_GE(unit.got.back().first, last) << c.what;
            EXPECT_LE(unit.got.back().first, last + 100) << c.what;
        }
        // The unit echoes what it got; no rate is set on the input port, and the next Pump is
        // expected to bring the answer into the buffer.
        unit.toSend = unit.Values();
        plat::Sleep(20);
        local.Pump();
        EXPECT_EQ(buffer.Recorded(), c.hostGets) << c.what;
        // In the silent case the buffer is still queued, and Close refuses while one is, so Reset
        // comes first.
        api.midiInReset(hin);
        api.midiInClose(hin);
        api.midiOutClose(hout);
        EXPECT_EQ(local.OpenHandles(), 0);
    }
}

TEST_F(VirtualMidiTest, RandomFaultsAreRepeatableForASeed) {
    // Each run builds a fresh system, so only the seed can make two runs differ.
    auto run = [&](uint32_t seed) {
        VirtualMidi local;
        local.Install();
        int out = local.AddOutPort("Out");
        Recorder unit;
        local.Connect(out, local.AddInPort("In"), &unit);
        local.SetRandomFaults(out, seed, 200000, 100000);
        HMIDIOUT h = OpenOut(0);
        Block block(Bytes(1000, 0x40));
        api.midiOutPrepareHeader(h, &block.header, sizeof(MIDIHDR));
        api.midiOutLongMsg(h, &block.header, sizeof(MIDIHDR));
        // No byte rate is set, so this single Pump at the send time is expected to carry all 1000
        // bytes.
        local.Pump();
        api.midiOutClose(h);
        return unit.Values();
    };
    // The same seed gives the same bytes; another seed gives a different result.
    Bytes first = run(7), again = run(7), other = run(8);
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
    EXPECT_GT(first.size(), 700u);  // about a fifth dropped
    EXPECT_LT(first.size(), 900u);
    size_t changed = 0;
    // Dropping leaves the surviving bytes at 0x40, so only corrupted bytes are counted here.
    for (uint8_t b : first) changed += b != 0x40;
    EXPECT_GT(changed, 50u);  // about a tenth changed
    EXPECT_LT(changed, 150u);
}

TEST_F(VirtualMidiTest, InputBuffersFollowTheDriversRules) {
    struct Case {
        const char* what;
        Bytes arrives;
        std::vector<uint32_t> buffers;  // sizes, queued in this order
        bool start;
        std::vector<Bytes> returned;
        // Bytes that arrived with no buffer to take them, as LostBytes counts them.
        uint64_t lost;
    } cases[] = {
        {"split when full", {0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xF7}, {5, 5, 5}, true,
         {{0xF0, 1, 2, 3, 4}, {5, 6, 7, 8, 9}, {10, 0xF7}}, 0},
        {"short messages never reach a buffer", {0x90, 0x40, 0x7F, 0xF0, 0x01, 0xF7}, {32}, true,
         {{0xF0, 0x01, 0xF7}}, 0},
        {"data bytes between messages are dropped", {0xF0, 0x01, 0xF7, 0x05, 0x06, 0xF0, 0x02, 0xF7}, {32, 32}, true,
         {{0xF0, 0x01, 0xF7}, {0xF0, 0x02, 0xF7}}, 0},
        {"real-time bytes pass a message by", {0xF0, 0x01, 0xF8, 0x02, 0xF7}, {32}, true,
         {{0xF0, 0x01, 0x02, 0xF7}}, 0},
        {"a status byte breaks a message off", {0xF0, 1, 2, 0x90, 0x40, 0x7F, 0xF0, 3, 0xF7}, {32, 32}, true,
         {{0xF0, 1, 2}, {0xF0, 3, 0xF7}}, 0},
        {"no buffer left", {0xF0, 1, 0xF7, 0xF0, 2, 0xF7}, {32}, true, {{0xF0, 1, 0xF7}}, 3},
        {"not started", {0xF0, 1, 0xF7}, {32}, false, {}, 3},
    };
    // A 12-byte message in 5-byte buffers comes back as 5, 5 and 2 bytes, the last ending in F7; a
    // message broken off by a status byte comes back without F7; short-message bytes and stray
    // data bytes are neither stored nor counted lost, while a whole message with no buffer left or
    // input not started adds its 3 bytes to the count.
    for (const auto& c : cases) {
        VirtualMidi local;
        local.Install();
        int out = local.AddOutPort("Out");
        int in = local.AddInPort("In");
        Recorder unit;
        local.Connect(out, in, &unit);
        HMIDIIN h = OpenIn(0);
        // unique_ptr keeps each Buffer at a fixed address while the vector grows, since the driver
        // holds pointers to their headers.
        std::vector<std::unique_ptr<Buffer>> buffers;
        for (uint32_t size : c.buffers) {
            buffers.push_back(std::make_unique<Buffer>(size));
            api.midiInPrepareHeader(h, &buffers.back()->header, sizeof(MIDIHDR));
            api.midiInAddBuffer(h, &buffers.back()->header, sizeof(MIDIHDR));
        }
        // Without Start the buffers stay queued, and whatever arrives is counted as lost.
        if (c.start) api.midiInStart(h);
        unit.toSend = c.arrives;
        // No rate is set on either port, so one Pump is expected to move everything from the unit
        // into the buffers.
        local.Pump();
        std::vector<Bytes> returned;
        // Walks the buffers in the order they were queued, so the comparison also checks the order
        // the driver filled them.
        for (const auto& b : buffers)
            if (b->header.dwFlags & MHDR_DONE) returned.push_back(b->Recorded());
        EXPECT_EQ(returned, c.returned) << c.what;
        EXPECT_EQ(local.LostBytes(in), c.lost) << c.what;
        // Reset hands back any buffer still queued so that Close can succeed.
        api.midiInReset(h);
        api.midiInClose(h);
    }
}

// A unit that finishes its work between two looks sends its report then: on a
// DIN cable its 10 bytes have arrived 3.2 ms later, before the next look 5 ms
// on. Sent at the look instead, they would still be on the way.
TEST_F(VirtualMidiTest, WhatADeviceSentBetweenLooksCrossesFromTheTimeItWasSent) {
    // Uses the timed form: each Sent carries its own send time in atMicros, so the system can put
    // its bytes on the cable from that time rather than from the Pump.
    struct Reporter : sim::IByteDevice {
        std::vector<Sent> due;
        void Receive(const uint8_t*, size_t, uint64_t) override {}
        // A call to the untimed form fails the test, showing the system asks for TransmitTimed
        // when a device overrides it.
        void Transmit(uint64_t, std::vector<uint8_t>&) override { ADD_FAILURE() << "the timed form is used"; }
        void TransmitTimed(uint64_t now, std::vector<Sent>& out) override {
            // Hands over every entry due by now, in the order queued, and keeps later ones for a
            // later call.
            for (auto it = due.begin(); it != due.end();)
                if (it->atMicros <= now) {
                    out.push_back(*it);
                    it = due.erase(it);
                } else {
                    ++it;
                }
        }
    } unit;
    int out = vm.AddOutPort("Out");
    int in = vm.AddInPort("In");
    vm.Connect(out, in, &unit);
    // Only the input port is slowed: the unit's report is what crosses at 320 us a byte.
    vm.SetByteRate(in, VirtualMidi::kDinBytesPerSecond);
    HMIDIIN h = OpenIn(0);
    Buffer buffer(32);
    api.midiInPrepareHeader(h, &buffer.header, sizeof(MIDIHDR));
    api.midiInAddBuffer(h, &buffer.header, sizeof(MIDIHDR));
    api.midiInStart(h);

    const Bytes report = {0xF0, 0x00, 0x01, 0x6B, 0x70, 0x24, 0x00, 0x00, 0x00, 0xF7};
    const uint64_t t0 = plat::ClockMicros();
    // The report is sent at t0 + 1 ms; its 10 bytes end at t0 + 4.2 ms, before the Pump at t0 + 5
    // ms.
    unit.due.push_back({t0 + 1 * kMs, report});
    plat::AdvanceVirtualClock(5 * kMs);
    vm.Pump();
    // Done means the F7 arrived and the buffer came back within this one Pump.
    ASSERT_TRUE(buffer.header.dwFlags & MHDR_DONE);
    EXPECT_EQ(buffer.Recorded(), report);
    api.midiInReset(h);
    api.midiInClose(h);
}

TEST_F(VirtualMidiTest, UnplugRenumbersDevicesAndStrandsTheOpenHandle) {
    // AddOutPort returns a fixed port id, while device numbers follow whichever ports are plugged
    // in.
    int a = vm.AddOutPort("A");
    int b = vm.AddOutPort("B");
    vm.AddOutPort("C");
    vm.SetByteRate(b, VirtualMidi::kDinBytesPerSecond);
    // With A, B and C all plugged, B is device 1.
    HMIDIOUT hb = OpenOut(1);
    vm.Unplug(a);
    // With A gone, B becomes device 0 and C device 1, and A has no number.
    EXPECT_EQ(api.midiOutGetNumDevs(), 2u);
    EXPECT_EQ(vm.DeviceNumber(a), -1);
    EXPECT_EQ(vm.DeviceNumber(b), 0);
    MIDIOUTCAPSA caps{};
    ASSERT_EQ(api.midiOutGetDevCapsA(0, &caps, sizeof caps), MMSYSERR_NOERROR);
    EXPECT_STREQ(caps.szPname, "B");
    EXPECT_EQ(caps.wTechnology, MOD_MIDIPORT);

    Block block(Bytes(100, 0x20));
    ASSERT_EQ(api.midiOutPrepareHeader(hb, &block.header, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(api.midiOutLongMsg(hb, &block.header, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    // The 100-byte block needs 32 ms, so it is still leaving when B vanishes.
    vm.Unplug(b);
    plat::Sleep(100);
    vm.Pump();
    EXPECT_FALSE(block.header.dwFlags & MHDR_DONE);  // a vanished port never finishes
    Block other(Bytes(4, 0x30));
    // The stranded handle refuses further work with MMSYSERR_NODRIVER, unpreparing the queued
    // header included, and the header stays counted on B.
    EXPECT_EQ(api.midiOutPrepareHeader(hb, &other.header, sizeof(MIDIHDR)), MMSYSERR_NODRIVER);
    EXPECT_EQ(api.midiOutReset(hb), MMSYSERR_NODRIVER);
    EXPECT_EQ(api.midiOutUnprepareHeader(hb, &block.header, sizeof(MIDIHDR)), MMSYSERR_NODRIVER);
    EXPECT_EQ(vm.QueuedHeaders(b), 1);
    // Close still succeeds and hands the stranded block back as done.
    EXPECT_EQ(api.midiOutClose(hb), MMSYSERR_NOERROR);
    EXPECT_EQ(block.header.dwFlags & (MHDR_DONE | MHDR_INQUEUE), MHDR_DONE);
    EXPECT_EQ(vm.OpenHandles(), 0);

    // Plugging back in the first order gives B number 1 again, and opening it by that number
    // works.
    vm.Plug(a);
    vm.Plug(b);
    EXPECT_EQ(api.midiOutGetNumDevs(), 3u);
    EXPECT_EQ(vm.DeviceNumber(b), 1);
    HMIDIOUT again = OpenOut(1);
    EXPECT_EQ(api.midiOutClose(again), MMSYSERR_NOERROR);
}

}  // namespace

namespace {

// What an output port's CALLBACK_FUNCTION heard, in order.
struct Heard {
    // The handle the callback was called with.
    void* handle;
    uint32_t message;
    // param1 of the call: for MOM_DONE, the header handed back.
    uintptr_t param;
    // Clock time of the call, in microseconds.
    uint64_t at;
};
// instance carries a pointer to the test's vector, given at open; each call appends in call order,
// and the last parameter is ignored.
void ORVEX_WINAPI Listen(void* handle, uint32_t message, uintptr_t instance, uintptr_t param1, uintptr_t) {
    reinterpret_cast<std::vector<Heard>*>(instance)->push_back({handle, message, param1, plat::ClockMicros()});
}

}  // namespace

// The driver tells an output port's callback what WinMM tells it: the port
// opened, each block handed back (when its last byte has left, or at a
// reset), the port closed. Nothing is handed back early.
TEST_F(VirtualMidiTest, AnOutputPortsCallbackHearsOpenDoneAndCloseAtTheirTimes) {
    int out = vm.AddOutPort("Out");
    vm.AddInPort("In");
    vm.SetByteRate(out, VirtualMidi::kDinBytesPerSecond);  // 320 us a byte
    std::vector<Heard> heard;
    HMIDIOUT h = nullptr;
    // The function address and the vector's address travel as uintptr_t, the way the open call
    // takes them.
    ASSERT_EQ(api.midiOutOpen(&h, 0, reinterpret_cast<uintptr_t>(&Listen), reinterpret_cast<uintptr_t>(&heard),
                              CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    // MOM_OPEN arrives during the open call itself and carries the new handle.
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].message, MOM_OPEN);
    EXPECT_EQ(heard[0].handle, static_cast<void*>(h));

    Block first(Bytes(10, 0x42)), second(Bytes(100, 0x43));
    ASSERT_EQ(api.midiOutPrepareHeader(h, &first.header, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(api.midiOutPrepareHeader(h, &second.header, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    // first is 10 bytes, 3200 us on the cable; second is 100 bytes, 32 ms, queued behind it.
    const uint64_t t0 = plat::ClockMicros();
    ASSERT_EQ(api.midiOutLongMsg(h, &first.header, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(api.midiOutLongMsg(h, &second.header, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    // Pumped every 50 us: the first block comes back once its 10 bytes have left, not before.
    while (heard.size() < 2 && plat::ClockMicros() - t0 < 10 * kMs) {
        plat::AdvanceVirtualClock(50);
        vm.Pump();
        if (heard.size() < 2) EXPECT_FALSE(first.header.dwFlags & MHDR_DONE);
    }
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[1].message, MOM_DONE);
    EXPECT_EQ(heard[1].param, reinterpret_cast<uintptr_t>(&first.header));
    // With 50 us steps the first block comes back 3200 to 3400 us after t0; the 200 us margin
    // covers the step size.
    EXPECT_GE(heard[1].at, t0 + 10 * 320);
    EXPECT_LT(heard[1].at, t0 + 10 * 320 + 200);
    EXPECT_TRUE(first.header.dwFlags & MHDR_DONE);

    // The second is still on its way: a reset hands it back at once.
    EXPECT_FALSE(second.header.dwFlags & MHDR_DONE);
    // MOM_DONE for the block cut short is delivered inside the Reset call, so the count is already
    // 3 on return.
    ASSERT_EQ(api.midiOutReset(h), MMSYSERR_NOERROR);
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_EQ(heard[2].message, MOM_DONE);
    EXPECT_EQ(heard[2].param, reinterpret_cast<uintptr_t>(&second.header));
    EXPECT_TRUE(second.header.dwFlags & MHDR_DONE);

    EXPECT_EQ(api.midiOutClose(h), MMSYSERR_NOERROR);
    // Close delivers MOM_CLOSE before it returns.
    ASSERT_EQ(heard.size(), 4u);
    EXPECT_EQ(heard[3].message, MOM_CLOSE);
}

// CALLBACK_EVENT sets the event for the same messages; what the driver cannot
// do is refused as WinMM refuses it.
TEST_F(VirtualMidiTest, AnOutputPortsEventIsSetForOpenDoneAndClose) {
    int out = vm.AddOutPort("Out");
    vm.AddInPort("In");
    vm.SetByteRate(out, VirtualMidi::kDinBytesPerSecond);
    plat::EventHandle event = plat::CreateEvent(false, false);
    const auto handle = reinterpret_cast<uintptr_t>(event);
    HMIDIOUT h = nullptr;
    ASSERT_EQ(api.midiOutOpen(&h, 0, handle, 0, CALLBACK_EVENT), MMSYSERR_NOERROR);
    // This wait also takes the open signal, so the later waits see only what follows it.
    EXPECT_TRUE(plat::WaitForSingleObject(event, 0));  // opened

    Block block(Bytes(20, 0x42));  // 6.4 ms on the cable
    ASSERT_EQ(api.midiOutPrepareHeader(h, &block.header, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    // The idle hook pumps vm while a wait runs on the virtual clock, so time and the driver move
    // on together during the waits below.
    plat::SetIdleHook([this] { vm.Pump(); });
    const uint64_t t0 = plat::ClockMicros();
    ASSERT_EQ(api.midiOutLongMsg(h, &block.header, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    // 6 ms is short of the 6.4 ms the 20 bytes need, so the event must not be set yet.
    EXPECT_FALSE(plat::WaitForSingleObject(event, 6));
    EXPECT_FALSE(block.header.dwFlags & MHDR_DONE);
    EXPECT_TRUE(plat::WaitForSingleObject(event, 50));
    EXPECT_TRUE(block.header.dwFlags & MHDR_DONE);
    // The 50 ms wait ends as soon as the event is set, between 6400 and 6600 us after sending.
    EXPECT_GE(plat::ClockMicros() - t0, 20u * 320);
    EXPECT_LT(plat::ClockMicros() - t0, 20u * 320 + 200);
    // The hook is removed so later waits no longer pump vm.
    plat::SetIdleHook(nullptr);

    EXPECT_EQ(api.midiOutUnprepareHeader(h, &block.header, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(api.midiOutClose(h), MMSYSERR_NOERROR);
    EXPECT_TRUE(plat::WaitForSingleObject(event, 0));  // closed

    // Each case must fail with MMSYSERR_INVALPARAM and leave the handle null: CALLBACK_EVENT or
    // CALLBACK_FUNCTION with a zero callback, a callback given with CALLBACK_NULL, a flag not
    // offered or not known, and any callback on an input.
    struct Refused {
        bool out;
        uintptr_t callback;
        uint32_t flags;
    } refused[] = {
        {true, 0, CALLBACK_EVENT},            // no event to set
        {true, 0, CALLBACK_FUNCTION},         // no function to call
        {true, handle, CALLBACK_NULL},        // a callback with no kind
        {true, handle, 0x00040000},           // a thread's messages: not offered
        {true, handle, CALLBACK_EVENT | 0x2}, // a flag it does not know
        {false, handle, CALLBACK_EVENT},      // inputs take no callback here
    };
    for (const Refused& r : refused) {
        void* opened = nullptr;
        const MMRESULT result = r.out ? api.midiOutOpen(reinterpret_cast<HMIDIOUT*>(&opened), 0, r.callback, 0, r.flags)
                                      : api.midiInOpen(reinterpret_cast<HMIDIIN*>(&opened), 0, r.callback, 0, r.flags);
        EXPECT_EQ(result, MMSYSERR_INVALPARAM) << r.out << " " << std::hex << r.flags;
        EXPECT_EQ(opened, nullptr);
    }
    // No refused open left a handle behind.
    EXPECT_EQ(vm.OpenHandles(), 0);
    plat::CloseHandle(event);
}

// On the real clock the driver has a context of its own: a block comes back
// (and its event is set) when its last byte has left, with nobody pumping the
// system and nobody reading the clock.
TEST(VirtualMidiDriver, RealClockHandsBlocksBackAtTheirTimeWithoutAPump) {
    // Not a fixture test, so SetUp does not run: it picks the real clock itself and clears any
    // idle hook, so nothing pumps during the waits.
    plat::UseVirtualClock(false);
    plat::SetIdleHook(nullptr);
    VirtualMidi local;
    local.Install();
    const WinMMApi& api = VirtualMidi::Api();
    int out = local.AddOutPort("Out");
    local.AddInPort("In");
    local.SetByteRate(out, VirtualMidi::kDinBytesPerSecond);
    plat::EventHandle event = plat::CreateEvent(false, false);
    HMIDIOUT h = nullptr;
    ASSERT_EQ(api.midiOutOpen(&h, 0, reinterpret_cast<uintptr_t>(event), 0, CALLBACK_EVENT), MMSYSERR_NOERROR);
    EXPECT_TRUE(plat::WaitForSingleObject(event, 0));  // opened
    // At 320 us a byte, 152 bytes need 48.64 ms and 8 bytes 2.56 ms.
    for (size_t length : {size_t{152}, size_t{8}}) {
        Block block(Bytes(length, 0x42));
        ASSERT_EQ(api.midiOutPrepareHeader(h, &block.header, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(api.midiOutLongMsg(h, &block.header, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
        // Nobody pumps here: the driver's own context sets the event.
        ASSERT_TRUE(plat::WaitForSingleObject(event, 2000)) << length;
        const double waited = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        // dwFlags is written from the driver's context, so it is read through std::atomic_ref.
        EXPECT_TRUE(std::atomic_ref<uint32_t>(block.header.dwFlags).load() & MHDR_DONE) << length;
        // The 1 us below the exact time allows for rounding in the measured wait.
        EXPECT_GE(waited, double(length) * 320 - 1) << length;
        EXPECT_LT(waited, double(length) * 320 + 30 * kMs) << length;  // a loaded machine's scheduling, at most
        EXPECT_EQ(api.midiOutUnprepareHeader(h, &block.header, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    }
    EXPECT_EQ(api.midiOutClose(h), MMSYSERR_NOERROR);
    plat::CloseHandle(event);
}

// When the system next has something to do: a block to hand back, an input
// buffer to return, and a look at a unit's port within three byte times.
TEST_F(VirtualMidiTest, NextDueIsTheNextThingTheSystemKnowsOf) {
    int out = vm.AddOutPort("Out");
    int in = vm.AddInPort("In");
    Recorder unit;
    vm.Connect(out, in, &unit);
    vm.SetByteRate(out, VirtualMidi::kDinBytesPerSecond);
    vm.SetByteRate(in, VirtualMidi::kDinBytesPerSecond);
    // Pumping first makes now the time of the last look at the unit.
    vm.Pump();
    uint64_t now = plat::ClockMicros();
    // Nothing on its way: the unit is looked at within 3 x 320 us.
    EXPECT_GE(vm.NextDue(), now);
    // Three byte times are 3 * 320 = 960 us; 50 us of margin.
    EXPECT_LE(vm.NextDue(), now + 960 + 50);

    HMIDIOUT h = OpenOut(0);
    Block block(Bytes{0xF0, 0x01, 0x02, 0x03, 0xF7});
    ASSERT_EQ(api.midiOutPrepareHeader(h, &block.header, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    const uint64_t t0 = plat::ClockMicros();
    ASSERT_EQ(api.midiOutLongMsg(h, &block.header, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    // Done (and its F7 at the unit) 5 x 320 us later; the look at the unit comes first.
    EXPECT_LE(vm.NextDue(), t0 + 960 + 50);
    EXPECT_GE(vm.NextDue(), t0 + 960 - 50);

    // An answer of 10 bytes on the input cable: its buffer comes back with the F7.
    HMIDIIN i = OpenIn(0);
    Buffer buffer(64);
    ASSERT_EQ(api.midiInPrepareHeader(i, &buffer.header, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(api.midiInAddBuffer(i, &buffer.header, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(api.midiInStart(i), MMSYSERR_NOERROR);
    // 2 ms is past the block's 1600 us.
    plat::AdvanceVirtualClock(2000);
    vm.Pump();  // the block is done and at the unit
    ASSERT_TRUE(block.header.dwFlags & MHDR_DONE);
    // 1000000 / 31250 = 32 us a byte, so the 10-byte answer takes 320 us.
    vm.SetByteRate(in, 31250);  // 32 us a byte
    unit.toSend = {0xF0, 0x00, 0x01, 0x6B, 0x72, 0x00, 0x00, 0x00, 0x00, 0xF7};
    vm.Pump();  // the unit sends it now
    // The clock has not moved since the Pump, so t1 is also when the answer began crossing.
    const uint64_t t1 = plat::ClockMicros();
    vm.SetByteRate(out, 0);  // the unit's port is looked at every 100 us: that comes first
    EXPECT_LE(vm.NextDue(), t1 + 100 + 50);
    vm.SetByteRate(out, 1);  // looked at after 1 ms: the buffer comes back first, at the F7
    EXPECT_GE(vm.NextDue(), t1 + 10 * 32 - 50);
    EXPECT_LE(vm.NextDue(), t1 + 10 * 32 + 50);
    // Steps of 10 us until the buffer comes back, with a 10 ms limit.
    while (!(buffer.header.dwFlags & MHDR_DONE) && plat::ClockMicros() < t1 + 10 * kMs) {
        plat::AdvanceVirtualClock(10);
        vm.Pump();
    }
    EXPECT_EQ(buffer.Recorded().size(), 10u);
    // The buffer came back no earlier than the F7's arrival near t1 + 320, less a small margin.
    EXPECT_GE(plat::ClockMicros(), t1 + 10 * 32 - 20);
    // The buffer is already back, so Reset, Unprepare and Close all succeed.
    EXPECT_EQ(api.midiInReset(i), MMSYSERR_NOERROR);
    EXPECT_EQ(api.midiInUnprepareHeader(i, &buffer.header, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(api.midiInClose(i), MMSYSERR_NOERROR);
    EXPECT_EQ(api.midiOutUnprepareHeader(h, &block.header, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(api.midiOutClose(h), MMSYSERR_NOERROR);
}
