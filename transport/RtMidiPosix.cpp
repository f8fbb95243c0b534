// The WinMM table natively, on RtMidi (ALSA's sequencer or a JACK server).
// RtMidi reports its failures by exception; this file alone is built with
// exceptions and turns each into the WinMM result the caller expects.
#include "transport/NativeMidi.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <chrono>
#include <vector>

#include <RtMidi.h>

#include "platform/Platform.h"
#include "platform/PlatformImpl.h"

namespace winmm {
namespace {

struct Choice {
    bool chosen = false;
    RtMidi::Api api = RtMidi::LINUX_ALSA;
    // JACK: a client of our own (never activated) that tells the server's
    // cycle, and what one MIDI port carries in a cycle.
    jack_client_t* clock = nullptr;
    std::string clockServer;
    // Clocks of earlier choices: kept open (libjack crashes closing a client
    // whose server has gone) and kept reachable.
    std::vector<jack_client_t*> earlierClocks;
    jack_nframes_t period = 0, rate = 0;
    size_t portBytes = 0;
};
Choice& TheChoice() {
    static Choice c;
    return c;
}

// Our own clients, one per port (RtMidi opens a client per object); JACK adds
// "-01", "-02" ... to a name already taken.
std::string OwnClientName() { return "orvex-" + std::to_string(getpid()); }

// A client named "orvex-<digits>" or "orvex-<digits>-<digits>": a port of an
// Orvex program (this one, or another updater or worker beside it).
bool IsOrvexClient(const std::string& client) {
    if (client.rfind("orvex-", 0) != 0) return false;
    size_t i = 6, digits = 0;
    while (i < client.size() && std::isdigit(static_cast<unsigned char>(client[i]))) ++i, ++digits;
    if (digits == 0) return false;
    if (i == client.size()) return true;
    if (client[i] != '-') return false;
    size_t more = 0;
    for (++i; i < client.size() && std::isdigit(static_cast<unsigned char>(client[i])); ++i) ++more;
    return more > 0 && i == client.size();
}

// ALSA's names end in the numeric address " 20:0"; JACK's are "client:port".
std::string WithoutAddress(const std::string& full) {
    const size_t space = full.rfind(' ');
    if (space == std::string::npos) return full;
    const std::string tail = full.substr(space + 1);
    const size_t colon = tail.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == tail.size()) return full;
    for (size_t i = 0; i < tail.size(); ++i)
        if (i != colon && !std::isdigit(static_cast<unsigned char>(tail[i]))) return full;
    return full.substr(0, space);
}

std::string ClientOf(const std::string& full) {
    const std::string name = WithoutAddress(full);
    const size_t colon = name.find(':');
    return colon == std::string::npos ? std::string() : name.substr(0, colon);
}

// ---- devices ----------------------------------------------------------------------

struct Device {
    std::string full;  // as RtMidi names it: what an open looks for
    std::string name;  // szPname
};

template <typename Rt>
std::unique_ptr<Rt> MakeRt(std::string* error);

void QuietRtMidi(RtMidiError::Type, const std::string& text, void* user) {
    if (user) *static_cast<std::string*>(user) = text;
}

template <typename Rt>
std::unique_ptr<Rt> MakeRt(std::string* error) {
    const Choice& c = TheChoice();
    if (!c.chosen) {
        if (error) *error = "no MIDI system chosen";
        return nullptr;
    }
    try {
        auto rt = std::make_unique<Rt>(c.api, OwnClientName());
        rt->setErrorCallback(&QuietRtMidi, error);
        return rt;
    } catch (const RtMidiError& e) {
        if (error) *error = e.getMessage();
        return nullptr;
    }
}

// The ports of a direction as the system lists them now, ours left out.
std::vector<std::string> LivePorts(bool out) {
    std::vector<std::string> names;
    std::string error;
    try {
        if (out) {
            auto rt = MakeRt<RtMidiOut>(&error);
            if (!rt) return names;
            for (unsigned i = 0, n = rt->getPortCount(); i < n; ++i) names.push_back(rt->getPortName(i));
        } else {
            auto rt = MakeRt<RtMidiIn>(&error);
            if (!rt) return names;
            for (unsigned i = 0, n = rt->getPortCount(); i < n; ++i) names.push_back(rt->getPortName(i));
        }
    } catch (const RtMidiError&) {
    }
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string& n) { return n.empty() || IsOrvexClient(ClientOf(n)); }),
                names.end());
    return names;
}

struct DeviceList {
    std::mutex lock;
    std::vector<Device> devices[2];  // [out]
    bool listed[2] = {false, false};
};
DeviceList& Devices() {
    static DeviceList d;
    return d;
}

void Relist(bool out) {
    std::vector<std::string> live = LivePorts(out);
    std::vector<Device> devices;
    for (const std::string& full : live) {
        Device d{full, NativeDeviceName(full)};
        int same = 0;
        for (const Device& earlier : devices) same += NativeDeviceName(earlier.full) == d.name;
        if (same > 0) d.name = (std::to_string(same + 1) + "- " + d.name).substr(0, MAXPNAMELEN - 1);
        devices.push_back(std::move(d));
    }
    DeviceList& list = Devices();
    std::lock_guard<std::mutex> hold(list.lock);
    list.devices[out] = std::move(devices);
    list.listed[out] = true;
}

bool DeviceAt(bool out, uintptr_t number, Device* device) {
    DeviceList& list = Devices();
    {
        std::lock_guard<std::mutex> hold(list.lock);
        if (list.listed[out]) {
            if (number >= list.devices[out].size()) return false;
            *device = list.devices[out][number];
            return true;
        }
    }
    Relist(out);
    std::lock_guard<std::mutex> hold(list.lock);
    if (number >= list.devices[out].size()) return false;
    *device = list.devices[out][number];
    return true;
}

// Where the device's port is in RtMidi's list now; -1 when it is gone.
template <typename Rt>
int IndexNow(Rt& rt, const std::string& full) {
    for (unsigned i = 0, n = rt.getPortCount(); i < n; ++i)
        if (rt.getPortName(i) == full) return int(i);
    return -1;
}

// ---- handles ----------------------------------------------------------------------

std::atomic<uint32_t>& FlagsOf(MIDIHDR* header) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    return *reinterpret_cast<std::atomic<uint32_t>*>(&header->dwFlags);
}
void SetFlags(MIDIHDR* header, uint32_t set, uint32_t clear) {
    std::atomic<uint32_t>& f = FlagsOf(header);
    f.store((f.load(std::memory_order_relaxed) & ~clear) | set, std::memory_order_release);
}
uint32_t Flags(MIDIHDR* header) { return FlagsOf(header).load(std::memory_order_acquire); }

struct Notify {
    uint32_t kind = CALLBACK_NULL;
    uintptr_t callback = 0, instance = 0;
    void Tell(void* handle, uint32_t message, uintptr_t p1, uintptr_t p2) const {
        if (kind == CALLBACK_FUNCTION && callback)
            reinterpret_cast<MidiCallback>(callback)(handle, message, instance, p1, p2);
        else if (kind == CALLBACK_EVENT && callback)
            plat::SetEvent(reinterpret_cast<plat::EventHandle>(callback));
    }
};

MMRESULT CheckCallback(uintptr_t callback, uint32_t flags, Notify* notify) {
    notify->kind = flags & CALLBACK_TYPEMASK;
    notify->callback = callback;
    switch (notify->kind) {
    case CALLBACK_NULL: return MMSYSERR_NOERROR;
    case CALLBACK_FUNCTION: return callback ? MMSYSERR_NOERROR : MMSYSERR_INVALPARAM;
    // An event the program made (plat::CreateEvent), set as WinMM sets one.
    case CALLBACK_EVENT: return callback ? MMSYSERR_NOERROR : MMSYSERR_INVALPARAM;
    default: return MMSYSERR_INVALPARAM;
    }
}

// JACK output is a client of our own, not RtMidi's: RtMidi 5.0 frees its JACK
// output's ring buffer before it closes the client, and a cycle that runs at
// that moment reads freed memory (orvexctl crashed closing a port on a loaded
// machine). Here the client is closed, its thread with it, before the buffer
// goes. A client named as RtMidi names one, a port "out" connected to the
// device's, and each block handed over written whole into the port's buffer
// at the next cycle.
void WaitForJackCycle();

class JackOut {
public:
    JackOut() = default;
    JackOut(const JackOut&) = delete;
    JackOut& operator=(const JackOut&) = delete;
    ~JackOut() {
        if (client_) {
            jack_deactivate(client_);
            jack_client_close(client_);
        }
        if (ring_) jack_ringbuffer_free(ring_);
    }

    // Opens the client and connects it to the port `target`; MIDIERR_NODEVICE
    // when that port is gone.
    MMRESULT Open(const std::string& target, std::string* error) {
        jack_status_t status{};
        client_ = jack_client_open(OwnClientName().c_str(), JackNoStartServer, &status);
        if (!client_) {
            *error = "JACK refused a client (status " + std::to_string(int(status)) + ")";
            return MMSYSERR_NODRIVER;
        }
        if (!jack_port_by_name(client_, target.c_str())) return MIDIERR_NODEVICE;
        ring_ = jack_ringbuffer_create(kRingBytes);
        port_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        if (!ring_ || !port_ || jack_set_process_callback(client_, &JackOut::Process, this) != 0 ||
            jack_activate(client_) != 0) {
            *error = "JACK could not make the output port";
            return MMSYSERR_ALLOCATED;
        }
        if (jack_connect(client_, jack_port_name(port_), target.c_str()) != 0) {
            *error = "JACK could not connect to " + target;
            return MMSYSERR_ALLOCATED;
        }
        return MMSYSERR_NOERROR;
    }

    // Hands a block to the next cycle; false when the ring has no room for it.
    // The cycle takes a block only once its length and all its bytes are in.
    bool Send(const unsigned char* data, uint32_t size) {
        if (jack_ringbuffer_write_space(ring_) < sizeof size + size) return false;
        jack_ringbuffer_write(ring_, reinterpret_cast<const char*>(&size), sizeof size);
        jack_ringbuffer_write(ring_, reinterpret_cast<const char*>(data), size);
        return true;
    }

    // Before a close: what was handed over goes out (the last block before a
    // close is an update's completion mark), and the cycle that carried the
    // last of it ends.
    void Drain() {
        for (int turns = 0; turns < kDrainCycles && jack_ringbuffer_read_space(ring_) != 0; ++turns)
            WaitForJackCycle();
        if (jack_ringbuffer_read_space(ring_) == 0) WaitForJackCycle();
    }

private:
    static constexpr size_t kRingBytes = 1 << 17;
    static constexpr int kDrainCycles = 400;  // about a second at 128 frames

    // The server's thread: every whole block waiting goes into this cycle's
    // buffer; one the buffer has no room left for waits for the next.
    static int Process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<JackOut*>(arg);
        void* buffer = jack_port_get_buffer(self->port_, frames);
        jack_midi_clear_buffer(buffer);
        uint32_t n = 0;
        while (jack_ringbuffer_peek(self->ring_, reinterpret_cast<char*>(&n), sizeof n) == sizeof n &&
               jack_ringbuffer_read_space(self->ring_) >= sizeof n + n) {
            jack_midi_data_t* event = jack_midi_event_reserve(buffer, 0, n);
            if (!event) break;
            jack_ringbuffer_read_advance(self->ring_, sizeof n);
            jack_ringbuffer_read(self->ring_, reinterpret_cast<char*>(event), n);
        }
        return 0;
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* port_ = nullptr;
    jack_ringbuffer_t* ring_ = nullptr;
};

struct OutPort {
    std::unique_ptr<RtMidiOut> rt;  // ALSA
    std::unique_ptr<JackOut> jack;  // JACK
    std::string error;  // RtMidi's last complaint
    Notify notify;
    // JACK: bytes handed over in the present cycle and in the one before.
    uint64_t cycle = 0;
    size_t bytesNow = 0, bytesBefore = 0;
};

// A JACK port's buffer carries only so much a cycle (jack2 gives a MIDI port
// 32 KB; other servers may give it as little as an audio buffer, 4 bytes a
// frame of the period), and what does not fit waits a cycle. So blocks are
// handed over at most half a buffer a cycle, by the server's clock: whatever
// two neighbouring cycles of ours put together fits in one of the server's,
// and nothing is held back behind it. A block bigger than half waits for two
// quiet cycles; one bigger than the buffer can never go.
constexpr size_t kJackEventOverhead = 16;  // the buffer's header and an event's record, with room to spare

uint64_t JackCycle(const Choice& c) { return uint64_t(jack_frame_time(c.clock)) / c.period; }

// A JACK connection made now carries data only once the server has switched
// its graph, at a cycle's start: until then what goes out is lost. An open
// port is handed back once two cycles have begun, as WinMM hands back a port
// that works.
void WaitForJackCycles(uint64_t cycles) {
    const Choice& c = TheChoice();
    if (!c.clock || c.period == 0) return;
    const uint64_t start = JackCycle(c);
    const uint64_t periodMicros = uint64_t(c.period) * 1000000 / (c.rate ? c.rate : 48000);
    for (int turns = 0; turns < 400 && JackCycle(c) < start + cycles; ++turns)
        std::this_thread::sleep_for(std::chrono::microseconds(periodMicros / 4 + 1));
}
void WaitForJackGraph() { WaitForJackCycles(2); }
void WaitForJackCycle() { WaitForJackCycles(1); }

MMRESULT WaitForJackRoom(OutPort& port, size_t bytes) {
    const Choice& c = TheChoice();
    if (!c.clock || c.period == 0 || c.portBytes == 0) return MMSYSERR_NOERROR;
    const size_t usable = c.portBytes > 64 ? c.portBytes - 64 : 0;
    const size_t need = bytes + kJackEventOverhead;
    if (need > usable) return MMSYSERR_INVALPARAM;  // no cycle can carry it
    const size_t half = usable / 2;
    const uint64_t periodMicros = uint64_t(c.period) * 1000000 / (c.rate ? c.rate : 48000);
    for (int turns = 0; turns < 1000; ++turns) {
        const uint64_t now = JackCycle(c);
        if (now != port.cycle) {
            port.bytesBefore = now == port.cycle + 1 ? port.bytesNow : 0;
            port.bytesNow = 0;
            port.cycle = now;
        }
        const bool fits = need <= half ? port.bytesNow + need <= half
                                       : port.bytesNow == 0 && port.bytesBefore == 0;
        if (fits) {
            port.bytesNow += need <= half ? need : usable;  // a big one fills its cycle
            return MMSYSERR_NOERROR;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(periodMicros / 4 + 1));
    }
    return MIDIERR_NOTREADY;  // the server's clock stands still
}

struct InPort {
    std::unique_ptr<RtMidiIn> rt;
    std::string error;
    Notify notify;
    std::mutex lock;
    std::deque<MIDIHDR*> queue;
    bool started = false;
    bool inSysex = false;
    uint32_t startTick = 0;
    uint64_t lost = 0;
};

struct Handles {
    std::mutex lock;
    std::set<void*> outs, ins;
};
Handles& Live() {
    static Handles h;
    return h;
}

OutPort* AsOut(HMIDIOUT handle) {
    std::lock_guard<std::mutex> hold(Live().lock);
    return Live().outs.count(handle) ? reinterpret_cast<OutPort*>(handle) : nullptr;
}
InPort* AsIn(HMIDIIN handle) {
    std::lock_guard<std::mutex> hold(Live().lock);
    return Live().ins.count(handle) ? reinterpret_cast<InPort*>(handle) : nullptr;
}

MMRESULT Prepare(MIDIHDR* header, uint32_t size) {
    if (!header || size < sizeof(MIDIHDR) || !header->lpData) return MMSYSERR_INVALPARAM;
    if (Flags(header) & MHDR_PREPARED) return MMSYSERR_NOERROR;
    SetFlags(header, MHDR_PREPARED, 0);
    return MMSYSERR_NOERROR;
}
MMRESULT Unprepare(MIDIHDR* header, uint32_t size) {
    if (!header || size < sizeof(MIDIHDR)) return MMSYSERR_INVALPARAM;
    if (Flags(header) & MHDR_INQUEUE) return MIDIERR_STILLPLAYING;
    SetFlags(header, 0, MHDR_PREPARED);
    return MMSYSERR_NOERROR;
}

// ---- input: RtMidi's callback fills the queued buffers --------------------------------

// Under the port's lock: hands the front buffer back, to be told about after.
void ReturnFront(InPort& in, std::vector<MIDIHDR*>& done) {
    MIDIHDR* h = in.queue.front();
    in.queue.pop_front();
    SetFlags(h, MHDR_DONE, MHDR_INQUEUE);
    done.push_back(h);
}

void Store(InPort& in, uint8_t byte, std::vector<MIDIHDR*>& done) {
    if (in.queue.empty()) {
        ++in.lost;
        return;
    }
    MIDIHDR* h = in.queue.front();
    h->lpData[h->dwBytesRecorded++] = static_cast<char>(byte);
    if (h->dwBytesRecorded >= h->dwBufferLength) ReturnFront(in, done);
}

void BreakSysex(InPort& in, std::vector<MIDIHDR*>& done) {
    if (in.inSysex && !in.queue.empty() && in.queue.front()->dwBytesRecorded > 0) ReturnFront(in, done);
    in.inSysex = false;
}

void TellDone(InPort& in, const std::vector<MIDIHDR*>& done) {
    for (MIDIHDR* h : done) {
        if (in.notify.kind != CALLBACK_NULL)
            in.notify.Tell(&in, MIM_LONGDATA, reinterpret_cast<uintptr_t>(h), plat::GetTickCount() - in.startTick);
        plat::SignalInput();  // a wait for the answer wakes whatever the callback
    }
}

void OnMessage(double, std::vector<unsigned char>* message, void* user) {
    if (!message || message->empty()) return;
    InPort& in = *static_cast<InPort*>(user);
    std::vector<MIDIHDR*> done;
    uint32_t shortMessage = 0;
    {
        std::lock_guard<std::mutex> hold(in.lock);
        if (!in.started) return;
        const uint8_t first = (*message)[0];
        if (first != 0xF0 && first >= 0x80 && first < 0xF8) {
            // Another message breaks a system-exclusive one off.
            BreakSysex(in, done);
            if (in.notify.kind == CALLBACK_FUNCTION)
                for (size_t i = 0; i < std::min<size_t>(3, message->size()); ++i)
                    shortMessage |= uint32_t((*message)[i]) << (8 * i);
        } else {
            for (uint8_t b : *message) {
                if (b >= 0xF8) continue;  // real-time bytes may sit inside a message
                if (b == 0xF0) {
                    BreakSysex(in, done);
                    in.inSysex = true;
                    Store(in, b, done);
                } else if (!in.inSysex) {
                    continue;  // not ours without a callback for it
                } else if (b == 0xF7) {
                    Store(in, b, done);
                    if (!in.queue.empty() && in.queue.front()->dwBytesRecorded > 0) ReturnFront(in, done);
                    in.inSysex = false;
                } else if (b & 0x80) {
                    BreakSysex(in, done);
                } else {
                    Store(in, b, done);
                }
            }
        }
    }
    TellDone(in, done);
    if (shortMessage) in.notify.Tell(&in, MIM_DATA, shortMessage, plat::GetTickCount() - in.startTick);
}

// ---- the table ------------------------------------------------------------------------

uint32_t NumDevs(bool out) {
    Relist(out);
    DeviceList& list = Devices();
    std::lock_guard<std::mutex> hold(list.lock);
    return uint32_t(list.devices[out].size());
}

uint32_t OutGetNumDevs() { return NumDevs(true); }
uint32_t InGetNumDevs() { return NumDevs(false); }

MMRESULT OutGetDevCaps(uintptr_t number, MIDIOUTCAPSA* caps, uint32_t size) {
    if (!caps || size < sizeof(MIDIOUTCAPSA)) return MMSYSERR_INVALPARAM;
    Device d;
    if (!DeviceAt(true, number, &d)) return MMSYSERR_BADDEVICEID;
    *caps = MIDIOUTCAPSA{};
    std::snprintf(caps->szPname, sizeof caps->szPname, "%s", d.name.c_str());
    // Neither system tells a synthesizer from a cable: every port is a port.
    caps->wTechnology = MOD_MIDIPORT;
    caps->wVoices = caps->wNotes = 0;
    caps->wChannelMask = 0xFFFF;
    return MMSYSERR_NOERROR;
}

MMRESULT InGetDevCaps(uintptr_t number, MIDIINCAPSA* caps, uint32_t size) {
    if (!caps || size < sizeof(MIDIINCAPSA)) return MMSYSERR_INVALPARAM;
    Device d;
    if (!DeviceAt(false, number, &d)) return MMSYSERR_BADDEVICEID;
    *caps = MIDIINCAPSA{};
    std::snprintf(caps->szPname, sizeof caps->szPname, "%s", d.name.c_str());
    return MMSYSERR_NOERROR;
}

MMRESULT OutOpen(HMIDIOUT* handle, uint32_t number, uintptr_t callback, uintptr_t instance, uint32_t flags) {
    if (!handle) return MMSYSERR_INVALPARAM;
    *handle = nullptr;
    auto port = std::make_unique<OutPort>();
    if (MMRESULT r = CheckCallback(callback, flags, &port->notify)) return r;
    port->notify.instance = instance;
    Device d;
    if (!DeviceAt(true, number, &d)) return MMSYSERR_BADDEVICEID;
    if (!TheChoice().chosen) return MMSYSERR_NODRIVER;
    if (TheChoice().api == RtMidi::UNIX_JACK) {
        port->jack = std::make_unique<JackOut>();
        if (MMRESULT r = port->jack->Open(d.full, &port->error)) return r;
        WaitForJackGraph();
    } else {
        port->rt = MakeRt<RtMidiOut>(&port->error);
        if (!port->rt) return MMSYSERR_NODRIVER;
        try {
            const int index = IndexNow(*port->rt, d.full);
            if (index < 0) return MIDIERR_NODEVICE;
            port->error.clear();
            port->rt->openPort(unsigned(index), "out");
            if (!port->rt->isPortOpen()) return MMSYSERR_ALLOCATED;
        } catch (const RtMidiError&) {
            return MMSYSERR_ERROR;
        }
    }
    OutPort* p = port.release();
    {
        std::lock_guard<std::mutex> hold(Live().lock);
        Live().outs.insert(p);
    }
    *handle = reinterpret_cast<HMIDIOUT>(p);
    p->notify.Tell(p, MOM_OPEN, 0, 0);
    return MMSYSERR_NOERROR;
}

MMRESULT OutPrepareHeader(HMIDIOUT handle, MIDIHDR* header, uint32_t size) {
    return AsOut(handle) ? Prepare(header, size) : MMSYSERR_INVALHANDLE;
}
MMRESULT OutUnprepareHeader(HMIDIOUT handle, MIDIHDR* header, uint32_t size) {
    return AsOut(handle) ? Unprepare(header, size) : MMSYSERR_INVALHANDLE;
}

MMRESULT OutLongMsg(HMIDIOUT handle, MIDIHDR* header, uint32_t size) {
    OutPort* port = AsOut(handle);
    if (!port) return MMSYSERR_INVALHANDLE;
    if (!header || size < sizeof(MIDIHDR)) return MMSYSERR_INVALPARAM;
    const uint32_t flags = Flags(header);
    if (!(flags & MHDR_PREPARED)) return MIDIERR_UNPREPARED;
    if (flags & MHDR_INQUEUE) return MIDIERR_STILLPLAYING;
    SetFlags(header, MHDR_INQUEUE, MHDR_DONE);
    if (header->dwBufferLength > 0) {
        if (MMRESULT r = WaitForJackRoom(*port, header->dwBufferLength)) {
            SetFlags(header, 0, MHDR_INQUEUE);
            return r;
        }
        port->error.clear();
        const auto* bytes = reinterpret_cast<const unsigned char*>(header->lpData);
        if (port->jack) {
            if (!port->jack->Send(bytes, header->dwBufferLength)) port->error = "JACK's buffer is full";
        } else {
            try {
                port->rt->sendMessage(bytes, header->dwBufferLength);
            } catch (const RtMidiError& e) {
                port->error = e.getMessage();
            }
        }
        if (!port->error.empty()) {
            // Not taken (JACK's buffer full, ALSA's queue refused it): never queued.
            SetFlags(header, 0, MHDR_INQUEUE);
            return MIDIERR_NOTREADY;
        }
    }
    SetFlags(header, MHDR_DONE, MHDR_INQUEUE);
    port->notify.Tell(port, MOM_DONE, reinterpret_cast<uintptr_t>(header), 0);
    return MMSYSERR_NOERROR;
}

// Nothing is ever kept back: every block was handed over in midiOutLongMsg.
MMRESULT OutReset(HMIDIOUT handle) { return AsOut(handle) ? MMSYSERR_NOERROR : MMSYSERR_INVALHANDLE; }

MMRESULT OutClose(HMIDIOUT handle) {
    OutPort* port = AsOut(handle);
    if (!port) return MMSYSERR_INVALHANDLE;
    if (port->jack) port->jack->Drain();
    {
        std::lock_guard<std::mutex> hold(Live().lock);
        Live().outs.erase(port);
    }
    try {
        if (port->rt) port->rt->closePort();
    } catch (const RtMidiError&) {
    }
    const Notify notify = port->notify;
    delete port;
    notify.Tell(handle, MOM_CLOSE, 0, 0);
    return MMSYSERR_NOERROR;
}

MMRESULT InOpen(HMIDIIN* handle, uint32_t number, uintptr_t callback, uintptr_t instance, uint32_t flags) {
    if (!handle) return MMSYSERR_INVALPARAM;
    *handle = nullptr;
    auto port = std::make_unique<InPort>();
    if (MMRESULT r = CheckCallback(callback, flags, &port->notify)) return r;
    port->notify.instance = instance;
    Device d;
    if (!DeviceAt(false, number, &d)) return MMSYSERR_BADDEVICEID;
    port->rt = MakeRt<RtMidiIn>(&port->error);
    if (!port->rt) return MMSYSERR_NODRIVER;
    try {
        const int index = IndexNow(*port->rt, d.full);
        if (index < 0) return MIDIERR_NODEVICE;
        port->rt->ignoreTypes(false, true, true);  // system-exclusive messages are what we are here for
        port->rt->setCallback(&OnMessage, port.get());
        port->error.clear();
        port->rt->openPort(unsigned(index), "in");
        if (!port->rt->isPortOpen()) return MMSYSERR_ALLOCATED;
        WaitForJackGraph();
    } catch (const RtMidiError&) {
        return MMSYSERR_ERROR;
    }
    InPort* p = port.release();
    {
        std::lock_guard<std::mutex> hold(Live().lock);
        Live().ins.insert(p);
    }
    *handle = reinterpret_cast<HMIDIIN>(p);
    p->notify.Tell(p, MIM_OPEN, 0, 0);
    return MMSYSERR_NOERROR;
}

MMRESULT InPrepareHeader(HMIDIIN handle, MIDIHDR* header, uint32_t size) {
    return AsIn(handle) ? Prepare(header, size) : MMSYSERR_INVALHANDLE;
}
MMRESULT InUnprepareHeader(HMIDIIN handle, MIDIHDR* header, uint32_t size) {
    InPort* port = AsIn(handle);
    if (!port) return MMSYSERR_INVALHANDLE;
    std::lock_guard<std::mutex> hold(port->lock);
    return Unprepare(header, size);
}

MMRESULT InAddBuffer(HMIDIIN handle, MIDIHDR* header, uint32_t size) {
    InPort* port = AsIn(handle);
    if (!port) return MMSYSERR_INVALHANDLE;
    if (!header || size < sizeof(MIDIHDR) || !header->lpData || header->dwBufferLength == 0)
        return MMSYSERR_INVALPARAM;
    std::lock_guard<std::mutex> hold(port->lock);
    const uint32_t flags = Flags(header);
    if (!(flags & MHDR_PREPARED)) return MIDIERR_UNPREPARED;
    if (flags & MHDR_INQUEUE) return MIDIERR_STILLPLAYING;
    header->dwBytesRecorded = 0;
    SetFlags(header, MHDR_INQUEUE, MHDR_DONE);
    port->queue.push_back(header);
    return MMSYSERR_NOERROR;
}

MMRESULT InStart(HMIDIIN handle) {
    InPort* port = AsIn(handle);
    if (!port) return MMSYSERR_INVALHANDLE;
    std::lock_guard<std::mutex> hold(port->lock);
    if (!port->started) port->startTick = plat::GetTickCount();
    port->started = true;
    return MMSYSERR_NOERROR;
}

// Stop: the buffer being filled comes back; empty ones stay queued.
MMRESULT InStop(HMIDIIN handle) {
    InPort* port = AsIn(handle);
    if (!port) return MMSYSERR_INVALHANDLE;
    std::vector<MIDIHDR*> done;
    {
        std::lock_guard<std::mutex> hold(port->lock);
        port->started = false;
        if (!port->queue.empty() && port->queue.front()->dwBytesRecorded > 0) ReturnFront(*port, done);
        port->inSysex = false;
    }
    TellDone(*port, done);
    return MMSYSERR_NOERROR;
}

// Reset: every buffer comes back, filled or not.
MMRESULT InReset(HMIDIIN handle) {
    InPort* port = AsIn(handle);
    if (!port) return MMSYSERR_INVALHANDLE;
    std::vector<MIDIHDR*> done;
    {
        std::lock_guard<std::mutex> hold(port->lock);
        port->started = false;
        port->inSysex = false;
        while (!port->queue.empty()) ReturnFront(*port, done);
    }
    TellDone(*port, done);
    return MMSYSERR_NOERROR;
}

MMRESULT InClose(HMIDIIN handle) {
    InPort* port = AsIn(handle);
    if (!port) return MMSYSERR_INVALHANDLE;
    {
        std::lock_guard<std::mutex> hold(port->lock);
        if (!port->queue.empty()) return MIDIERR_STILLPLAYING;
        port->started = false;
    }
    {
        std::lock_guard<std::mutex> hold(Live().lock);
        Live().ins.erase(port);
    }
    // Closing waits for RtMidi's thread to leave the callback: the port's
    // lock must not be held here.
    try {
        port->rt->cancelCallback();
        port->rt->closePort();
    } catch (const RtMidiError&) {
    }
    // The client goes first: its thread may still be in OnMessage, on this
    // port's lock and queue.
    port->rt.reset();
    const Notify notify = port->notify;
    delete port;
    notify.Tell(handle, MIM_CLOSE, 0, 0);
    return MMSYSERR_NOERROR;
}

uint32_t TimeGetTime() { return plat::GetTickCount(); }

const WinMMApi kNative = {
    OutGetNumDevs, OutGetDevCaps,    InGetNumDevs,   InGetDevCaps,      InOpen,
    OutOpen,       InPrepareHeader,  InAddBuffer,    InStart,           InReset,
    InStop,        InUnprepareHeader, InClose,       OutPrepareHeader,  OutLongMsg,
    OutUnprepareHeader, OutReset,     OutClose,       TimeGetTime,
};

void QuietJack(const char*) {}

}  // namespace

std::string NativeDeviceName(const std::string& fullName) {
    const std::string name = WithoutAddress(fullName);
    const size_t room = MAXPNAMELEN - 1;
    if (name.size() <= room) return name;
    const size_t colon = name.find(':');
    const std::string port = colon == std::string::npos ? name : name.substr(colon + 1);
    return port.substr(0, room);
}

bool ChooseNativeMidi(const NativeMidiChoice& choice, std::string* why) {
    Choice& c = TheChoice();
    c.chosen = false;
    {
        std::lock_guard<std::mutex> hold(Devices().lock);
        Devices().listed[0] = Devices().listed[1] = false;
    }
    if (!choice.jack) {
        if (c.clock) c.earlierClocks.push_back(c.clock);
        c.clock = nullptr;
        // libasound says why on the error stream before RtMidi gives up; the
        // sequencer device tells the same without a word.
        if (access("/dev/snd/seq", R_OK | W_OK) != 0) {
            if (why) *why = "no ALSA sequencer (/dev/snd/seq: " + std::string(std::strerror(errno)) + ")";
            return false;
        }
        c.api = RtMidi::LINUX_ALSA;
    } else {
        // RtMidi's clients find the server through JACK's own variable.
        if (!choice.jackServer.empty()) setenv("JACK_DEFAULT_SERVER", choice.jackServer.c_str(), 1);
        setenv("JACK_NO_START_SERVER", "1", 1);
        jack_set_error_function(&QuietJack);
        jack_set_info_function(&QuietJack);
        const std::string server = choice.jackServer.empty() ? "the default JACK server" : "JACK server \"" + choice.jackServer + "\"";
        jack_client_t* client = nullptr;
        if (c.clock && c.clockServer == choice.jackServer) {
            client = c.clock;  // the same server again
        } else {
            if (c.clock) c.earlierClocks.push_back(c.clock);
            c.clock = nullptr;
            jack_status_t status{};
            client = jack_client_open(OwnClientName().c_str(), JackNoStartServer, &status);
        }
        if (!client) {
            if (why) *why = "no " + server + " is running";
            return false;
        }
        c.clock = client;
        c.clockServer = choice.jackServer;
        c.period = jack_get_buffer_size(client);
        c.rate = jack_get_sample_rate(client);
        c.portBytes = jack_port_type_get_buffer_size(client, JACK_DEFAULT_MIDI_TYPE);
        c.api = RtMidi::UNIX_JACK;
    }
    c.chosen = true;
    std::string error;
    if (!MakeRt<RtMidiOut>(&error)) {
        c.chosen = false;
        if (why) *why = "RtMidi cannot open a client: " + error;
        return false;
    }
    return true;
}

const WinMMApi& NativeWinMM() { return kNative; }

}  // namespace winmm
