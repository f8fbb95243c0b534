// The MIDI transport against the virtual MIDI system, on the virtual clock.
#include "transport/OrvexMIDI.h"

#include <utility>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/Log.h"
#include "platform/Platform.h"
#include "sim/VirtualMidi.h"
#include "tests/support/TempDir.h"
#include "protocol/RemoteMessages.h"

namespace {

using Bytes = std::vector<uint8_t>;
using orvex::COrvexMIDI;
using sim::VirtualMidi;
using Call = VirtualMidi::Call;
// ClockMicros and the SendAt times are in microseconds, so delays are written as N * kMs.
constexpr uint64_t kMs = 1000;

// A unit that answers every status request, after a delay, with its register
// values (register r holds r & 0xFF) or with canned bytes; it can also send
// blocks of its own at given times.
class TestUnit : public sim::IByteDevice {
public:
    // When non-empty, this answers every status request in place of the register values.
    Bytes canned;
    // Microseconds added to the request's arrival time before the reply is due.
    uint64_t replyDelay = 0;
    // When false, requests are still recorded in `received` but never answered.
    bool answers = true;
    // Every byte the host sent, probes included, across message boundaries.
    Bytes received;

    void SendAt(uint64_t micros, Bytes bytes) { pending_.push_back({micros, std::move(bytes)}); }

    // Bytes are gathered from 0xF0 to 0xF7, and a new 0xF0 drops any partial message. Only a
    // complete message is parsed, and anything other than a status request is ignored.
    void Receive(const uint8_t* bytes, size_t size, uint64_t now) override {
        for (size_t i = 0; i < size; ++i) {
            received.push_back(bytes[i]);
            if (bytes[i] == 0xF0) message_.clear();
            message_.push_back(bytes[i]);
            if (bytes[i] != 0xF7) continue;
            orvex::HostMessage m = orvex::ParseHostMessage(message_.data(), static_cast<uint32_t>(message_.size()));
            if (m.kind != orvex::HostMessage::kStatusRequest || !answers) continue;
            if (!canned.empty()) {
                SendAt(now + replyDelay, canned);
                continue;
            }
            Bytes values;
            // Both ends are included, so m.count + 1 values go out. The trace test's request for
            // registers 1-24 is built with 23, which makes the count one less than the number of
            // registers.
            for (uint32_t r = m.reg; r <= uint32_t(m.reg) + m.count; ++r) values.push_back(uint8_t(r));
            SendAt(now + replyDelay, orvex::EncodeStatusResponse(m.reg, values.data(), uint32_t(values.size()),
                                                                 m.longForm));
        }
    }
    // Every pending block whose due time has passed goes out, in the order it was queued; later
    // blocks wait for a later pass.
    void Transmit(uint64_t now, std::vector<uint8_t>& out) override {
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->first <= now) {
                out.insert(out.end(), it->second.begin(), it->second.end());
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
    }

private:
    // Each entry pairs a due time in microseconds with the bytes to send.
    std::vector<std::pair<uint64_t, Bytes>> pending_;
    // The message currently being assembled in Receive.
    Bytes message_;
};

class MidiTransportTest : public ::testing::Test {
protected:
    TempDir dir;
    ChangeDir cd{dir.path};
    VirtualMidi vm;

    // The virtual clock and the routing of WinMM calls to the virtual system are set before any
    // test builds a COrvexMIDI. The log program names the file that LogText reads in the scratch
    // directory.
    void SetUp() override {
        plat::UseVirtualClock(true);
        orvex::LogSetProgram(orvex::LogProgram::OrvexUpdate);
        vm.Install();
        COrvexMIDI::SetWinMMApi(&VirtualMidi::Api());
        // The virtual MIDI system has no thread under the virtual clock: it
        // hands blocks back (and sets the ports' events) when the waits run it.
        plat::SetIdleHook([this] { vm.Pump(); });
    }
    // The hook and the API table are undone, and LogClose lets the next test's log start in its
    // own scratch directory.
    void TearDown() override {
        plat::SetIdleHook(nullptr);
        COrvexMIDI::SetWinMMApi(nullptr);
        orvex::LogClose();
    }
    // Closing first puts everything written so far on disk. Tests take the returned size as an
    // offset and search after it, so they see only the lines written since.
    std::string LogText() {
        orvex::LogClose();
        return ReadFileText("OrvexUpdate.log");
    }
    // The buffer is zeroed, so a call that writes nothing yields an empty string.
    static std::string Description(COrvexMIDI& midi, uint16_t n) {
        char text[255] = {};
        midi.GetConnectionDescription(n, text, sizeof text);
        return text;
    }
    // Everything that arrived, one Read at a time, as the link polls.
    std::vector<Bytes> ReadAll(COrvexMIDI& midi, int32_t size = 4095) {
        std::vector<Bytes> chunks;
        // At least one byte, so data() is valid even for a size of 0 or less; Read still gets the
        // size as given.
        Bytes buffer(size_t(size > 0 ? size : 1));
        for (;;) {
            int32_t received = -1;
            EXPECT_EQ(midi.Read(buffer.data(), size, &received), 0);
            // Stops at the first Read that hands nothing back, so each chunk is what one Read
            // returned.
            if (received <= 0) return chunks;
            chunks.emplace_back(buffer.begin(), buffer.begin() + received);
        }
    }
};

// The eight-byte block the transport is expected to send to each probed output. Only the two
// middle bytes differ, per device, as the first test's table lists.
Bytes Probe(uint8_t r1, uint8_t r2) { return {0xF0, 0x00, 0x01, 0x6B, r1, r2, 0x00, 0xF7}; }

TEST_F(MidiTransportTest, ProbesEveryOutputAndPairsAnsweringInputsInInputOrder) {
    std::vector<int> outs, ins;
    // All 64 device numbers are taken, but only three inputs. Unit b is cabled from output 63 to
    // input 0 and unit a from output 5 to input 2. Input 1 hears nothing, which is what puts the
    // 500 ms time-out in the log.
    for (int d = 0; d < 64; ++d) outs.push_back(vm.AddOutPort("Out " + std::to_string(d)));
    for (int d = 0; d < 3; ++d) ins.push_back(vm.AddInPort("In " + std::to_string(d)));
    TestUnit a, b;
    vm.Connect(outs[5], ins[2], &a);
    vm.Connect(outs[63], ins[0], &b);

    COrvexMIDI midi;
    ASSERT_EQ(midi.Open(), 0);

    // Devices at both ends of each half of 0-63, each of which must have been sent exactly one
    // probe.
    struct {
        int device;
        Bytes probe;
    } probes[] = {
        {0, Probe(0x6A, 0x00)}, {5, Probe(0x6A, 0x14)}, {31, Probe(0x6A, 0x7C)},
        {32, Probe(0x6B, 0x00)}, {63, Probe(0x6B, 0x7C)},
    };
    for (const auto& p : probes) {
        ASSERT_EQ(vm.SentBlocks(outs[p.device]).size(), 1u) << p.device;
        EXPECT_EQ(vm.SentBlocks(outs[p.device])[0], p.probe) << p.device;
    }
    // The unit on output 5 answered 72 14: register 69, output device 5.
    EXPECT_EQ(a.received, Probe(0x6A, 0x14));

    // The names are those of the answering outputs, listed in input order: b on input 0 before a
    // on input 2.
    uint16_t count = 0, current = 0;
    midi.GetNumConnections(&count);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(Description(midi, 0), "Out 63");  // input 0 comes first
    EXPECT_EQ(Description(midi, 1), "Out 5");
    midi.GetCurrentConnection(&current);
    EXPECT_EQ(current, orvex::kTransportNoConnection);
    // Open leaves every port closed; only SelectConnection opens the pair.
    EXPECT_EQ(vm.OpenHandles(), 0);

    std::string log = LogText();
    EXPECT_NE(log.find("Found Out Port [Out 0]"), std::string::npos);
    EXPECT_NE(log.find("Found In Port [In 1]"), std::string::npos);
    // The wait logs the first reading past its deadline: 501 against 500.
    EXPECT_NE(log.find("COrvexMIDI::WaitForDone Timeout! Elapsed 501 Timeout 500"), std::string::npos);
    EXPECT_NE(log.find("COrvexMIDI::Open: Input WaitForDone Timeout!"), std::string::npos);

    ASSERT_EQ(midi.SelectConnection(1), 0);
    EXPECT_TRUE(midi.IsOpen());
    EXPECT_TRUE(vm.IsOpen(outs[5]) && vm.IsOpen(ins[2]));
    EXPECT_EQ(midi.SelectConnection(1), 0);  // current: nothing is touched
    // Two opens of output 5, one for its probe during Open and one for the first selection; the
    // repeated selection added none.
    EXPECT_EQ(vm.CallCount(Call::OutOpen, outs[5]), 2u);
    EXPECT_EQ(midi.SetSlotTarget(true), 1);

    // Opening again while connected closes the pair first, so its ports can be probed.
    ASSERT_EQ(midi.Open(), 0);
    midi.GetNumConnections(&count);
    EXPECT_EQ(count, 2);
    EXPECT_FALSE(midi.IsOpen());
    EXPECT_EQ(vm.OpenHandles(), 0);
    // A second probe on output 5 shows its port was free to be probed again.
    EXPECT_EQ(vm.SentBlocks(outs[5]).size(), 2u);
}

TEST_F(MidiTransportTest, OnlyDevicesBelow64AreLookedAt) {
    std::vector<int> outs, ins;
    // Unit `seen` sits on 63/63, the highest pair looked at. beyondOut answers only on output 66,
    // and beyondIn is probed on output 2 but answers into input 67.
    for (int d = 0; d < 70; ++d) outs.push_back(vm.AddOutPort("Out " + std::to_string(d)));
    for (int d = 0; d < 70; ++d) ins.push_back(vm.AddInPort("In " + std::to_string(d)));
    TestUnit seen, beyondOut, beyondIn;
    vm.Connect(outs[63], ins[63], &seen);
    vm.Connect(outs[66], ins[1], &beyondOut);
    vm.Connect(outs[2], ins[67], &beyondIn);

    COrvexMIDI midi;
    ASSERT_EQ(midi.Open(), 0);
    uint16_t count = 0;
    midi.GetNumConnections(&count);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(Description(midi, 0), "Out 63");
    // Devices 64-69 get neither a capabilities query nor a probe.
    for (int d = 64; d < 70; ++d) {
        EXPECT_EQ(vm.CallCount(Call::OutGetDevCaps, outs[d]), 0u) << d;
        EXPECT_EQ(vm.CallCount(Call::InGetDevCaps, ins[d]), 0u) << d;
        EXPECT_TRUE(vm.SentBlocks(outs[d]).empty()) << d;
    }
    EXPECT_TRUE(beyondOut.received.empty());
    EXPECT_FALSE(beyondIn.received.empty());  // probed, but its answer goes to input 67
}

TEST_F(MidiTransportTest, OnlyAWellFormedAnswerForAProbedOutputMakesAConnection) {
    // Register 64 + d in bytes 4-5 of a one-register short response.
    auto answer = [](int reg, size_t length = 10, uint8_t id3 = 0x6B, uint8_t type = 0x70) {
        // For answer(65): byte 4 is 0x70 | (65 >> 5) = 0x72 and byte 5 is (65 & 0x1F) << 2 = 0x04.
        // Zeros pad the block to `length` before the closing 0xF7, 10 bytes by default.
        Bytes b = {0xF0, 0x00, 0x01, id3, uint8_t(type | (reg >> 5)), uint8_t((reg & 0x1F) << 2), 0x00};
        while (b.size() + 1 < length) b.push_back(0x00);
        b.push_back(0xF7);
        return b;
    };
    // Only Out B is cabled to the input, yet "answer naming output 0" connects to Out A. The
    // connection comes from the output named in the answer, not from the port whose probe the unit
    // heard.
    struct Case {
        const char* what;
        Bytes canned;
        const char* connectsTo;  // output name, or null for none
    } cases[] = {
        {"answer for output 1", answer(65), "Out B"},
        {"answer naming output 0", answer(64), "Out A"},
        {"9 bytes", answer(65, 9), nullptr},
        {"11 bytes", answer(65, 11), nullptr},
        {"other manufacturer", answer(65, 10, 0x6C), nullptr},
        {"a status request", answer(65, 10, 0x6B, 0x68), nullptr},
        {"register 9 reported by a busy unit", answer(9), nullptr},
        {"an output that was not probed (synth)", answer(66), nullptr},
        {"an output that does not exist", answer(64 + 40), nullptr},
    };
    // Out A is never cabled; it exists so that output 0 can be named.
    int outA = vm.AddOutPort("Out A");
    int outB = vm.AddOutPort("Out B");
    // Not hardware, so output 2 is never probed, and answer(66), which names it, must be refused.
    vm.AddOutPort("Synth", false);
    int in = vm.AddInPort("In");
    (void)outA;
    for (const auto& c : cases) {
        // A fresh unit for each case, unplugged again at the end of the iteration before it goes
        // out of scope.
        TestUnit unit;
        unit.canned = c.canned;
        vm.Connect(outB, in, &unit);
        COrvexMIDI midi;
        // Open returns 1 when no valid answer arrived.
        uint16_t status = midi.Open();
        uint16_t count = 0;
        midi.GetNumConnections(&count);
        if (c.connectsTo) {
            EXPECT_EQ(status, 0) << c.what;
            ASSERT_EQ(count, 1) << c.what;
            EXPECT_EQ(Description(midi, 0), c.connectsTo) << c.what;
        } else {
            EXPECT_EQ(status, 1) << c.what;
            EXPECT_EQ(count, 0) << c.what;
        }
        EXPECT_EQ(vm.OpenHandles(), 0) << c.what;
        // Disconnects the unit before it is destroyed at the end of the iteration.
        vm.Connect(outB, in, nullptr);
    }
}

TEST_F(MidiTransportTest, AllInputsShareOneDeadline) {
    int out = vm.AddOutPort("Out");
    std::vector<int> ins;
    for (int i = 0; i < 4; ++i) ins.push_back(vm.AddInPort("In " + std::to_string(i)));
    // Input 0 hears nothing. Inputs 1, 2 and 3 hear an answer naming output 0
    // at 100, 450 and 600 ms, sent by units whose own outputs are synthesizer
    // ports (never probed).
    TestUnit silent;
    silent.answers = false;
    vm.Connect(out, ins[0], &silent);
    // Read before the replies are scheduled and before Open, so each delay counts from just before
    // probing.
    uint64_t start = plat::ClockMicros();
    TestUnit late[3];
    const uint64_t delays[3] = {100 * kMs, 450 * kMs, 600 * kMs};
    Bytes answer = {0xF0, 0x00, 0x01, 0x6B, 0x72, 0x00, 0x00, 0x00, 0x00, 0xF7};  // names output 0
    for (int i = 0; i < 3; ++i) {
        // Not hardware, so not probed: only "Out" gets a probe, which the silent unit on input 0
        // ignores. These replies are sent on schedule whether or not anything asked.
        int pseudoOut = vm.AddOutPort("Unused " + std::to_string(i), false);  // not probed
        vm.Connect(pseudoOut, ins[i + 1], &late[i]);
        late[i].SendAt(start + delays[i], answer);
    }

    COrvexMIDI midi;
    ASSERT_EQ(midi.Open(), 0);
    // One 500 ms deadline across all four inputs, against the two seconds a wait per input would
    // take.
    uint64_t took = plat::ClockMicros() - start;
    EXPECT_GE(took, 500 * kMs);
    EXPECT_LT(took, 520 * kMs);  // not 500 ms for each input
    uint16_t count = 0;
    midi.GetNumConnections(&count);
    EXPECT_EQ(count, 2);  // inputs 1 and 2: done before their first look
    std::string log = LogText();
    size_t first = log.find("Input WaitForDone Timeout!");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(log.find("Input WaitForDone Timeout!", first + 1), std::string::npos);  // input 3 too
}

TEST_F(MidiTransportTest, CandidatesByPortKindNameFilterAndVirtualMidiSuffix) {
    struct Port {
        const char* name;
        bool hardware;
    };
    // Output 1 ends in "Virtual MIDI" and is never probed, even with no filter. Output 2 has the
    // same words but not at the end, and is probed. Output 3 is not a hardware port.
    const Port outPorts[] = {{"Orvex USB MIDI", true},    {"Loop Virtual MIDI", true}, {"Virtual MIDI Loop", true},
                             {"GS Wavetable Synth", false}, {"MIDI", true}};
    // Inputs carry no kind. With no filter, "GS Wavetable Synth" is opened, while "Loop Virtual
    // MIDI" and "Virtual MIDI" are skipped for their ending.
    const char* inPorts[] = {"Orvex USB MIDI", "Loop Virtual MIDI", "GS Wavetable Synth", "Virtual MIDI"};
    // The filter match is case-sensitive, so "orvex" finds nothing. "Loop" leaves only an input
    // that ends in "Virtual MIDI", so Open stops before sending any probe. "Synth" matches only
    // the non-hardware output.
    struct Case {
        const char* filter;
        std::vector<int> probedOuts, openedIns;
        const char* logText;
    } cases[] = {
        {"", {0, 2, 4}, {0, 2}, "Found Out Port [Virtual MIDI Loop]"},
        {"Orvex", {0}, {0}, "Found In Port [Orvex USB MIDI]"},
        {"orvex", {}, {}, "COrvexMIDI::Open: No Output Ports"},
        {"Loop", {}, {}, "COrvexMIDI::Open: No Input Ports"},  // probes need an input first
        {"Synth", {}, {}, "COrvexMIDI::Open: No Output Ports"},
    };
    for (const auto& c : cases) {
        // Each case installs its own system, so port numbers and call counts start afresh;
        // vm.Install() puts the fixture's back afterwards for TearDown.
        VirtualMidi local;
        local.Install();
        std::vector<int> outs, ins;
        for (const auto& p : outPorts) outs.push_back(local.AddOutPort(p.name, p.hardware));
        for (const char* n : inPorts) ins.push_back(local.AddInPort(n));
        // The log is appended across cases, so each case searches only past this offset.
        size_t logStart = LogText().size();
        COrvexMIDI midi;
        midi.SetPortNameFilter(c.filter);
        // Returns 1 in every case because no unit is cabled.
        EXPECT_EQ(midi.Open(), 1) << c.filter;  // nothing answers
        for (size_t i = 0; i < outs.size(); ++i) {
            bool probed = std::find(c.probedOuts.begin(), c.probedOuts.end(), int(i)) != c.probedOuts.end();
            EXPECT_EQ(local.SentBlocks(outs[i]).size(), probed ? 1u : 0u) << c.filter << " out " << i;
        }
        for (size_t i = 0; i < ins.size(); ++i) {
            bool opened = std::find(c.openedIns.begin(), c.openedIns.end(), int(i)) != c.openedIns.end();
            EXPECT_EQ(local.CallCount(Call::InOpen, ins[i]), opened ? 1u : 0u) << c.filter << " in " << i;
        }
        EXPECT_NE(LogText().find(c.logText, logStart), std::string::npos) << c.filter;
        EXPECT_EQ(local.OpenHandles(), 0);
    }
    vm.Install();
}

TEST_F(MidiTransportTest, MessagesArriveInRoundRobinBuffersAndSplitAcrossThem) {
    auto message = [](size_t length, uint8_t fill) {
        Bytes m(length, fill);
        m.front() = 0xF0;
        m.back() = 0xF7;
        return m;
    };
    // A long response for registers 1024-2047 is 1182 bytes.
    Bytes values(1024, 0x5A);
    // 512-byte input buffers split the 1182 bytes into 512 + 512 + 158.
    Bytes big = orvex::EncodeStatusResponse(1024, values.data(), 1024, true);
    ASSERT_EQ(big.size(), 1182u);
    // With short then long, the 10 bytes fill one buffer alone and the 600 split 512 + 88 over the
    // next two. With a 4-byte reader, each Read returns the first 4 bytes of a buffer, the other 6
    // are lost, and the next Read moves to the next buffer.
    struct Case {
        const char* what;
        std::vector<Bytes> sent;
        int32_t readSize;
        std::vector<size_t> chunks;
        uint32_t failAddBuffer;  // buffer index that cannot be armed (4: none)
    } cases[] = {
        {"one long message", {big}, 4095, {512, 512, 158}, 4},
        {"short then long", {message(10, 1), message(600, 2)}, 4095, {10, 512, 88}, 4},
        {"small reader buffer loses the rest", {message(10, 3), message(10, 4)}, 4, {4, 4}, 4},
        {"a buffer out of use is passed over", {message(10, 5), message(10, 6), message(10, 7)}, 4095, {10, 10, 10}, 1},
    };
    for (const auto& c : cases) {
        VirtualMidi local;
        local.Install();
        int out = local.AddOutPort("Out");
        int in = local.AddInPort("In");
        TestUnit unit;
        local.Connect(out, in, &unit);
        COrvexMIDI midi;
        ASSERT_EQ(midi.Open(), 0) << c.what;
        // Armed after Open, so it hits the arming done by SelectConnection: the first buffer is
        // let through and the second fails.
        if (c.failAddBuffer < 4) local.FailCalls(Call::InAddBuffer, in, c.failAddBuffer, 1, 1);
        ASSERT_EQ(midi.SelectConnection(0), 0) << c.what;
        Bytes all;
        for (const Bytes& m : c.sent) {
            unit.SendAt(plat::ClockMicros(), m);
            all.insert(all.end(), m.begin(), m.end());
        }
        // Lets 10 ms pass on the virtual clock so the unit's Transmit releases the blocks, then
        // Pump hands them to the transport.
        plat::Sleep(10);
        local.Pump();
        std::vector<Bytes> chunks = ReadAll(midi, c.readSize);
        ASSERT_EQ(chunks.size(), c.chunks.size()) << c.what;
        Bytes got;
        for (size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(chunks[i].size(), c.chunks[i]) << c.what << " chunk " << i;
            got.insert(got.end(), chunks[i].begin(), chunks[i].end());
        }
        // The whole stream is expected back only when the reader's buffer is at least as large as
        // one input buffer.
        if (c.readSize >= 512) {
            EXPECT_EQ(got, all) << c.what;
        } else {
            EXPECT_EQ(chunks[0], Bytes(c.sent[0].begin(), c.sent[0].begin() + 4));
            EXPECT_EQ(chunks[1], Bytes(c.sent[1].begin(), c.sent[1].begin() + 4));
        }
        // The buffers keep coming round.
        unit.SendAt(plat::ClockMicros(), message(20, 9));
        plat::Sleep(10);
        local.Pump();
        // Every buffer has been filled once by now, so this single message arriving shows they
        // were armed again after their reads.
        std::vector<Bytes> again = ReadAll(midi);
        ASSERT_EQ(again.size(), 1u) << c.what;
        EXPECT_EQ(again[0], message(20, 9)) << c.what;
        midi.Close();
        EXPECT_EQ(local.OpenHandles(), 0) << c.what;
    }
    vm.Install();
}

TEST_F(MidiTransportTest, WriteTimeOutIsPointSixFourMillisecondsAByte) {
    // 100 bytes at 1600 bytes a second take 62.5 ms, under the 64 ms time-out; at 1500 they take
    // 66.7 ms, and the first reading past 64 is logged as 65. Likewise, 8 bytes at 1000 take 8 ms
    // against 5, and 1 byte at 500 takes 2 ms against 0.
    struct Case {
        int32_t length;
        uint32_t bytesPerSecond;
        bool ok;
        const char* logText;  // on a time-out
    } cases[] = {
        {100, 1600, true, nullptr},
        {100, 1500, false, "COrvexMIDI::WaitForDone Timeout! Elapsed 65 Timeout 64"},
        {8, 1700, true, nullptr},
        {8, 1000, false, "COrvexMIDI::WaitForDone Timeout! Elapsed 6 Timeout 5"},
        {1, 0, true, nullptr},
        {1, 500, false, "COrvexMIDI::WaitForDone Timeout! Elapsed 1 Timeout 0"},
        {152, VirtualMidi::kDinBytesPerSecond, true, nullptr},
    };
    // 0.64 ms a byte, truncated: 100 gives 64, 8 gives 5.12 and so 5, and 1 gives 0.64 and so 0.
    EXPECT_EQ(COrvexMIDI::WriteTimeoutMs(100), 64u);
    EXPECT_EQ(COrvexMIDI::WriteTimeoutMs(8), 5u);
    EXPECT_EQ(COrvexMIDI::WriteTimeoutMs(1), 0u);

    int out = vm.AddOutPort("Out");
    int in = vm.AddInPort("In");
    TestUnit unit;
    vm.Connect(out, in, &unit);
    COrvexMIDI midi;
    ASSERT_EQ(midi.Open(), 0);
    ASSERT_EQ(midi.SelectConnection(0), 0);
    for (const auto& c : cases) {
        // Each case reuses the same open connection at a new cable rate.
        vm.SetByteRate(out, c.bytesPerSecond);
        Bytes block(size_t(c.length), 0x11);
        size_t logStart = LogText().size();
        size_t sentBefore = vm.SentBlocks(out).size();
        EXPECT_EQ(midi.Write(block.data(), c.length), c.ok ? 0 : 1) << c.length << " at " << c.bytesPerSecond;
        // The block reaches the port in every case, whether or not the wait timed out.
        EXPECT_EQ(vm.SentBlocks(out).size(), sentBefore + 1);
        // Handed back either way (a time-out resets the port), so the next block can go.
        EXPECT_EQ(vm.QueuedHeaders(out), 0);
        std::string log = LogText().substr(logStart);
        if (c.logText) {
            EXPECT_NE(log.find(c.logText), std::string::npos) << log;
            EXPECT_NE(log.find("COrvexMIDI::Write: WaitForDone Timeout!"), std::string::npos) << log;
        } else {
            EXPECT_EQ(log, "");
        }
    }
    midi.Close();
    // After Close the write fails at once and nothing is sent.
    EXPECT_EQ(midi.Write(Bytes{0xF0, 0xF7}.data(), 2), 1);
    EXPECT_NE(LogText().find("COrvexMIDI::Write: hMidiOut is NULL!"), std::string::npos);
}

// The writer's thread held up between looking at the block and reading the
// clock: the reading is past the deadline, but the block went out in time.
uint64_t g_heldUpMicros = 0;
// With 1: the first reading sees 1, drops it to 0 and passes. The second sees 0 and jumps the
// clock first; std::exchange zeroes the jump, so it happens only once.
int g_readingsBeforeHoldUp = 0;  // the wait's start is read first
uint32_t ORVEX_WINAPI HeldUpTimeGetTime() {
    if (g_heldUpMicros && g_readingsBeforeHoldUp-- == 0) plat::AdvanceVirtualClock(std::exchange(g_heldUpMicros, 0));
    // The time returned is read after any jump.
    return VirtualMidi::Api().timeGetTime();
}

TEST_F(MidiTransportTest, AWaitHeldUpPastItsDeadlineDoesNotFailABlockThatIsDone) {
    int out = vm.AddOutPort("Out");
    int in = vm.AddInPort("In");
    TestUnit unit;
    vm.Connect(out, in, &unit);
    // A copy of the virtual table with only timeGetTime replaced. The shared table is put back at
    // the end, before `api` goes out of scope.
    winmm::WinMMApi api = VirtualMidi::Api();
    api.timeGetTime = HeldUpTimeGetTime;
    COrvexMIDI::SetWinMMApi(&api);
    COrvexMIDI midi;
    ASSERT_EQ(midi.Open(), 0);
    ASSERT_EQ(midi.SelectConnection(0), 0);
    vm.SetByteRate(out, VirtualMidi::kDinBytesPerSecond);  // 8 bytes: 2.56 ms of a 5 ms wait
    // A 20 ms hold-up, far past the 5 ms deadline, then the same write with none.
    for (uint64_t heldUp : {20 * kMs, uint64_t{0}}) {
        Bytes block(8, 0x11);
        size_t logStart = LogText().size();
        g_heldUpMicros = heldUp;
        g_readingsBeforeHoldUp = 1;
        // Succeeds and logs nothing in both passes: a block that is done is not failed over a late
        // clock reading.
        EXPECT_EQ(midi.Write(block.data(), 8), 0) << heldUp;
        EXPECT_EQ(LogText().substr(logStart), "") << heldUp;
    }
    midi.Close();
    COrvexMIDI::SetWinMMApi(&VirtualMidi::Api());
}

// The write sleeps on the output port's event between looks at the block:
// it returns when the driver hands the block back, having read the clock a
// few times, where a polling wait reads it at every pass.
uint32_t g_clockReadings = 0;
// Counts every clock reading the transport makes.
uint32_t ORVEX_WINAPI CountedTimeGetTime() {
    ++g_clockReadings;
    return VirtualMidi::Api().timeGetTime();
}

TEST_F(MidiTransportTest, AWriteReturnsWhenTheDriverSignalsTheBlockDone) {
    int out = vm.AddOutPort("Out");
    int in = vm.AddInPort("In");
    TestUnit unit;
    vm.Connect(out, in, &unit);
    winmm::WinMMApi api = VirtualMidi::Api();
    api.timeGetTime = CountedTimeGetTime;
    COrvexMIDI::SetWinMMApi(&api);
    COrvexMIDI midi;
    ASSERT_EQ(midi.Open(), 0);
    ASSERT_EQ(midi.SelectConnection(0), 0);
    vm.SetByteRate(out, VirtualMidi::kDinBytesPerSecond);  // 320 us a byte
    // On the cable, 152 bytes take 48.64 ms, 8 take 2.56 ms and 100 take 32 ms.
    for (int32_t length : {152, 8, 100}) {
        Bytes block(size_t(length), 0x11);
        size_t logStart = LogText().size();
        g_clockReadings = 0;
        const uint64_t start = plat::ClockMicros();
        EXPECT_EQ(midi.Write(block.data(), length), 0) << length;
        const uint64_t took = plat::ClockMicros() - start;
        // No sooner than the bytes' time on the cable.
        EXPECT_GE(took, uint64_t(length) * 320) << length;
        EXPECT_LT(took, uint64_t(length) * 320 + 200) << length;  // one slice of the wait, not a poll tick
        // A handful of readings; a polling wait would read the clock on every pass.
        EXPECT_LE(g_clockReadings, 6u) << length;
        EXPECT_EQ(unit.received.size() >= size_t(length), true);
        EXPECT_EQ(LogText().substr(logStart), "") << length;
    }
    midi.Close();
    COrvexMIDI::SetWinMMApi(&VirtualMidi::Api());
}

// Kernel plus user time; the division by 1e7 takes both counts as 100-nanosecond units.
double ProcessorSeconds() {
    uint64_t kernel = 0, user = 0;
    EXPECT_TRUE(plat::GetProcessTimes(&kernel, &user));
    return double(kernel + user) / 1e7;
}

// The same on the real clock, where the driver hands blocks back from its own
// thread: each write lasts as long as its bytes take on the cable, and the
// writer sleeps meanwhile. A block that never comes back fails the write at
// its time-out with the wait's texts, again without spinning.
TEST_F(MidiTransportTest, OnTheRealClockAWriteSleepsUntilTheBlockIsDoneOrItsTimeOut) {
    // Real time from here on; the virtual clock is turned back on at the end of the test.
    plat::UseVirtualClock(false);
    int out = vm.AddOutPort("Out");
    int in = vm.AddInPort("In");
    TestUnit unit;
    vm.Connect(out, in, &unit);
    COrvexMIDI midi;
    ASSERT_EQ(midi.Open(), 0);
    ASSERT_EQ(midi.SelectConnection(0), 0);
    vm.SetByteRate(out, VirtualMidi::kDinBytesPerSecond);

    const double cpu0 = ProcessorSeconds();
    const uint64_t start = plat::ClockMicros();
    for (int k = 0; k < 10; ++k) {
        Bytes packet(152, uint8_t(k));
        const uint64_t t0 = plat::ClockMicros();
        ASSERT_EQ(midi.Write(packet.data(), 152), 0) << k;
        const uint64_t took = plat::ClockMicros() - t0;
        // 152 × 320 µs is 48.64 ms, less up to 1 ms for the clock tick's rounding.
        EXPECT_GE(took, 152u * 320 - 1000) << k;  // the tick's rounding, at most
        EXPECT_LT(took, 152u * 320 + 30 * kMs) << k;
    }
    const double wall = double(plat::ClockMicros() - start) / 1e6;
    const double cpu = ProcessorSeconds() - cpu0;
    // Under a tenth of the elapsed time spent on the processor, which a wait that spins would
    // exceed.
    EXPECT_LT(cpu, 0.1 * wall) << cpu << " s of processor time in " << wall << " s";

    // The cable stalls for 10 s: the 152-byte block's 97 ms pass first.
    vm.DelayBytes(out, 0, 1, 10'000 * kMs);
    const size_t logStart = LogText().size();
    const double cpu1 = ProcessorSeconds();
    const uint64_t t1 = plat::ClockMicros();
    Bytes packet(152, 0x55);
    EXPECT_EQ(midi.Write(packet.data(), 152), 1);
    const uint64_t took = plat::ClockMicros() - t1;
    // The time-out for 152 bytes is 97.28 ms, truncated to 97.
    EXPECT_GE(took, 97u * kMs);
    EXPECT_LT(took, 97u * kMs + 30 * kMs);
    EXPECT_LT(ProcessorSeconds() - cpu1, 0.03);
    const std::string log = LogText().substr(logStart);
    // On a real clock the first reading past the deadline may land anywhere from 98 to 129 ms.
    EXPECT_TRUE(std::regex_search(log, std::regex("COrvexMIDI::WaitForDone Timeout! Elapsed (98|99|1[0-2][0-9]) Timeout 97\n")))
        << log;
    EXPECT_NE(log.find("COrvexMIDI::Write: WaitForDone Timeout!"), std::string::npos) << log;
    EXPECT_EQ(vm.QueuedHeaders(out), 0);  // the reset handed it back
    midi.Close();
    plat::UseVirtualClock(true);
}

TEST_F(MidiTransportTest, UnplugDuringAWriteClosesThePairAndOpenFindsTheUnitAgain) {
    int out = vm.AddOutPort("Out");
    int in = vm.AddInPort("In");
    TestUnit unit;
    vm.Connect(out, in, &unit);
    COrvexMIDI midi;
    ASSERT_EQ(midi.Open(), 0);
    ASSERT_EQ(midi.SelectConnection(0), 0);
    vm.SetByteRate(out, VirtualMidi::kDinBytesPerSecond);
    unit.received.clear();

    // 152 bytes take 48.6 ms on the cable; the cable is pulled after 10 ms.
    // The driver of the vanished port keeps the block through the reset, and
    // gives it back only when the port is closed.
    vm.UnplugAt(out, plat::ClockMicros() + 10 * kMs);
    {
        Bytes packet(152, 0x22);  // the caller's bytes go away right after the call
        EXPECT_EQ(midi.Write(packet.data(), 152), 1);
    }
    // Only part of the block left before the cable was pulled.
    EXPECT_GT(unit.received.size(), 0u);
    EXPECT_LT(unit.received.size(), 152u);
    std::string log = LogText();
    EXPECT_NE(log.find("COrvexMIDI::WaitForDone Timeout! Elapsed 98 Timeout 97"), std::string::npos) << log;
    // The reset fails on the vanished port, so the write gives up the pair rather than wait for
    // the block.
    EXPECT_NE(log.find("COrvexMIDI::Write: midiOutReset Failed! 6"), std::string::npos) << log;
    EXPECT_NE(log.find("COrvexMIDI::Write: Port keeps the block, closing the connection"), std::string::npos) << log;
    EXPECT_FALSE(midi.IsOpen());
    EXPECT_EQ(vm.OpenHandles(), 0);
    // No header remains queued once the ports were closed.
    EXPECT_EQ(vm.QueuedHeaders(-1), 0);
    uint16_t current = 0;
    midi.GetCurrentConnection(&current);
    // The connection number stays 0 after the pair was closed.
    EXPECT_EQ(current, 0);

    Bytes next(8, 0x33);
    // The closed pair leaves no output handle, so the next write fails with its own log line.
    EXPECT_EQ(midi.Write(next.data(), 8), 1);
    EXPECT_NE(LogText().find("COrvexMIDI::Write: hMidiOut is NULL!"), std::string::npos);

    // The caller's recovery: open again (nothing to find while unplugged), then after replugging.
    EXPECT_EQ(midi.Open(), 1);
    EXPECT_NE(LogText().find("COrvexMIDI::Open: No Output Ports"), std::string::npos);
    // Once plugged back, a fresh Open and selection work with the same output.
    vm.Plug(out);
    ASSERT_EQ(midi.Open(), 0);
    ASSERT_EQ(midi.SelectConnection(0), 0);
    EXPECT_EQ(midi.Write(next.data(), 8), 0);
    midi.Close();
    EXPECT_EQ(vm.OpenHandles(), 0);
}

TEST_F(MidiTransportTest, ABlockHeldByAPortThatWillNotCloseOutlivesTheTransport) {
    int out = vm.AddOutPort("Out");
    int in = vm.AddInPort("In");
    TestUnit unit;
    vm.Connect(out, in, &unit);
    {
        COrvexMIDI midi;
        ASSERT_EQ(midi.Open(), 0);
        ASSERT_EQ(midi.SelectConnection(0), 0);
        vm.SetByteRate(out, VirtualMidi::kDinBytesPerSecond);
        vm.UnplugAt(out, plat::ClockMicros() + 10 * kMs);
        vm.FailCalls(Call::OutClose, out, 0, 2, 1);  // the close and its retry
        Bytes packet(152, 0x22);
        EXPECT_EQ(midi.Write(packet.data(), 152), 1);
        EXPECT_NE(LogText().find("midiOutClose Failed! 1"), std::string::npos);
        EXPECT_FALSE(midi.IsOpen());

        // The transport carries on with buffers of its own.
        vm.Plug(out);
        ASSERT_EQ(midi.Open(), 0);
        ASSERT_EQ(midi.SelectConnection(0), 0);
        // The transport takes a new write while its first block is still held by the old port.
        EXPECT_EQ(midi.Write(packet.data(), 152), 0);
        midi.Close();
    }
    // The driver still holds the first block after the transport has gone,
    // and hands it back (writes its flags) when the system goes at the end of
    // the test: memory the address sanitizer watches.
    EXPECT_EQ(vm.QueuedHeaders(out), 1);
    EXPECT_EQ(vm.OpenHandles(), 1);  // a port that refuses to close stays open
}

TEST_F(MidiTransportTest, NoPortStaysOpenWhenOpenOrSelectionFails) {
    // `skip` calls of that kind are let through, then `count` fail. `status` is what Open, or
    // SelectConnection when `select` is set, must return.
    struct Case {
        Call call;
        uint32_t skip, count;
        bool select;  // the failure is meant for SelectConnection
        uint16_t status;
        const char* logText;
    } cases[] = {
        {Call::InPrepareHeader, 1, 1, false, 1, "midiInPrepareHeader Failed!"},
        {Call::InAddBuffer, 1, 1, false, 1, "midiInAddBuffer Failed!"},
        {Call::InStart, 1, 1, false, 1, "midiInAddBuffer Failed!"},
        {Call::OutPrepareHeader, 1, 1, false, 1, "COrvexMIDI::Open: Write Failed! 00000001"},
        {Call::OutLongMsg, 0, 1, false, 1, "COrvexMIDI::Write: midiOutLongMsg [1] Failed!"},
        // Input 0 hears nothing and is closed first, unchecked; input 1's calls fail.
        {Call::InReset, 1, 1, false, 1, "midiInReset Failed!"},
        {Call::InStop, 1, 1, false, 1, "midiInStop Failed! 1"},
        {Call::InClose, 1, 1, false, 1, "midiInClose Failed!"},
        {Call::OutClose, 0, 1, false, 0, nullptr},  // closed on the second try
        {Call::OutOpen, 2, 1, true, 1, "midiOutOpen [1] Failed!"},
        {Call::InOpen, 2, 1, true, 1, "midiInOpen [1] Failed!"},
        {Call::InStart, 2, 1, true, 1, "COrvexMIDI::SelectConnection: midiInStart Failed 1"},
    };
    for (const auto& c : cases) {
        VirtualMidi local;
        local.Install();
        local.AddOutPort("Out 0");
        int out = local.AddOutPort("Out 1");
        local.AddInPort("In 0");
        int in = local.AddInPort("In 1");
        TestUnit unit;
        local.Connect(out, in, &unit);
        // Armed before Open with a count of 1, so the failure is spent by the time the recovery at
        // the end of the case runs.
        local.FailCalls(c.call, -1, c.skip, c.count, 1);
        size_t logStart = LogText().size();
        COrvexMIDI midi;
        uint16_t status = midi.Open();
        if (c.select) {
            ASSERT_EQ(status, 0);
            status = midi.SelectConnection(0);
            EXPECT_FALSE(midi.IsOpen());
        }
        // The index from the pointer difference tags each message, because several cases fail
        // calls of the same kind.
        const int index = int(&c - cases);
        EXPECT_EQ(status, c.status) << index;
        if (c.logText) {
            EXPECT_NE(LogText().find(c.logText, logStart), std::string::npos) << index << LogText().substr(logStart);
        } else {
            // The OutClose case expects no "Failed" line at all: its retry succeeds and the first
            // failure leaves no trace in the log.
            EXPECT_EQ(LogText().find("Failed", logStart), std::string::npos) << index << LogText().substr(logStart);
        }
        EXPECT_EQ(local.OpenHandles(), 0) << index;
        EXPECT_EQ(local.QueuedHeaders(-1), 0) << index;
        // Nothing stays busy: the next attempt finds the unit.
        EXPECT_EQ(midi.Open(), 0) << index;
        EXPECT_EQ(midi.SelectConnection(0), 0) << index;
        midi.Close();
        EXPECT_EQ(local.OpenHandles(), 0) << index;
    }
    vm.Install();
}

TEST_F(MidiTransportTest, TraceFileHasOneLinePerBlockInBothDirections) {
    std::string path = dir / "midi.trace";
    // Set before the transport is built. The traced system's scope ends, with the transport
    // closed, before the file is read.
    setenv("ORVEX_MIDI_TRACE", path.c_str(), 1);
    {
        VirtualMidi traced;
        traced.Install();
        int out = traced.AddOutPort("Out");
        int in = traced.AddInPort("In");
        TestUnit unit;
        traced.Connect(out, in, &unit);
        COrvexMIDI midi;
        ASSERT_EQ(midi.Open(), 0);
        ASSERT_EQ(midi.SelectConnection(0), 0);
        // Registers 1-24, with a count of 23.
        Bytes request = orvex::EncodeStatusRequest(1, 23, false);
        ASSERT_EQ(midi.Write(request.data(), int32_t(request.size())), 0);
        plat::Sleep(5);
        traced.Pump();
        ASSERT_EQ(ReadAll(midi).size(), 1u);
        midi.Close();
    }
    unsetenv("ORVEX_MIDI_TRACE");
    vm.Install();

    // Seconds, three-digit milliseconds, direction, port number, then each byte as two hex digits
    // after a space.
    const std::regex line(R"((\d+)\.(\d{3}) (OUT|IN) (\d+)((?: [0-9A-F]{2})+))");
    std::istringstream text(ReadFileText(path));
    std::vector<std::string> directions, bytes;
    double last = 0;
    for (std::string l; std::getline(text, l);) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        double t = std::stod(m[1].str() + "." + m[2].str());
        // Times never go backwards from one line to the next.
        EXPECT_GE(t, last);
        last = t;
        EXPECT_EQ(m[4], "0");
        directions.push_back(m[3]);
        // Dropping the leading space leaves n bytes as 3n - 1 characters, hence 17 for six bytes
        // and 36 × 3 - 1 below.
        bytes.push_back(m[5].str().substr(1));
    }
    ASSERT_EQ(directions, (std::vector<std::string>{"OUT", "IN", "OUT", "IN"}));
    EXPECT_EQ(bytes[0], "F0 00 01 6B 6A 00 00 F7");        // the probe
    EXPECT_EQ(bytes[1].substr(0, 17), "F0 00 01 6B 72 00");  // its answer
    EXPECT_EQ(bytes[2], "F0 00 01 6B 68 04 2E F7");        // registers 1-24
    EXPECT_EQ(bytes[3].size(), 36u * 3 - 1);                // a 36-byte response
}

}  // namespace
