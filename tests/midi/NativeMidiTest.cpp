// The WinMM table on RtMidi against a real JACK server: the devices and their
// names, long messages out, input buffers in, the callbacks, and the
// contracts of queued buffers. The far end is a JACK client of the test's own
// (libjack), so every byte crosses the server.
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Platform.h"
#include "platform/PlatformImpl.h"
#include "tests/midi/JackRig.h"
#include "transport/NativeMidi.h"
#include "transport/OrvexMIDI.h"

namespace {

using namespace winmm;

// ---- the naming rule -------------------------------------------------------------------

struct NameCase {
    // The name as the system lists it, in client:port form for JACK or with a trailing client:port
    // address for ALSA.
    const char* full;
    // What szPname must hold for that name.
    const char* name;
};

// Each NameCase runs as its own test, with no JACK server needed.
class NativeNameTest : public ::testing::TestWithParam<NameCase> {};

// Checks the exact result and also the bound: at most MAXPNAMELEN - 1 characters, so that 31 is
// the longest name kept and a terminating zero still fits in szPname.
TEST_P(NativeNameTest, SzPnameHoldsTheNameAsTheSystemGivesItTrimmedToThirtyOne) {
    EXPECT_EQ(NativeDeviceName(GetParam().full), GetParam().name);
    EXPECT_LE(NativeDeviceName(GetParam().full).size(), MAXPNAMELEN - 1);
}

// The cases trace the rule in order: a name of 31 or fewer is kept; a trailing digits:digits
// address is dropped first; a name still over 31 gives way to the part after its first colon; and
// that part is cut to 31. For example, "Midi Through:Midi Through Port-0" is 12 + 1 + 19 = 32 once
// " 14:0" goes, so only "Midi Through Port-0" is left.
INSTANTIATE_TEST_SUITE_P(
    Names, NativeNameTest,
    ::testing::Values(
        NameCase{"orvex-studio:Studio A Out", "orvex-studio:Studio A Out"},                    // JACK, fits
        NameCase{"Midi Through:Midi Through Port-0 14:0", "Midi Through Port-0"},             // ALSA: 32 without the address
        NameCase{"UM-ONE:UM-ONE MIDI 1 20:0", "UM-ONE:UM-ONE MIDI 1"},                        // ALSA, fits once the address goes
        NameCase{"abcdefghijklmnopqrstuvwxyz:abcd", "abcdefghijklmnopqrstuvwxyz:abcd"},       // exactly 31
        NameCase{"abcdefghijklmnopqrstuvwxyz:abcde", "abcde"},                                // 32: the port alone
        NameCase{"a-long-jack-client-name-here:Studio A Out", "Studio A Out"},
        NameCase{"c:0123456789012345678901234567890123456789", "0123456789012345678901234567890"},  // cut to 31
        NameCase{"c:Port 20:0x", "c:Port 20:0x"},                                             // not an address: kept
        NameCase{"no colon at all", "no colon at all"}));

// ---- a JACK client of the test's own as the far end ----------------------------------------

class FarEnd {
public:
    // JackNoStartServer makes a missing server a failed open rather than a new server.
    // JackServerName picks the test's server. JackUseExactName keeps the client name exactly as
    // given, so the devices can be found as "client:port"; a name already taken fails the open and
    // leaves client_ null.
    FarEnd(const std::string& server, const std::string& client) {
        jack_status_t status{};
        client_ = jack_client_open(client.c_str(), jack_options_t(JackNoStartServer | JackServerName | JackUseExactName),
                                   &status, server.c_str());
    }
    // Closing the client also takes its ports off the server, so the devices they gave go with
    // them.
    ~FarEnd() {
        if (client_) jack_client_close(client_);
    }
    // False when the open failed; callers check it before adding ports or activating.
    bool Ok() const { return client_ != nullptr; }
    // A port the computer writes to ("... Out") and one it reads from ("... In").
    void AddSink(const std::string& name) {
        // A JACK input port: the program sees it as a MIDI output device.
        sinks_.push_back(jack_port_register(client_, name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0));
    }
    void AddSource(const std::string& name) {
        // A JACK output port: the program sees it as a MIDI input device; only the first one added
        // ever carries what Send queues.
        sources_.push_back(jack_port_register(client_, name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0));
    }
    // The slot is set to null rather than erased, so Process skips it and the indexes of the other
    // sinks stay as they were.
    void DropSink(size_t i) {
        jack_port_unregister(client_, sinks_[i]);
        sinks_[i] = nullptr;
    }
    // The process callback is set before activation, since JACK takes callbacks only from a client
    // that is not yet active.
    bool Activate() {
        jack_set_process_callback(client_, &FarEnd::Process, this);
        return jack_activate(client_) == 0;
    }
    // Queued under the lock; the next cycle writes it to the first source.
    void Send(std::vector<uint8_t> message) {
        std::lock_guard<std::mutex> hold(lock_);
        out_.push_back(std::move(message));
    }
    // Every byte the sinks heard so far, in order.
    std::vector<uint8_t> Heard() {
        // A copy, so the caller can compare it without holding the lock while the process thread
        // keeps appending.
        std::lock_guard<std::mutex> hold(lock_);
        return heard_;
    }
    // Polls every 5 ms, ms / 5 times (600 tries for the default 3000). True once at least `bytes`
    // have arrived; more may have come.
    bool WaitHeard(size_t bytes, int ms = 3000) {
        for (int i = 0; i < ms / 5; ++i) {
            if (Heard().size() >= bytes) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

private:
    // Runs on JACK's process thread once per cycle, under lock_, so Send and Heard see either a
    // whole cycle's work or none of it.
    static int Process(jack_nframes_t frames, void* self) {
        auto* f = static_cast<FarEnd*>(self);
        std::lock_guard<std::mutex> hold(f->lock_);
        for (jack_port_t* p : f->sinks_) {
            if (!p) continue;
            void* buffer = jack_port_get_buffer(p, frames);
            // Sinks are read in the order they were added, and each sink's events in the order the
            // cycle holds them.
            for (jack_nframes_t i = 0, n = jack_midi_get_event_count(buffer); i < n; ++i) {
                jack_midi_event_t e;
                // Only the bytes are kept; the event's frame time is dropped.
                if (jack_midi_event_get(&e, buffer, i) == 0) f->heard_.insert(f->heard_.end(), e.buffer, e.buffer + e.size);
            }
        }
        for (jack_port_t* p : f->sources_) {
            void* buffer = jack_port_get_buffer(p, frames);
            // Every source buffer is cleared each cycle, since JACK requires a MIDI output buffer
            // to be cleared before events are written to it, and an unused source must still send
            // nothing.
            jack_midi_clear_buffer(buffer);
            // Only the first source sends; any others stay empty.
            if (p != f->sources_.front()) continue;
            // Writes queued messages at frame 0 until the buffer refuses one for lack of room;
            // that one and the rest wait for the next cycle, so the order is kept.
            while (!f->out_.empty() && jack_midi_event_write(buffer, 0, f->out_.front().data(), f->out_.front().size()) == 0)
                f->out_.pop_front();
        }
        // Returning zero keeps the client running.
        return 0;
    }

    // Null when the open failed.
    jack_client_t* client_ = nullptr;
    std::vector<jack_port_t*> sinks_, sources_;
    std::mutex lock_;
    // Grows for the object's whole life; nothing clears it.
    std::vector<uint8_t> heard_;
    // First in, first out: the front is written first and popped only once written.
    std::deque<std::vector<uint8_t>> out_;
};

// A system-exclusive message of `length` bytes: 0xF0, then (seed + 7·i) & 0x7F for each byte
// between, then 0xF7. Seed 3, length 4 gives F0 0A 11 F7. The mask keeps every middle byte under
// 0x80, so none reads as a status byte. Callers pass at least 2, enough for both marks, and vary
// the seed so blocks differ and a mix-up shows.
std::vector<uint8_t> Sysex(size_t length, uint8_t seed) {
    std::vector<uint8_t> m(length);
    m[0] = 0xF0;
    for (size_t i = 1; i + 1 < length; ++i) m[i] = uint8_t((seed + i * 7) & 0x7F);
    m[length - 1] = 0xF7;
    return m;
}

// What a CALLBACK_FUNCTION heard.
struct Heard {
    // The five arguments of the callback, as it was given them.
    void* handle;
    uint32_t message;
    uintptr_t instance, p1, p2;
};
// Guards g_heard, since the callback runs on the driver's thread while the test reads.
std::mutex g_callbackLock;
// Cleared in SetUp, so each test sees only its own callbacks.
std::vector<Heard> g_heard;
// The WinMM callback shape: handle, message, instance, then the two message parameters.
void ORVEX_WINAPI Callback(void* handle, uint32_t message, uintptr_t instance, uintptr_t p1, uintptr_t p2) {
    std::lock_guard<std::mutex> hold(g_callbackLock);
    g_heard.push_back({handle, message, instance, p1, p2});
}
// A copy taken under the lock.
std::vector<Heard> CallbacksSoFar() {
    std::lock_guard<std::mutex> hold(g_callbackLock);
    return g_heard;
}

// dwFlags is written by the driver's thread while the test polls it; reading through atomic_ref
// makes the poll an atomic load. Its acquire order lets whatever was written before a matching
// release store, such as dwBytesRecorded, be seen once MHDR_DONE is.
uint32_t FlagsOf(const MIDIHDR& h) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(h.dwFlags)).load(std::memory_order_acquire);
}

// Polls once a millisecond, ms times; with the sleeps' overshoot the wait can run past ms
// milliseconds.
bool WaitDone(const MIDIHDR& h, int ms = 3000) {
    for (int i = 0; i < ms; ++i) {
        if (FlagsOf(h) & MHDR_DONE) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The index of the first device whose szPname equals `name`, or -1 when none does. A full
// "client:port" name matches only when it is short enough to be kept whole.
int FindDevice(bool out, const std::string& name) {
    const WinMMApi& api = NativeWinMM();
    const uint32_t n = out ? api.midiOutGetNumDevs() : api.midiInGetNumDevs();
    for (uint32_t d = 0; d < n; ++d) {
        // One byte more than szPname, and zeroed, so a name that fills all MAXPNAMELEN bytes
        // without a terminator still ends before the compare.
        char pname[MAXPNAMELEN + 1] = {};
        if (out) {
            MIDIOUTCAPSA caps{};
            // A nonzero result is an error, so that index is passed over.
            if (api.midiOutGetDevCapsA(d, &caps, sizeof caps)) continue;
            std::memcpy(pname, caps.szPname, MAXPNAMELEN);
        } else {
            MIDIINCAPSA caps{};
            if (api.midiInGetDevCapsA(d, &caps, sizeof caps)) continue;
            std::memcpy(pname, caps.szPname, MAXPNAMELEN);
        }
        if (name == pname) return int(d);
    }
    return -1;
}

// A far end of one port, made and active, and the program's device for it:
// an output device when the port is a sink (-1 when any of it failed).
int OnePortDevice(FarEnd& far, const std::string& client, bool sink, const std::string& port) {
    // Checked before any call that hands client_ to libjack.
    if (!far.Ok()) return -1;
    if (sink) {
        far.AddSink(port);
    } else {
        far.AddSource(port);
    }
    // The device is looked up only once the far end is active, so the device found is one that its
    // process callback serves.
    if (!far.Activate()) return -1;
    return FindDevice(sink, client + ":" + port);
}

// Every device's szPname, in index order, each read up to MAXPNAMELEN bytes so that an
// unterminated name is still cut cleanly.
std::vector<std::string> DeviceNames(bool out) {
    const WinMMApi& api = NativeWinMM();
    std::vector<std::string> names;
    const uint32_t n = out ? api.midiOutGetNumDevs() : api.midiInGetNumDevs();
    for (uint32_t d = 0; d < n; ++d) {
        MIDIOUTCAPSA oc{};
        MIDIINCAPSA ic{};
        if (out ? api.midiOutGetDevCapsA(d, &oc, sizeof oc) : api.midiInGetDevCapsA(d, &ic, sizeof ic)) continue;
        names.emplace_back(out ? oc.szPname : ic.szPname, strnlen(out ? oc.szPname : ic.szPname, MAXPNAMELEN));
    }
    return names;
}

// Runs once, after all tests, so the shared server ends before the program does and the binding's
// clients do not outlive it.
class SharedServerEnd : public ::testing::Environment {
public:
    void TearDown() override { jackrig::EndSharedServer(); }
};
// Registered during static initialization; gtest owns the environment and deletes it. The variable
// exists only so that the call runs.
[[maybe_unused]] ::testing::Environment* const g_sharedServerEnd =
    ::testing::AddGlobalTestEnvironment(new SharedServerEnd);

class NativeMidiTest : public ::testing::Test {
protected:
    // The order matters. A machine without jackd skips the test, the shared server starts with the
    // first test that gets here, and JACK with this server's name is chosen again each time
    // because another test switches to ALSA. The callback record is cleared last.
    void SetUp() override {
        if (!jackrig::HaveJackd()) GTEST_SKIP() << jackrig::kJackd << " is not installed (Debian: jackd2)";
        server_ = &jackrig::SharedServer();
        ASSERT_TRUE(server_->Up()) << "jackd did not come up:\n" << server_->Log();
        std::string why;
        ASSERT_TRUE(ChooseNativeMidi({true, server_->Name()}, &why)) << why;
        std::lock_guard<std::mutex> hold(g_callbackLock);
        g_heard.clear();
    }
    // Borrowed: SharedServerSlot owns the server.
    jackrig::Server* server_ = nullptr;
};

TEST_F(NativeMidiTest, DevicesAreTheServersPortsWithOursAndOtherOrvexProgramsLeftOutAndSameNamesNumbered) {
    // These names are 27 characters, so "client:Studio Port Out" is 43 long, the port alone (15)
    // is what the rule keeps, and the two sinks end up with the same name.
    FarEnd a(server_->Name(), "a-long-jack-client-name-one"), b(server_->Name(), "a-long-jack-client-name-two");
    // Its port's name takes the form of the binding's own, so the device list must leave it out.
    FarEnd orvex(server_->Name(), "orvex-4242-03");  // another updater's own port
    ASSERT_TRUE(a.Ok() && b.Ok() && orvex.Ok());
    a.AddSink("Studio Port Out");
    b.AddSink("Studio Port Out");
    orvex.AddSink("in");
    a.AddSource("Studio Port In");
    ASSERT_TRUE(a.Activate() && b.Activate() && orvex.Activate());

    // Expects a's port first and b's second, with nothing of the orvex client's.
    const std::vector<std::string> outs = DeviceNames(true);
    ASSERT_EQ(outs.size(), 2u) << ::testing::PrintToString(outs);
    // WinMM's way: the second port of a name carries "2- " before it.
    EXPECT_EQ(outs[0], "Studio Port Out");
    EXPECT_EQ(outs[1], "2- Studio Port Out");
    EXPECT_EQ(DeviceNames(false), std::vector<std::string>{"Studio Port In"});

    // Our own ports (a client per open port) never become devices.
    const WinMMApi& api = NativeWinMM();
    HMIDIIN in = nullptr;
    // Opening devices makes the binding register clients of its own; the counts that follow show
    // that their ports add no devices.
    ASSERT_EQ(api.midiInOpen(&in, 0, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    HMIDIOUT out = nullptr;
    // Device 1 is b's "2- Studio Port Out".
    ASSERT_EQ(api.midiOutOpen(&out, 1, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    EXPECT_EQ(api.midiOutGetNumDevs(), 2u);
    EXPECT_EQ(api.midiInGetNumDevs(), 1u);
    EXPECT_EQ(api.midiOutClose(out), MMSYSERR_NOERROR);
    EXPECT_EQ(api.midiInClose(in), MMSYSERR_NOERROR);

    MIDIOUTCAPSA caps{};
    // Index 2 equals the output count, so it is out of range.
    EXPECT_EQ(api.midiOutGetDevCapsA(2, &caps, sizeof caps), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(api.midiOutGetDevCapsA(0, &caps, sizeof caps), MMSYSERR_NOERROR);
    // Each device reports itself as a MIDI port.
    EXPECT_EQ(caps.wTechnology, MOD_MIDIPORT);
}

TEST_F(NativeMidiTest, APortGoneSinceTheListCannotBeOpened) {
    FarEnd far(server_->Name(), "far-gone");
    const int d = OnePortDevice(far, "far-gone", true, "Leaving Out");
    ASSERT_GE(d, 0);
    // Dropped after the list was read, so the index still names a port that is gone.
    far.DropSink(0);
    HMIDIOUT out = nullptr;
    // The stale index must fail with MIDIERR_NODEVICE and leave the handle null.
    EXPECT_EQ(NativeWinMM().midiOutOpen(&out, uint32_t(d), 0, 0, CALLBACK_NULL), MIDIERR_NODEVICE);
    EXPECT_EQ(out, nullptr);
}

TEST_F(NativeMidiTest, ALongMessageGoesOutWholeAndItsHeaderIsDoneWithMomDone) {
    FarEnd far(server_->Name(), "far-out");
    const int d = OnePortDevice(far, "far-out", true, "Unit Out");
    ASSERT_GE(d, 0);
    const WinMMApi& api = NativeWinMM();
    HMIDIOUT out = nullptr;
    ASSERT_EQ(api.midiOutOpen(&out, uint32_t(d), reinterpret_cast<uintptr_t>(&Callback), 77, CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);

    // A long message of 300 bytes, sent as one block.
    std::vector<uint8_t> block = Sysex(300, 3);
    // A header that was never prepared is refused before it is queued.
    alignas(8) MIDIHDR h{};
    h.lpData = reinterpret_cast<char*>(block.data());
    h.dwBufferLength = uint32_t(block.size());
    EXPECT_EQ(api.midiOutLongMsg(out, &h, sizeof h), MIDIERR_UNPREPARED);
    ASSERT_EQ(api.midiOutPrepareHeader(out, &h, sizeof h), MMSYSERR_NOERROR);
    ASSERT_EQ(api.midiOutLongMsg(out, &h, sizeof h), MMSYSERR_NOERROR);
    // DONE comes at the handover, not when the far end hears the bytes, so the bytes are waited
    // for on their own.
    ASSERT_TRUE(WaitDone(h));  // once it is handed over
    EXPECT_FALSE(FlagsOf(h) & MHDR_INQUEUE);
    ASSERT_TRUE(far.WaitHeard(block.size()));
    // Byte for byte, with nothing added or split off.
    EXPECT_EQ(far.Heard(), block);
    EXPECT_EQ(api.midiOutUnprepareHeader(out, &h, sizeof h), MMSYSERR_NOERROR);
    EXPECT_EQ(api.midiOutClose(out), MMSYSERR_NOERROR);

    const std::vector<Heard> heard = CallbacksSoFar();
    // Exactly three callbacks: MOM_OPEN, MOM_DONE with the header's address in p1 and the instance
    // 77 from the open, then MOM_CLOSE.
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_EQ(heard[0].message, MOM_OPEN);
    EXPECT_EQ(heard[1].message, MOM_DONE);
    EXPECT_EQ(heard[1].p1, reinterpret_cast<uintptr_t>(&h));
    EXPECT_EQ(heard[1].instance, 77u);
    EXPECT_EQ(heard[2].message, MOM_CLOSE);
    // The header is still valid memory, so only the closed handle can cause the refusal.
    EXPECT_EQ(api.midiOutLongMsg(out, &h, sizeof h), MMSYSERR_INVALHANDLE);  // closed
}

// The last block before a close (an update's completion mark) goes out: the
// close waits for the cycle that carries it. Five times, each closing at once.
TEST_F(NativeMidiTest, ABlockHandedOverRightBeforeTheCloseStillGoesOut) {
    FarEnd far(server_->Name(), "far-close");
    const int d = OnePortDevice(far, "far-close", true, "Unit Out");
    ASSERT_GE(d, 0);
    const WinMMApi& api = NativeWinMM();
    std::vector<uint8_t> all;
    // A new handle each time, closed right after its block is done.
    for (int n = 0; n < 5; ++n) {
        HMIDIOUT out = nullptr;
        ASSERT_EQ(api.midiOutOpen(&out, uint32_t(d), 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
        std::vector<uint8_t> block = Sysex(8, uint8_t(n));
        alignas(8) MIDIHDR h{};
        h.lpData = reinterpret_cast<char*>(block.data());
        h.dwBufferLength = uint32_t(block.size());
        ASSERT_EQ(api.midiOutPrepareHeader(out, &h, sizeof h), MMSYSERR_NOERROR);
        ASSERT_EQ(api.midiOutLongMsg(out, &h, sizeof h), MMSYSERR_NOERROR);
        ASSERT_TRUE(WaitDone(h));
        ASSERT_EQ(api.midiOutUnprepareHeader(out, &h, sizeof h), MMSYSERR_NOERROR);
        ASSERT_EQ(api.midiOutClose(out), MMSYSERR_NOERROR);
        // What the far end should have heard, in order: five 8-byte blocks, 40 bytes.
        all.insert(all.end(), block.begin(), block.end());
    }
    // Each close must wait for its block to go, so all five arrive in the order they were sent.
    EXPECT_TRUE(far.WaitHeard(all.size())) << far.Heard().size() << " of " << all.size();
    EXPECT_EQ(far.Heard(), all);
}

// A port's buffer carries only so much a cycle (32 KB with jack2): a burst
// of blocks handed over at once must arrive whole and in order, each done
// once it went, and a block that no cycle can carry is refused, not lost.
TEST_F(NativeMidiTest, ABurstOfBlocksArrivesWholeAndABlockNoCycleCanCarryIsRefused) {
    FarEnd far(server_->Name(), "far-burst");
    const int d = OnePortDevice(far, "far-burst", true, "Unit Out");
    ASSERT_GE(d, 0);
    const WinMMApi& api = NativeWinMM();
    HMIDIOUT out = nullptr;
    ASSERT_EQ(api.midiOutOpen(&out, uint32_t(d), 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);

    // n % 3 == 0 picks 8 blocks of 300 bytes and leaves 16 of 140, 4640 bytes in all, handed over
    // before any is waited for.
    constexpr int kBlocks = 24;
    std::vector<std::vector<uint8_t>> blocks;
    // Sized once and never grown, so each header's address stays fixed while the driver holds it.
    std::vector<MIDIHDR> headers(kBlocks);
    std::vector<uint8_t> all;
    for (int n = 0; n < kBlocks; ++n) {
        blocks.push_back(Sysex(n % 3 == 0 ? 300 : 140, uint8_t(n)));
        all.insert(all.end(), blocks.back().begin(), blocks.back().end());
    }
    for (int n = 0; n < kBlocks; ++n) {
        MIDIHDR& h = headers[size_t(n)];
        // lpData is set only after every block is built, so no later push_back can move the data
        // it points to.
        h.lpData = reinterpret_cast<char*>(blocks[size_t(n)].data());
        h.dwBufferLength = uint32_t(blocks[size_t(n)].size());
        ASSERT_EQ(api.midiOutPrepareHeader(out, &h, sizeof h), MMSYSERR_NOERROR);
        ASSERT_EQ(api.midiOutLongMsg(out, &h, sizeof h), MMSYSERR_NOERROR) << n;
    }
    for (int n = 0; n < kBlocks; ++n) {
        ASSERT_TRUE(WaitDone(headers[size_t(n)])) << n;
        ASSERT_EQ(api.midiOutUnprepareHeader(out, &headers[size_t(n)], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    }
    ASSERT_TRUE(far.WaitHeard(all.size())) << far.Heard().size() << " of " << all.size();
    // A short wait before comparing, so that duplicate bytes arriving past the expected count
    // would still show.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(far.Heard(), all);

    // 40000 bytes is more than the 32 KB that one cycle carries, so it is refused at once.
    std::vector<uint8_t> huge = Sysex(40000, 1);
    alignas(8) MIDIHDR h{};
    h.lpData = reinterpret_cast<char*>(huge.data());
    h.dwBufferLength = uint32_t(huge.size());
    ASSERT_EQ(api.midiOutPrepareHeader(out, &h, sizeof h), MMSYSERR_NOERROR);
    EXPECT_EQ(api.midiOutLongMsg(out, &h, sizeof h), MMSYSERR_INVALPARAM);
    // Neither done nor queued: the header stays the caller's, which lets it be unprepared.
    EXPECT_FALSE(FlagsOf(h) & (MHDR_DONE | MHDR_INQUEUE));
    EXPECT_EQ(api.midiOutUnprepareHeader(out, &h, sizeof h), MMSYSERR_NOERROR);
    EXPECT_EQ(api.midiOutClose(out), MMSYSERR_NOERROR);
}

// A message against buffers of 256 bytes: the pieces WinMM hands back.
struct SplitCase {
    // The dwBytesRecorded each buffer should have, in queue order.
    size_t length;
    std::vector<uint32_t> pieces;
};
// NativeMidiTest's SetUp runs for each parameter as well.
class NativeMidiSplitTest : public NativeMidiTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(NativeMidiSplitTest, AMessageLongerThanABufferGoesOnInTheNextAndEachComesBackDoneWithItsCount) {
    const SplitCase& c = GetParam();
    // A client name per length keeps each instance's device apart from the others'.
    FarEnd far(server_->Name(), "far-in-" + std::to_string(c.length));
    const int d = OnePortDevice(far, "far-in-" + std::to_string(c.length), false, "Unit In");
    ASSERT_GE(d, 0);
    const WinMMApi& api = NativeWinMM();
    HMIDIIN in = nullptr;
    ASSERT_EQ(api.midiInOpen(&in, uint32_t(d), reinterpret_cast<uintptr_t>(&Callback), 5, CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    constexpr int kBuffers = 4;
    alignas(8) MIDIHDR h[kBuffers]{};
    char data[kBuffers][256];
    for (int k = 0; k < kBuffers; ++k) {
        h[k].lpData = data[k];
        h[k].dwBufferLength = 256;
        // An unprepared header is refused here too.
        EXPECT_EQ(api.midiInAddBuffer(in, &h[k], sizeof h[k]), MIDIERR_UNPREPARED);
        ASSERT_EQ(api.midiInPrepareHeader(in, &h[k], sizeof h[k]), MMSYSERR_NOERROR);
        ASSERT_EQ(api.midiInAddBuffer(in, &h[k], sizeof h[k]), MMSYSERR_NOERROR);
    }
    // Before the start nothing is recorded.
    far.Send(Sysex(20, 1));
    // Sent before the start and waited on, so no buffer should be done; the later check that the
    // pieces hold only `message` shows that these bytes were not kept.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int k = 0; k < kBuffers; ++k) EXPECT_FALSE(FlagsOf(h[k]) & MHDR_DONE);

    ASSERT_EQ(api.midiInStart(in), MMSYSERR_NOERROR);
    const std::vector<uint8_t> message = Sysex(c.length, 9);
    far.Send(message);
    // Only the last piece is waited for; the pieces before it fill first.
    ASSERT_TRUE(WaitDone(h[c.pieces.size() - 1]));
    std::vector<uint8_t> got;
    for (size_t k = 0; k < c.pieces.size(); ++k) {
        EXPECT_TRUE(FlagsOf(h[k]) & MHDR_DONE) << k;
        // For 600 bytes: 256 + 256 + 88.
        EXPECT_EQ(h[k].dwBytesRecorded, c.pieces[k]) << k;
        got.insert(got.end(), data[k], data[k] + h[k].dwBytesRecorded);
    }
    EXPECT_EQ(got, message);
    // Buffers that the message did not reach stay queued.
    for (size_t k = c.pieces.size(); k < kBuffers; ++k) EXPECT_FALSE(FlagsOf(h[k]) & MHDR_DONE) << k;

    // A buffer still queued belongs to the driver.
    if (c.pieces.size() < kBuffers) {
        EXPECT_EQ(api.midiInUnprepareHeader(in, &h[kBuffers - 1], sizeof(MIDIHDR)), MIDIERR_STILLPLAYING);
        EXPECT_EQ(api.midiInClose(in), MIDIERR_STILLPLAYING);
    }
    // Every buffer still queued comes back DONE with zero bytes recorded.
    ASSERT_EQ(api.midiInReset(in), MMSYSERR_NOERROR);  // hands back the rest, empty
    for (int k = 0; k < kBuffers; ++k) {
        EXPECT_TRUE(FlagsOf(h[k]) & MHDR_DONE) << k;
        EXPECT_EQ(api.midiInUnprepareHeader(in, &h[k], sizeof h[k]), MMSYSERR_NOERROR);
    }
    for (size_t k = c.pieces.size(); k < kBuffers; ++k) EXPECT_EQ(h[k].dwBytesRecorded, 0u);
    ASSERT_EQ(api.midiInClose(in), MMSYSERR_NOERROR);

    std::vector<Heard> heard = CallbacksSoFar();
    // At least MIM_OPEN, one MIM_LONGDATA per buffer, and MIM_CLOSE.
    ASSERT_GE(heard.size(), 2 + kBuffers);
    EXPECT_EQ(heard.front().message, MIM_OPEN);
    EXPECT_EQ(heard.back().message, MIM_CLOSE);
    size_t longData = 0;
    for (const Heard& e : heard)
        if (e.message == MIM_LONGDATA) {
            // MIM_LONGDATA arrives in queue order with the header's address in p1 and the instance
            // 5 from the open.
            EXPECT_EQ(e.p1, reinterpret_cast<uintptr_t>(&h[longData])) << longData;
            EXPECT_EQ(e.instance, 5u);
            ++longData;
        }
    // Every buffer is handed back exactly once.
    EXPECT_EQ(longData, size_t(kBuffers));  // the message's pieces, then the reset's empty ones
}

// The lengths sit around the 256-byte edge: 255 and 256 fit one buffer, 257 spills one byte into a
// second, and 1024 fills all four exactly.
INSTANTIATE_TEST_SUITE_P(Lengths, NativeMidiSplitTest,
                         ::testing::Values(SplitCase{10, {10}}, SplitCase{255, {255}}, SplitCase{256, {256}},
                                           SplitCase{257, {256, 1}}, SplitCase{600, {256, 256, 88}},
                                           SplitCase{1024, {256, 256, 256, 256}}));

TEST_F(NativeMidiTest, BytesThatFindNoBufferAreLostAndShortMessagesReachOnlyAFunction) {
    FarEnd far(server_->Name(), "far-short");
    const int d = OnePortDevice(far, "far-short", false, "Unit In");
    ASSERT_GE(d, 0);
    const WinMMApi& api = NativeWinMM();
    HMIDIIN in = nullptr;
    ASSERT_EQ(api.midiInOpen(&in, uint32_t(d), reinterpret_cast<uintptr_t>(&Callback), 0, CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    ASSERT_EQ(api.midiInStart(in), MMSYSERR_NOERROR);
    // Both messages go out in the same cycle, the long one first.
    far.Send(Sysex(40, 2));  // no buffer queued: lost
    far.Send({0x90, 0x3C, 0x64});
    // Waits up to about 3 s for MIM_DATA, so the buffer below is queued only after the lost
    // message has passed.
    for (int i = 0; i < 300; ++i) {
        bool data = false;
        for (const Heard& e : CallbacksSoFar()) data = data || e.message == MIM_DATA;
        if (data) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    alignas(8) MIDIHDR h{};
    char buffer[64];
    h.lpData = buffer;
    h.dwBufferLength = sizeof buffer;
    ASSERT_EQ(api.midiInPrepareHeader(in, &h, sizeof h), MMSYSERR_NOERROR);
    ASSERT_EQ(api.midiInAddBuffer(in, &h, sizeof h), MMSYSERR_NOERROR);
    const std::vector<uint8_t> later = Sysex(12, 4);
    far.Send(later);
    ASSERT_TRUE(WaitDone(h));
    // Only the later message is in the buffer.
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + h.dwBytesRecorded), later);  // not the lost one

    std::vector<uint32_t> messages;
    uintptr_t packed = 0;
    for (const Heard& e : CallbacksSoFar()) {
        messages.push_back(e.message);
        if (e.message == MIM_DATA) packed = e.p1;
    }
    // The exact sequence: the message that found no buffer gives no MIM_LONGDATA.
    EXPECT_EQ(messages, (std::vector<uint32_t>{MIM_OPEN, MIM_DATA, MIM_LONGDATA}));
    // Packed with the status in the low byte: 0x90 | 0x3C << 8 | 0x64 << 16 = 0x643C90.
    EXPECT_EQ(packed, 0x643C90u);
    EXPECT_EQ(api.midiInUnprepareHeader(in, &h, sizeof h), MMSYSERR_NOERROR);
    EXPECT_EQ(api.midiInClose(in), MMSYSERR_NOERROR);
}

TEST_F(NativeMidiTest, CallbackEventSetsTheProgramsEventAndANullEventIsRefused) {
    FarEnd far(server_->Name(), "far-event");
    ASSERT_TRUE(far.Ok());
    far.AddSource("Unit In");
    far.AddSink("Unit Out");
    ASSERT_TRUE(far.Activate());
    const int d = FindDevice(false, "far-event:Unit In");
    ASSERT_GE(d, 0);
    const WinMMApi& api = NativeWinMM();
    plat::EventHandle event = plat::CreateEvent(false, false);
    ASSERT_NE(event, nullptr);
    HMIDIIN in = nullptr;
    // A CALLBACK_EVENT with a null handle is refused with MMSYSERR_INVALPARAM.
    EXPECT_EQ(api.midiInOpen(&in, uint32_t(d), 0, 0, CALLBACK_EVENT), MMSYSERR_INVALPARAM);
    ASSERT_EQ(api.midiInOpen(&in, uint32_t(d), reinterpret_cast<uintptr_t>(event), 0, CALLBACK_EVENT),
              MMSYSERR_NOERROR);
    alignas(8) MIDIHDR h{};
    char buffer[64];
    h.lpData = buffer;
    h.dwBufferLength = sizeof buffer;
    ASSERT_EQ(api.midiInPrepareHeader(in, &h, sizeof h), MMSYSERR_NOERROR);
    ASSERT_EQ(api.midiInAddBuffer(in, &h, sizeof h), MMSYSERR_NOERROR);
    ASSERT_EQ(api.midiInStart(in), MMSYSERR_NOERROR);
    // The open set it too (WinMM tells an event about every message); taken here.
    while (plat::WaitForSingleObject(event, 1)) {
    }
    // Once drained, the event stays unset with nothing sent.
    EXPECT_FALSE(plat::WaitForSingleObject(event, 50));
    far.Send(Sysex(10, 5));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(plat::WaitForSingleObject(event, 3000));
    // Signalled within 2 s of the send, so the wait ended on the event and not on its 3 s timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(FlagsOf(h) & MHDR_DONE);
    EXPECT_EQ(api.midiInUnprepareHeader(in, &h, sizeof h), MMSYSERR_NOERROR);
    EXPECT_EQ(api.midiInClose(in), MMSYSERR_NOERROR);

    // An output's MOM_DONE sets it too.
    const int o = FindDevice(true, "far-event:Unit Out");
    ASSERT_GE(o, 0);
    HMIDIOUT out = nullptr;
    ASSERT_EQ(api.midiOutOpen(&out, uint32_t(o), reinterpret_cast<uintptr_t>(event), 0, CALLBACK_EVENT), MMSYSERR_NOERROR);
    std::vector<uint8_t> block = Sysex(8, 6);
    alignas(8) MIDIHDR oh{};
    oh.lpData = reinterpret_cast<char*>(block.data());
    oh.dwBufferLength = uint32_t(block.size());
    ASSERT_EQ(api.midiOutPrepareHeader(out, &oh, sizeof oh), MMSYSERR_NOERROR);
    // Drained again after the open, so the set that follows comes from MOM_DONE.
    while (plat::WaitForSingleObject(event, 1)) {
    }
    ASSERT_EQ(api.midiOutLongMsg(out, &oh, sizeof oh), MMSYSERR_NOERROR);
    EXPECT_TRUE(plat::WaitForSingleObject(event, 1000));
    EXPECT_TRUE(FlagsOf(oh) & MHDR_DONE);
    EXPECT_EQ(api.midiOutUnprepareHeader(out, &oh, sizeof oh), MMSYSERR_NOERROR);
    EXPECT_EQ(api.midiOutClose(out), MMSYSERR_NOERROR);
    // Closed only after both handles that used it are closed.
    plat::CloseHandle(event);
}

// The transport itself over the binding: its probe reaches the admitted
// output, and a port that never answers gives no connection. (Pairs that do
// answer: the studio process tests, with emulated units behind the ports.)
TEST_F(NativeMidiTest, TheTransportsProbeGoesThroughTheBindingAndASilentPortGivesNoConnection) {
    FarEnd quiet(server_->Name(), "quiet-box");
    ASSERT_TRUE(quiet.Ok());
    quiet.AddSink("Quiet Out");
    quiet.AddSource("Quiet In");
    ASSERT_TRUE(quiet.Activate());
    // The transport is built on the same binding that the tests above use.
    orvex::COrvexMIDI midi(&NativeWinMM());
    // Only ports of the quiet-box client are considered.
    midi.SetPortNameFilter("quiet-box");
    EXPECT_EQ(midi.Open(), 1);  // the probe reached it; nothing answered
    EXPECT_EQ(quiet.Heard().size(), 8u);  // the one 8-byte probe
    // Set to a nonzero value first, so a 0 shows the call wrote it.
    uint16_t count = 9;
    ASSERT_EQ(midi.GetNumConnections(&count), 0);
    EXPECT_EQ(count, 0);
}

// (A JACK server that does not run is said by orvexctl, in a process of its
// own: libjack keeps one server's state per process, and a client closed
// after the process has asked for another server crashes inside libjack.)
TEST_F(NativeMidiTest, AlsaNeedsItsSequencerAndSaysSoWhenItIsMissing) {
    std::string why;
    // access sets errno when it fails, and it is read at once into `reason` before the next call
    // can change it.
    if (access("/dev/snd/seq", R_OK | W_OK) == 0) {
        EXPECT_TRUE(ChooseNativeMidi({false, ""}, &why)) << why;  // a user's machine
    } else {
        const std::string reason = std::strerror(errno);
        EXPECT_FALSE(ChooseNativeMidi({false, ""}, &why));
        // The reason names the device path and the system's error text.
        EXPECT_EQ(why, "no ALSA sequencer (/dev/snd/seq: " + reason + ")");
    }
    // Switches back to JACK on the shared server, and stops the test when that fails.
    ASSERT_TRUE(ChooseNativeMidi({true, server_->Name()}, &why)) << why;  // the rest of the suite's server
}

}  // namespace
