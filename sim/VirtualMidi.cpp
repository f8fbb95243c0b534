/*
 * Emulates the WinMM MIDI API for the program under test. Each function in the table routes
 * through the one installed VirtualMidi, and returns no devices or a bad id or handle when none is
 * installed. Bytes written to an output port go onto that port's cable, which models pacing,
 * latency and injected faults. They are handed to the IByteDevice connected there, and its answers
 * go onto the peer input port's cable, whence they fill the buffers the program queued. Pump
 * catches all of this up to the clock; every entry point and every timeGetTime reading runs it. On
 * the real clock a driver thread returns finished output blocks and performs timed unplugs, and
 * all state is guarded by one recursive mutex.
 */
#include "sim/VirtualMidi.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <cstring>

#include "platform/Platform.h"

namespace sim {

using namespace winmm;

// One open port. The program receives this object's address as its handle, and FindHandle checks
// that address against handles_. The queue holds the program's headers in the order they were
// given, and started and inSysex drive input framing.
struct VirtualMidi::Handle {
    Port* port = nullptr;
    bool out = false;
    std::deque<Queued> queue;
    bool started = false;
    bool inSysex = false;
    bool dead = false;  // its port was unplugged
    uint32_t callbackType = CALLBACK_NULL;
    uintptr_t callback = 0, instance = 0;
};

namespace {

// Set by Install and cleared by the destructor only while it still points to that instance.
VirtualMidi* g_system = nullptr;
constexpr uint64_t kNever = ~uint64_t{0};

// ---- the table -------------------------------------------------------------
uint32_t ORVEX_WINAPI OutNumDevs() { return g_system ? g_system->NumDevs(true) : 0; }
uint32_t ORVEX_WINAPI InNumDevs() { return g_system ? g_system->NumDevs(false) : 0; }
MMRESULT ORVEX_WINAPI OutCaps(uintptr_t d, MIDIOUTCAPSA* c, uint32_t n) {
    return g_system ? g_system->GetDevCaps(true, d, c, n) : MMSYSERR_BADDEVICEID;
}
MMRESULT ORVEX_WINAPI InCaps(uintptr_t d, MIDIINCAPSA* c, uint32_t n) {
    return g_system ? g_system->GetDevCaps(false, d, c, n) : MMSYSERR_BADDEVICEID;
}
MMRESULT ORVEX_WINAPI InOpen(HMIDIIN* h, uint32_t d, uintptr_t cb, uintptr_t i, uint32_t f) {
    return g_system ? g_system->OpenPort(false, reinterpret_cast<void**>(h), d, cb, i, f) : MMSYSERR_BADDEVICEID;
}
MMRESULT ORVEX_WINAPI OutOpen(HMIDIOUT* h, uint32_t d, uintptr_t cb, uintptr_t i, uint32_t f) {
    return g_system ? g_system->OpenPort(true, reinterpret_cast<void**>(h), d, cb, i, f) : MMSYSERR_BADDEVICEID;
}
MMRESULT ORVEX_WINAPI InPrepare(HMIDIIN h, MIDIHDR* m, uint32_t n) {
    return g_system ? g_system->PrepareHeader(false, h, m, n) : MMSYSERR_INVALHANDLE;
}
MMRESULT ORVEX_WINAPI InAdd(HMIDIIN h, MIDIHDR* m, uint32_t n) {
    return g_system ? g_system->AddBuffer(h, m, n) : MMSYSERR_INVALHANDLE;
}
MMRESULT ORVEX_WINAPI InStart(HMIDIIN h) { return g_system ? g_system->Start(h) : MMSYSERR_INVALHANDLE; }
MMRESULT ORVEX_WINAPI InReset(HMIDIIN h) { return g_system ? g_system->Reset(false, h) : MMSYSERR_INVALHANDLE; }
MMRESULT ORVEX_WINAPI InStop(HMIDIIN h) { return g_system ? g_system->Stop(h) : MMSYSERR_INVALHANDLE; }
MMRESULT ORVEX_WINAPI InUnprepare(HMIDIIN h, MIDIHDR* m, uint32_t n) {
    return g_system ? g_system->UnprepareHeader(false, h, m, n) : MMSYSERR_INVALHANDLE;
}
MMRESULT ORVEX_WINAPI InClose(HMIDIIN h) { return g_system ? g_system->ClosePort(false, h) : MMSYSERR_INVALHANDLE; }
MMRESULT ORVEX_WINAPI OutPrepare(HMIDIOUT h, MIDIHDR* m, uint32_t n) {
    return g_system ? g_system->PrepareHeader(true, h, m, n) : MMSYSERR_INVALHANDLE;
}
MMRESULT ORVEX_WINAPI OutLong(HMIDIOUT h, MIDIHDR* m, uint32_t n) {
    return g_system ? g_system->LongMsg(h, m, n) : MMSYSERR_INVALHANDLE;
}
MMRESULT ORVEX_WINAPI OutUnprepare(HMIDIOUT h, MIDIHDR* m, uint32_t n) {
    return g_system ? g_system->UnprepareHeader(true, h, m, n) : MMSYSERR_INVALHANDLE;
}
MMRESULT ORVEX_WINAPI OutReset(HMIDIOUT h) { return g_system ? g_system->Reset(true, h) : MMSYSERR_INVALHANDLE; }
MMRESULT ORVEX_WINAPI OutClose(HMIDIOUT h) { return g_system ? g_system->ClosePort(true, h) : MMSYSERR_INVALHANDLE; }
// The clock reading is also the moment the system catches up, as the
// driver's own context would have run meanwhile.
uint32_t ORVEX_WINAPI TimeGetTime() {
    uint32_t now = plat::GetTickCount();
    if (g_system) g_system->Pump();
    return now;
}

// Positional initialisation: the order must match the fields of WinMMApi.
const WinMMApi kTable = {
    OutNumDevs, OutCaps,  InNumDevs, InCaps,       InOpen,     OutOpen,    InPrepare,
    InAdd,      InStart,  InReset,   InStop,       InUnprepare, InClose,   OutPrepare,
    OutLong,    OutUnprepare, OutReset, OutClose,  TimeGetTime,
};

// Xorshift step. A zero state would stay zero for ever, which is why SetRandomFaults turns seed 0
// into 1.
uint32_t NextRandom(uint32_t& state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

}  // namespace

VirtualMidi::VirtualMidi() {
    // Tracing is on only when the variable names a non-empty path; otherwise trace_ stays null and
    // Trace does nothing.
    if (const char* path = std::getenv("ORVEX_MIDI_TRACE"); path && *path) trace_ = std::fopen(path, "a");
}

VirtualMidi::~VirtualMidi() {
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        // The flag is set under the lock, but the join happens outside it, so the driver thread
        // can take the lock, see the flag and leave.
        stopDriver_ = true;
    }
    driverWake_.notify_all();
    if (driver_.joinable()) driver_.join();
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // A driver that goes hands back what it still holds, as done.
    for (auto& h : handles_) ReleaseAll(*h);
    if (g_system == this) g_system = nullptr;
    if (trace_) std::fclose(trace_);
}

void VirtualMidi::Install() { g_system = this; }
const WinMMApi& VirtualMidi::Api() { return kTable; }

// Never earlier than now_, so time stays monotonic even when now_ was advanced by the driver
// thread or by Pump.
uint64_t VirtualMidi::Now() const { return std::max(now_, plat::ClockMicros()); }

// ---- set-up ---------------------------------------------------------------------

int VirtualMidi::AddOutPort(const std::string& name, bool hardwarePort) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    auto port = std::make_unique<Port>();
    // Ids are indexes into ports_, shared by input and output ports; device numbers are a separate
    // count (see DeviceNumber).
    port->id = static_cast<int>(ports_.size());
    port->out = true;
    port->name = name;
    // This only sets the technology that GetDevCaps reports for the port.
    port->technology = hardwarePort ? MOD_MIDIPORT : MOD_SWSYNTH;
    ports_.push_back(std::move(port));
    return ports_.back()->id;
}

int VirtualMidi::AddInPort(const std::string& name) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    auto port = std::make_unique<Port>();
    port->id = static_cast<int>(ports_.size());
    port->name = name;
    ports_.push_back(std::move(port));
    return ports_.back()->id;
}

VirtualMidi::Port* VirtualMidi::PortById(int id) {
    return id >= 0 && id < static_cast<int>(ports_.size()) ? ports_[id].get() : nullptr;
}
const VirtualMidi::Port* VirtualMidi::PortById(int id) const {
    return id >= 0 && id < static_cast<int>(ports_.size()) ? ports_[id].get() : nullptr;
}

// Device numbers count only plugged ports of the same direction, in the order they were added. For
// example, with ports out 0, in 1 and out 2, and out 0 unplugged, port 2 is output device 0.
// Returns -1 for an unknown or unplugged port.
int VirtualMidi::DeviceNumber(int id) const {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    const Port* port = PortById(id);
    if (!port || !port->plugged) return -1;
    int number = 0;
    for (const auto& p : ports_) {
        if (p.get() == port) return number;
        if (p->out == port->out && p->plugged) ++number;
    }
    return -1;
}

// The inverse of DeviceNumber: the device-th plugged port of that direction, or null when there
// are fewer.
VirtualMidi::Port* VirtualMidi::PortByDevice(bool out, uintptr_t device) {
    uintptr_t number = 0;
    for (auto& p : ports_) {
        if (p->out != out || !p->plugged) continue;
        if (number++ == device) return p.get();
    }
    return nullptr;
}

// Zero means unpaced: PutOnCable then gives each byte no line time.
void VirtualMidi::SetByteRate(int port, uint32_t bytesPerSecond) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (Port* p = PortById(port)) p->rate = bytesPerSecond;
}
void VirtualMidi::SetLatency(int port, uint64_t micros) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (Port* p = PortById(port)) p->latency = micros;
}

void VirtualMidi::Connect(int outPort, int inPort, IByteDevice* device) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Port* out = PortById(outPort);
    Port* in = PortById(inPort);
    // Ignored unless outPort is an output port and inPort an input port. The device receives what
    // is written to the out port, and its answers go to inPort.
    if (!out || !out->out || !in || in->out) return;
    out->device = device;
    out->peer = inPort;
}

void VirtualMidi::DropBytes(int port, uint32_t after, uint32_t count) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // Fault windows are cable positions counted from what has already gone onto the port, and
    // cover [position+after, position+after+count). For example, with 100 bytes sent, after 5 and
    // count 2 hit the bytes at positions 105 and 106.
    if (Port* p = PortById(port))
        p->faults.push_back({Fault::Drop, p->position + after, p->position + after + count, 0, 0});
}
void VirtualMidi::CorruptBytes(int port, uint32_t after, uint32_t count, uint8_t mask) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (Port* p = PortById(port))
        p->faults.push_back({Fault::Corrupt, p->position + after, p->position + after + count, mask, 0});
}
void VirtualMidi::DelayBytes(int port, uint32_t after, uint32_t count, uint64_t micros) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (Port* p = PortById(port))
        p->faults.push_back({Fault::Delay, p->position + after, p->position + after + count, 0, micros});
}
// Rates are per million bytes, drawn independently for drop and corruption.
void VirtualMidi::SetRandomFaults(int port, uint32_t seed, uint32_t dropPerMillion, uint32_t corruptPerMillion) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (Port* p = PortById(port)) {
        p->rng = seed ? seed : 1;
        p->dropPpm = dropPerMillion;
        p->corruptPpm = corruptPerMillion;
    }
}
void VirtualMidi::SetSilent(int port, bool silent) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (Port* p = PortById(port)) p->silent = silent;
}

// Neither the plugged state nor the random generator's state is reset.
void VirtualMidi::ClearFaults(int port) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (Port* p = PortById(port)) {
        p->faults.clear();
        p->silent = false;
        p->dropPpm = p->corruptPpm = 0;
    }
}

// The handle is marked dead so its later calls give MMSYSERR_NODRIVER. Its queued headers stay
// with it until ClosePort releases them, because DriverTurn skips dead handles.
void VirtualMidi::Unplug(int port) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Port* p = PortById(port);
    if (!p || !p->plugged) return;
    p->plugged = false;
    p->cable.clear();  // what was on the wire is gone with it
    // The handle dies with the device; a port plugged in again is a new device.
    if (p->handle) p->handle->dead = true;
    p->handle = nullptr;
}
void VirtualMidi::UnplugAt(int port, uint64_t clockMicros) {
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        // Performed by DriverTurn once the clock reaches clockMicros; the wake lets a waiting
        // driver thread recompute its timeout.
        unplugs_.push_back({clockMicros, port});
    }
    driverWake_.notify_all();
}
// This brings back only the device; the program must open it again to get a handle.
void VirtualMidi::Plug(int port) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (Port* p = PortById(port)) p->plugged = true;
}

// The first skip matching calls pass; the next count calls return error (see Enter).
void VirtualMidi::FailCalls(Call call, int port, uint32_t skip, uint32_t count, MMRESULT error) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    callFaults_.push_back({call, port, skip, count, error});
}
// Like FailCalls, but each hit call waits micros and then succeeds.
void VirtualMidi::StallCalls(Call call, int port, uint32_t skip, uint32_t count, uint64_t micros) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    callFaults_.push_back({call, port, skip, count, MMSYSERR_NOERROR, micros});
}

// ---- inspection --------------------------------------------------------------------

const std::vector<std::vector<uint8_t>>& VirtualMidi::SentBlocks(int outPort) const {
    // The reference outlives the lock; an unknown port gives a shared empty list.
    std::lock_guard<std::recursive_mutex> hold(lock_);
    static const std::vector<std::vector<uint8_t>> none;
    const Port* p = PortById(outPort);
    return p ? p->sent : none;
}
uint32_t VirtualMidi::CallCount(Call call, int port) const {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    const Port* p = PortById(port);
    return p ? p->calls[static_cast<int>(call)] : 0;
}
bool VirtualMidi::IsOpen(int port) const {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    const Port* p = PortById(port);
    return p && p->handle;
}
int VirtualMidi::OpenHandles() const {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return static_cast<int>(handles_.size());
}
// A negative port counts the headers of every open handle.
int VirtualMidi::QueuedHeaders(int port) const {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    int n = 0;
    for (const auto& h : handles_)
        if (port < 0 || h->port->id == port) n += static_cast<int>(h->queue.size());
    return n;
}
// Input bytes that arrived while there was no started handle or no queued buffer to take them.
uint64_t VirtualMidi::LostBytes(int inPort) const {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    const Port* p = PortById(inPort);
    return p ? p->lost : 0;
}
// Every byte put on the port's cable, including those dropped or silenced on the way.
uint64_t VirtualMidi::CableBytes(int port) const {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    const Port* p = PortById(port);
    return p ? p->position : 0;
}

// ---- the cable -----------------------------------------------------------------------

void VirtualMidi::PutOnCable(Port& port, const uint8_t* bytes, size_t size, uint64_t time) {
    // Rounded up, so a paced cable is never faster than its rate.
    uint64_t perByte = port.rate ? (1000000 + port.rate - 1) / port.rate : 0;
    // Worked example: rate 3000 gives (1000000+2999)/3000 = 334 µs per byte, where the exact value
    // would be 333.3 µs.
    for (size_t i = 0; i < size; ++i) {
        // The position advances even for lost bytes, so fault windows count bytes sent, not bytes
        // received.
        uint64_t position = port.position++;
        uint8_t value = bytes[i];
        bool drop = port.silent || !port.plugged;
        uint64_t delay = 0;
        for (const Fault& f : port.faults) {
            if (position < f.first || position >= f.end) continue;
            if (f.kind == Fault::Drop) drop = true;
            if (f.kind == Fault::Corrupt) value ^= f.mask;
            if (f.kind == Fault::Delay) delay += f.micros;
        }
        if (port.dropPpm && NextRandom(port.rng) % 1000000 < port.dropPpm) drop = true;
        // This flips one of bits 0-6, never bit 7, so corruption never turns a data byte into a
        // status byte or the reverse.
        if (port.corruptPpm && NextRandom(port.rng) % 1000000 < port.corruptPpm)
            value ^= static_cast<uint8_t>(1u << (NextRandom(port.rng) % 7));
        // A held-back byte stalls the line: the bytes behind it go out that much later.
        uint64_t leave = std::max(port.txFree, time) + delay + perByte;
        // Example at 320 µs per byte with the line free: two bytes sent at 1000 leave at 1320 and
        // 1640. A dropped byte still took its line time.
        port.txFree = leave;
        if (drop) continue;  // sent, but lost on the way
        // Arrival times are kept non-decreasing so that bytes reach the far end in order even if
        // the latency changed between sends.
        uint64_t due = std::max(leave + port.latency, port.lastDue);
        port.lastDue = due;
        port.cable.push_back({leave, due, value});
    }
}

// What the unit sent goes on the cable at the time it sent it, which may be
// before this look at the clock (a report due while nobody pumped).
void VirtualMidi::SendFromDevice(Port& out, Port& in, uint64_t upTo) {
    std::vector<IByteDevice::Sent> sent;
    // Each piece is clamped to upTo, so nothing is placed on the cable later than the time being
    // caught up to.
    out.device->TransmitTimed(upTo, sent);
    for (const IByteDevice::Sent& piece : sent)
        PutOnCable(in, piece.bytes.data(), piece.bytes.size(), std::min(piece.atMicros, upTo));
}

// Bytes reach the unit at their own times, and the unit may answer in between.
void VirtualMidi::DeliverToDevice(Port& out, uint64_t upTo) {
    while (!out.cable.empty() && out.cable.front().due <= upTo) {
        uint64_t due = out.cable.front().due;
        std::vector<uint8_t> chunk;
        // Bytes that share an arrival time reach the unit in a single Receive call. After each
        // call the unit's answers are collected at that same time, so answers interleave with the
        // host's bytes as they would on a real line.
        while (!out.cable.empty() && out.cable.front().due == due) {
            chunk.push_back(out.cable.front().value);
            out.cable.pop_front();
        }
        // Without a connected device the bytes are simply discarded.
        if (!out.device) continue;
        out.device->Receive(chunk.data(), chunk.size(), due);
        if (Port* in = PortById(out.peer)) SendFromDevice(out, *in, due);
    }
}

void VirtualMidi::Pump() {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // Pump can be re-entered on the same thread, through a callback from HandBack or through a
    // call made inside Pump. The pumping_ flag turns such inner calls into no-ops.
    if (pumping_) return;
    pumping_ = true;
    uint64_t now = Now();
    now_ = now;

    // The order matters: driver events first, then out cables and device answers up to now, then
    // input cables. That way an answer due by now reaches the program's buffers within the same
    // pump.
    DriverTurn(now);
    for (auto& p : ports_) {
        if (!p->out) continue;
        DeliverToDevice(*p, now);
        if (p->device) {
            if (Port* in = PortById(p->peer)) SendFromDevice(*p, *in, now);
        }
    }
    for (auto& p : ports_) {
        if (p->out) continue;
        while (!p->cable.empty() && p->cable.front().due <= now) {
            uint8_t value = p->cable.front().value;
            p->cable.pop_front();
            FeedInput(*p, value);
        }
    }
    pumping_ = false;
}

// ---- the driver's own context ------------------------------------------------------------

void VirtualMidi::DriverTurn(uint64_t now) {
    // Timed unplugs run in order of the list, once their time has come.
    for (auto it = unplugs_.begin(); it != unplugs_.end();) {
        if (it->first <= now) {
            Unplug(it->second);
            it = unplugs_.erase(it);
        } else {
            ++it;
        }
    }
    // Output blocks whose last byte has left come back done.
    for (auto& h : handles_) {
        if (!h->out || h->dead) continue;
        // Only the front of each queue is tested, so a block comes back only after every block
        // queued before it.
        while (!h->queue.empty() && h->queue.front().doneAt <= now) {
            MIDIHDR* header = h->queue.front().header;
            h->queue.pop_front();
            HandBack(*h, header);
        }
    }
}

// The earliest time DriverTurn has work: a pending unplug or the front output block of a live
// handle.
uint64_t VirtualMidi::NextDriverDue() const {
    uint64_t due = kNever;
    for (const auto& u : unplugs_) due = std::min(due, u.first);
    for (const auto& h : handles_)
        if (h->out && !h->dead && !h->queue.empty()) due = std::min(due, h->queue.front().doneAt);
    return due;
}

// The first byte on an input port's cable that makes a buffer come back (by
// the rules of FeedInput), or kNever.
uint64_t VirtualMidi::NextReturnDue(const Port& in) const {
    const Handle* h = in.handle;
    if (!h || !h->started || h->dead || h->queue.empty()) return kNever;  // nothing can come back
    const MIDIHDR* header = h->queue.front().header;
    bool inSysex = h->inSysex;
    uint32_t recorded = header->dwBytesRecorded;
    for (const CableByte& b : in.cable) {
        const uint8_t v = b.value;
        if (v >= 0xF8) continue;
        if (v & 0x80) {
            // An F7 ends the message it belongs to; another status byte breaks off one begun.
            if (inSysex && (recorded > 0 || v == 0xF7)) return b.due;
            inSysex = v == 0xF0;
            if (!inSysex) continue;
        } else if (!inSysex) {
            continue;
        }
        if (++recorded >= header->dwBufferLength) return b.due;  // fills the buffer
    }
    return kNever;
}

// The earliest time a Pump has something to do. Each connected output port also adds a polling
// look-ahead so the unit's own timed reports get picked up: three bytes' line time capped at 1 ms,
// or 100 µs when unpaced. For example, 320 µs per byte gives 960 µs, and 1000 µs per byte gives
// 1000 µs.
uint64_t VirtualMidi::NextDue() const {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    uint64_t due = NextDriverDue();
    const uint64_t now = Now();
    for (const auto& p : ports_) {
        if (!p->plugged) continue;
        if (!p->out) {
            due = std::min(due, NextReturnDue(*p));
            continue;
        }
        if (!p->device) continue;
        // A unit acts on whole messages.
        for (const CableByte& b : p->cable)
            if (b.value == 0xF7) {
                due = std::min(due, b.due);
                break;
            }
        const uint64_t look = p->rate ? std::min<uint64_t>(1000, 3 * ((1000000 + p->rate - 1) / p->rate)) : 100;
        due = std::min(due, now + look);
    }
    return due;
}

// A real driver hands blocks back from a context of its own, whether or not
// the program is looking; on the real clock this thread is that context. It
// touches only the ports' queues, never the units at the cables' ends.
void VirtualMidi::DriverThread() {
    // The lock is held except while waiting, so the thread never runs alongside any entry point.
    std::unique_lock<std::recursive_mutex> hold(lock_);
    while (!stopDriver_) {
        if (plat::IsVirtualClock()) {
            // Virtual time passes only where the program reads or sleeps it; the catching up is Pump's.
            driverWake_.wait(hold);
            continue;
        }
        const uint64_t now = plat::ClockMicros();
        const uint64_t due = NextDriverDue();
        if (due <= now) {
            // now_ is moved on so that LongMsg and Trace, which read now_, see real time that has
            // passed here.
            now_ = std::max(now_, now);
            DriverTurn(now);
        } else if (due == kNever) {
            driverWake_.wait(hold);
        } else {
            driverWake_.wait_for(hold, std::chrono::microseconds(due - now));
        }
    }
}

void VirtualMidi::HandBack(Handle& h, MIDIHDR* header) {
    // The program may be looking at the flags from its own thread meanwhile.
    std::atomic_ref<uint32_t> flags(header->dwFlags);
    // INQUEUE is cleared and DONE set in one release store, so a program polling dwFlags sees the
    // block's contents before it sees DONE.
    flags.store((flags.load(std::memory_order_relaxed) & ~MHDR_INQUEUE) | MHDR_DONE, std::memory_order_release);
    // Output blocks signal MOM_DONE and input buffers MIM_LONGDATA.
    Notify(h, h.out ? MOM_DONE : MIM_LONGDATA, reinterpret_cast<uintptr_t>(header));
}

void VirtualMidi::Notify(Handle& h, uint32_t message, uintptr_t param) {
    switch (h.callbackType) {
        case CALLBACK_EVENT:
            plat::SetEvent(reinterpret_cast<plat::EventHandle>(h.callback));
            break;
        case CALLBACK_FUNCTION:
            // The callback runs while lock_ is held. API calls it makes on the same thread take
            // the recursive lock again, and their Pump returns at once.
            reinterpret_cast<MIDICALLBACK>(h.callback)(&h, message, h.instance, param, 0);
            break;
        default:
            break;
    }
}

// ---- input ------------------------------------------------------------------------------

void VirtualMidi::FeedInput(Port& in, uint8_t byte) {
    Handle* h = in.handle;
    // Any byte that arrives with no handle, or before Start, or after an unplug, counts as lost,
    // real-time bytes included.
    if (!h || !h->started || !in.plugged) {
        ++in.lost;
        return;
    }
    if (byte >= 0xF8) return;  // real-time bytes never go to a long buffer
    if (byte == 0xF0) {
        // An F0 inside an open message returns the buffer holding its start. An empty buffer is
        // kept, so the new message begins there.
        if (h->inSysex && !h->queue.empty() && h->queue.front().header->dwBytesRecorded > 0)
            ReturnInput(in, *h);  // a new message breaks the old one off
        h->inSysex = true;
        Store(in, *h, byte);
    } else if (byte == 0xF7) {
        // A stray F7 outside a message is dropped without being counted as lost.
        if (!h->inSysex) return;
        h->inSysex = false;
        Store(in, *h, byte);
        // Unless the F7 filled the buffer (which then came back already).
        if (!h->queue.empty() && h->queue.front().header->dwBytesRecorded > 0) ReturnInput(in, *h);
    } else if (byte & 0x80) {
        // Any other status byte ends the message; the short message itself has no buffer.
        if (h->inSysex && !h->queue.empty() && h->queue.front().header->dwBytesRecorded > 0) ReturnInput(in, *h);
        h->inSysex = false;
    } else if (h->inSysex) {
        // Data bytes outside a message are dropped without being counted as lost.
        Store(in, *h, byte);
    }
}

void VirtualMidi::Store(Port& in, Handle& h, uint8_t byte) {
    // With no buffer queued, the byte is lost, but the framing state still moves on.
    if (h.queue.empty()) {
        ++in.lost;
        return;
    }
    MIDIHDR* header = h.queue.front().header;
    // dwBytesRecorded stays below dwBufferLength here. A full buffer is returned at once, and
    // AddBuffer resets the count and refuses zero-length buffers.
    header->lpData[header->dwBytesRecorded] = static_cast<char>(byte);
    header->dwBytesRecorded = header->dwBytesRecorded + 1;
    if (header->dwBytesRecorded >= header->dwBufferLength) ReturnInput(in, h);
}

// Returns the front buffer, even when it is empty (as ReleaseAll needs), but traces only buffers
// that hold data.
void VirtualMidi::ReturnInput(Port& in, Handle& h) {
    if (h.queue.empty()) return;
    MIDIHDR* header = h.queue.front().header;
    h.queue.pop_front();
    if (header->dwBytesRecorded > 0)
        Trace("IN", in, reinterpret_cast<const uint8_t*>(header->lpData), header->dwBytesRecorded);
    HandBack(h, header);
    plat::SignalInput();  // as a driver signals a port's event
}

// Whatever the handle holds goes back to its owner, done.
void VirtualMidi::ReleaseAll(Handle& h) {
    // Every pass pops one header, so the loop ends. Input buffers go back through ReturnInput and
    // therefore also signal input.
    while (!h.queue.empty()) {
        if (h.out) {
            MIDIHDR* header = h.queue.front().header;
            h.queue.pop_front();
            HandBack(h, header);
        } else {
            ReturnInput(*h.port, h);
        }
    }
}

void VirtualMidi::Trace(const char* direction, const Port& port, const uint8_t* bytes, size_t size) {
    if (!trace_) return;
    uint64_t t = now_;
    // Time is printed in milliseconds with microseconds after the point: now_ 12345678 prints
    // 12345.678. The port is shown by its current device number, which is -1 once it is unplugged.
    std::fprintf(trace_, "%llu.%03llu %s %d", static_cast<unsigned long long>(t / 1000),
                 static_cast<unsigned long long>(t % 1000), direction, DeviceNumber(port.id));
    for (size_t i = 0; i < size; ++i) std::fprintf(trace_, " %02X", bytes[i]);
    std::fputc('\n', trace_);
    std::fflush(trace_);
}

// ---- entry points ---------------------------------------------------------------------------

MMRESULT VirtualMidi::Enter(Call call, Port* port) {
    // Every entry point first catches the system up to the clock, and counts the call only for a
    // known port.
    Pump();
    if (port) ++port->calls[static_cast<int>(call)];
    for (auto it = callFaults_.begin(); it != callFaults_.end(); ++it) {
        // A fault with port -1 matches any port, including calls with no port. Only the first
        // matching fault is consulted: while it is still skipping, later faults for the same call
        // are not reached.
        if (it->call != call || (it->port >= 0 && (!port || port->id != it->port))) continue;
        if (it->skip > 0) {
            --it->skip;
            return MMSYSERR_NOERROR;
        }
        const MMRESULT error = it->error;
        const uint64_t stall = it->stall;
        if (--it->count == 0) callFaults_.erase(it);
        if (stall) {
            // The stall happens with the lock held, so the driver thread and other callers wait
            // along with this call.
            if (plat::IsVirtualClock())
                plat::AdvanceVirtualClock(stall);
            else
                std::this_thread::sleep_for(std::chrono::microseconds(stall));
        }
        return error;
    }
    return MMSYSERR_NOERROR;
}

// Looks the pointer up among the open handles instead of dereferencing it, so a closed or foreign
// handle, or one opened in the other direction, is not found.
VirtualMidi::Handle* VirtualMidi::FindHandle(bool out, void* handle) {
    for (auto& h : handles_)
        if (h.get() == handle && h->out == out) return h.get();
    return nullptr;
}

uint32_t VirtualMidi::NumDevs(bool out) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Pump();
    uint32_t n = 0;
    for (const auto& p : ports_) n += p->out == out && p->plugged;
    return n;
}

MMRESULT VirtualMidi::GetDevCaps(bool out, uintptr_t device, void* caps, uint32_t size) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Port* port = PortByDevice(out, device);
    // Enter runs before the argument checks, so call faults and counts also apply to calls that
    // would fail anyway.
    if (MMRESULT e = Enter(out ? Call::OutGetDevCaps : Call::InGetDevCaps, port)) return e;
    if (!port) return MMSYSERR_BADDEVICEID;
    if (!caps) return MMSYSERR_INVALPARAM;
    char name[MAXPNAMELEN] = {};
    // The name is cut to MAXPNAMELEN-1 bytes and stays zero-terminated; the copy to caps takes at
    // most size bytes.
    std::memcpy(name, port->name.data(), std::min<size_t>(port->name.size(), MAXPNAMELEN - 1));
    if (out) {
        MIDIOUTCAPSA c{};
        std::memcpy(c.szPname, name, sizeof name);
        c.wTechnology = port->technology;
        c.wChannelMask = 0xFFFF;
        std::memcpy(caps, &c, std::min<size_t>(size, sizeof c));
    } else {
        MIDIINCAPSA c{};
        std::memcpy(c.szPname, name, sizeof name);
        std::memcpy(caps, &c, std::min<size_t>(size, sizeof c));
    }
    return MMSYSERR_NOERROR;
}

MMRESULT VirtualMidi::OpenPort(bool out, void** handle, uint32_t device, uintptr_t callback, uintptr_t instance,
                               uint32_t flags) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Port* port = PortByDevice(out, device);
    if (MMRESULT e = Enter(out ? Call::OutOpen : Call::InOpen, port)) return e;
    if (!handle) return MMSYSERR_INVALPARAM;
    if (!port) return MMSYSERR_BADDEVICEID;
    const uint32_t type = flags & CALLBACK_TYPEMASK;
    // Only callback-type bits are accepted. Input ports must use CALLBACK_NULL with a zero
    // callback; output ports may also use an event or a function, with a non-zero callback.
    if (flags & ~CALLBACK_TYPEMASK) return MMSYSERR_INVALPARAM;
    if (type == CALLBACK_NULL ? callback != 0
                              : !out || !callback || (type != CALLBACK_EVENT && type != CALLBACK_FUNCTION))
        return MMSYSERR_INVALPARAM;  // inputs take no callback here
    // One handle per port: a second open gets MMSYSERR_ALLOCATED until the first is closed or its
    // port is unplugged.
    if (port->handle) return MMSYSERR_ALLOCATED;
    auto h = std::make_unique<Handle>();
    h->port = port;
    h->out = out;
    h->callbackType = type;
    h->callback = callback;
    h->instance = instance;
    port->handle = h.get();
    *handle = h.get();
    handles_.push_back(std::move(h));
    Notify(*handles_.back(), out ? MOM_OPEN : MIM_OPEN, 0);
    // The driver thread starts with the first open that asks for notifications on the real clock.
    // Without one, blocks come back only when something calls Pump.
    if (type != CALLBACK_NULL && !plat::IsVirtualClock() && !driver_.joinable())
        driver_ = std::thread([this] { DriverThread(); });
    return MMSYSERR_NOERROR;
}

MMRESULT VirtualMidi::PrepareHeader(bool out, void* handle, MIDIHDR* header, uint32_t size) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Handle* h = FindHandle(out, handle);
    if (MMRESULT e = Enter(out ? Call::OutPrepareHeader : Call::InPrepareHeader, h ? h->port : nullptr)) return e;
    if (!h) return MMSYSERR_INVALHANDLE;
    if (h->dead) return MMSYSERR_NODRIVER;
    if (!header || size < sizeof(MIDIHDR) || !header->lpData) return MMSYSERR_INVALPARAM;
    // Preparing only sets the flag; the buffer is left where it is.
    header->dwFlags |= MHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT VirtualMidi::UnprepareHeader(bool out, void* handle, MIDIHDR* header, uint32_t size) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Handle* h = FindHandle(out, handle);
    if (MMRESULT e = Enter(out ? Call::OutUnprepareHeader : Call::InUnprepareHeader, h ? h->port : nullptr))
        return e;
    if (!h) return MMSYSERR_INVALHANDLE;
    if (h->dead) return MMSYSERR_NODRIVER;
    if (!header || size < sizeof(MIDIHDR)) return MMSYSERR_INVALPARAM;
    if (header->dwFlags & MHDR_INQUEUE) return MIDIERR_STILLPLAYING;
    header->dwFlags &= ~MHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT VirtualMidi::LongMsg(void* handle, MIDIHDR* header, uint32_t size) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Handle* h = FindHandle(true, handle);
    if (MMRESULT e = Enter(Call::OutLongMsg, h ? h->port : nullptr)) return e;
    if (!h) return MMSYSERR_INVALHANDLE;
    Port& port = *h->port;
    if (h->dead) return MMSYSERR_NODRIVER;
    if (!header || size < sizeof(MIDIHDR)) return MMSYSERR_INVALPARAM;
    if (!(header->dwFlags & MHDR_PREPARED)) return MIDIERR_UNPREPARED;
    if (header->dwFlags & MHDR_INQUEUE) return MIDIERR_STILLPLAYING;
    header->dwFlags = (header->dwFlags & ~MHDR_DONE) | MHDR_INQUEUE;
    const auto* bytes = reinterpret_cast<const uint8_t*>(header->lpData);
    // The whole dwBufferLength is sent and recorded, not dwBytesRecorded.
    port.sent.emplace_back(bytes, bytes + header->dwBufferLength);
    Trace("OUT", port, bytes, header->dwBufferLength);
    // now_ is the time of the Pump that Enter just ran.
    uint64_t now = now_;
    PutOnCable(port, bytes, header->dwBufferLength, now);
    // Done when its last byte has left: queued behind whatever is still going out.
    h->queue.push_back({header, std::max(port.txFree, now)});
    // On an unpaced, zero-latency cable the unit receives and answers within this very call.
    Pump();
    // The driver thread is woken so it recomputes its wait for the new block.
    driverWake_.notify_all();
    return MMSYSERR_NOERROR;
}

MMRESULT VirtualMidi::AddBuffer(void* handle, MIDIHDR* header, uint32_t size) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Handle* h = FindHandle(false, handle);
    if (MMRESULT e = Enter(Call::InAddBuffer, h ? h->port : nullptr)) return e;
    if (!h) return MMSYSERR_INVALHANDLE;
    if (h->dead) return MMSYSERR_NODRIVER;
    if (!header || size < sizeof(MIDIHDR) || header->dwBufferLength == 0) return MMSYSERR_INVALPARAM;
    if (!(header->dwFlags & MHDR_PREPARED)) return MIDIERR_UNPREPARED;
    if (header->dwFlags & MHDR_INQUEUE) return MIDIERR_STILLPLAYING;
    header->dwFlags = (header->dwFlags & ~MHDR_DONE) | MHDR_INQUEUE;
    // The count starts again at zero. The done time is not used for input buffers.
    header->dwBytesRecorded = 0;
    h->queue.push_back({header, 0});
    return MMSYSERR_NOERROR;
}

MMRESULT VirtualMidi::Start(void* handle) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Handle* h = FindHandle(false, handle);
    if (MMRESULT e = Enter(Call::InStart, h ? h->port : nullptr)) return e;
    if (!h) return MMSYSERR_INVALHANDLE;
    if (h->dead) return MMSYSERR_NODRIVER;
    // Bytes that arrived before Start were counted as lost and cannot be recovered.
    h->started = true;
    return MMSYSERR_NOERROR;
}

MMRESULT VirtualMidi::Stop(void* handle) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Handle* h = FindHandle(false, handle);
    if (MMRESULT e = Enter(Call::InStop, h ? h->port : nullptr)) return e;
    if (!h) return MMSYSERR_INVALHANDLE;
    if (h->dead) return MMSYSERR_NODRIVER;
    h->started = false;
    // A buffer holding part of a message comes back; empty ones stay queued.
    if (!h->queue.empty() && h->queue.front().header->dwBytesRecorded > 0) ReturnInput(*h->port, *h);
    // The message is forgotten, so its remaining bytes up to F7 are dropped after a later Start.
    h->inSysex = false;
    return MMSYSERR_NOERROR;
}

MMRESULT VirtualMidi::Reset(bool out, void* handle) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Handle* h = FindHandle(out, handle);
    if (MMRESULT e = Enter(out ? Call::OutReset : Call::InReset, h ? h->port : nullptr)) return e;
    if (!h) return MMSYSERR_INVALHANDLE;
    Port& port = *h->port;
    if (h->dead) return MMSYSERR_NODRIVER;
    if (out) {
        // Bytes not yet on the wire are not sent.
        uint64_t now = now_;
        while (!port.cable.empty() && port.cable.back().leave > now) port.cable.pop_back();
        port.txFree = std::min(port.txFree, now);
        // The next arrival floor drops back to the last byte still in flight, so later sends keep
        // their order.
        port.lastDue = port.cable.empty() ? 0 : port.cable.back().due;
    } else {
        h->started = false;
        h->inSysex = false;
    }
    // Every queued header returns done, for output and input alike.
    ReleaseAll(*h);
    return MMSYSERR_NOERROR;
}

MMRESULT VirtualMidi::ClosePort(bool out, void* handle) {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    Handle* h = FindHandle(out, handle);
    if (MMRESULT e = Enter(out ? Call::OutClose : Call::InClose, h ? h->port : nullptr)) return e;
    if (!h) return MMSYSERR_INVALHANDLE;
    // A port that is gone gives up what it held; a live one refuses to close over queued buffers.
    if (!h->dead && !h->queue.empty()) return MIDIERR_STILLPLAYING;
    ReleaseAll(*h);
    Notify(*h, h->out ? MOM_CLOSE : MIM_CLOSE, 0);
    // The port's pointer is cleared only if it still refers to this handle. After an unplug it was
    // already cleared, and the port may by now have a new handle.
    if (h->port->handle == h) h->port->handle = nullptr;
    // Erasing destroys the Handle, so the program's handle value is invalid from here on.
    handles_.erase(std::find_if(handles_.begin(), handles_.end(), [h](const auto& p) { return p.get() == h; }));
    return MMSYSERR_NOERROR;
}

}  // namespace sim
