// orvex-studio: the emulated studio of a scenario as a process of its own,
// which every program on the computer reaches through its real bindings:
//
//   orvex-studio SCENARIO [--jack SERVER] [--client NAME] [--adverts FILE] [--log FILE]
//
// - Each unit on MIDI gets a JACK port pair on this client: "<port> Out" (an
//   input of the studio: what the computer's output sends reaches the unit)
//   and "<port> In" (an output: the unit's answers). A second unit on a port
//   name already taken gets its pair on a client "NAME-2", a third on
//   "NAME-3" (twin interfaces). Each connection to a unit's ports is printed
//   ("orvex-studio: unit N on "PORT": connected from CLIENT:PORT"). Between the JACK ports
//   and the unit the bytes go through the studio's virtual MIDI cables, so
//   the scenario's pacing (a DIN cable: 3125 bytes/s each way), latency and
//   faults hold as in-process.
// - The units on the network answer through their VA-VOVUZ cards on loopback
//   UDP (real sockets), and their advertisements go to FILE (default
//   "orvex-studio.adverts" here) for orvexctl --studio FILE.
// - The adapter and USB paths stay in the programs' own processes.
//
// It prints "orvex-studio: ready ..." once everything is reachable. A line
// "report" on the standard input switches every unit off and on and prints
// the studio's power-cycle verdicts and summaries (its log lines); "swap A B"
// puts units A and B each behind the other's port pair; "quit", SIGINT or
// SIGTERM does what "report" does and ends it.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Log.h"
#include "platform/Platform.h"
#include "sim/network/AdvertFile.h"
#include "sim/network/DnsSdStandIn.h"
#include "sim/studio/Studio.h"

namespace {

using namespace winmm;

std::atomic<bool> g_stop{false};
std::atomic<bool> g_report{false};
std::atomic<uint32_t> g_tooLong{0};  // answers longer than a JACK port's buffer

void OnSignal(int) { g_stop = true; }

const char* const kUsage =
    "usage: orvex-studio SCENARIO [--jack SERVER] [--client NAME] [--adverts FILE] [--log FILE]\n"
    "  SCENARIO      a built-in scenario by name, or a .toml file\n"
    "  --jack        the JACK server the units' MIDI ports are on (default: JACK's default server)\n"
    "  --client      the studio's JACK client name (default orvex-studio)\n"
    "  --adverts     where the network cards' advertisements go (default orvex-studio.adverts)\n"
    "  --log         the studio's log (default orvex-studio.log)\n"
    "stdin: \"report\" power-cycles every unit and prints the verdicts; \"swap A B\" puts units A and B each\n"
    "behind the other's MIDI ports; \"quit\" does what \"report\" does and ends.\n";

// The studio's end of a unit's MIDI cables: what goes to the unit and what it
// answers. It moves between port pairs when units are swapped.
struct Cable {
    size_t unit = 0;
    HMIDIOUT out = nullptr;
    HMIDIIN in = nullptr;
    struct Block {
        MIDIHDR header{};
        std::vector<char> data;
    };
    std::deque<std::unique_ptr<Block>> sending;  // handed to the cable, not yet done
    static constexpr int kBuffers = 4;
    static constexpr uint32_t kBufferSize = 512;
    alignas(8) MIDIHDR inHeaders[kBuffers]{};
    char inBuffers[kBuffers][kBufferSize]{};
    std::vector<uint8_t> partial;  // an answer that has not ended yet
};

// One port pair on JACK ("<port> Out", "<port> In") and the cable behind it.
struct Bridge {
    size_t home = 0;    // the unit the scenario puts behind these ports
    size_t client = 0;  // which of the studio's JACK clients has them
    std::string port;
    jack_port_t* fromComputer = nullptr;  // "<port> Out"
    jack_port_t* toComputer = nullptr;    // "<port> In"
    std::mutex lock;                      // guards the two queues: JACK's thread and ours
    std::deque<std::vector<uint8_t>> received, toSend;
    std::atomic<size_t> behind{0};        // the unit behind the ports now
    std::unique_ptr<Cable> cable;         // ours alone
};

std::vector<std::unique_ptr<Bridge>> g_bridges;

// JACK's thread wakes ours when something came in; otherwise ours looks
// every millisecond (the units' own timing, the network cards).
std::mutex g_wakeLock;
std::condition_variable g_wake;
bool g_woken = false;

// JACK's thread of one of the studio's clients: what came in on its ports
// goes to our queue, what is ready goes out.
int Process(jack_nframes_t frames, void* arg) {
    const size_t client = reinterpret_cast<uintptr_t>(arg);
    for (auto& b : g_bridges) {
        if (b->client != client) continue;
        void* in = jack_port_get_buffer(b->fromComputer, frames);
        void* out = jack_port_get_buffer(b->toComputer, frames);
        jack_midi_clear_buffer(out);
        std::lock_guard<std::mutex> hold(b->lock);
        const jack_nframes_t count = jack_midi_get_event_count(in);
        for (jack_nframes_t i = 0; i < count; ++i) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, in, i) == 0 && event.size > 0)
                b->received.emplace_back(event.buffer, event.buffer + event.size);
        }
        if (count > 0) {
            std::lock_guard<std::mutex> wake(g_wakeLock);
            g_woken = true;
            g_wake.notify_one();
        }
        // What does not fit in this cycle's buffer waits for the next one;
        // what does not fit in an empty buffer can never go.
        size_t written = 0;
        while (!b->toSend.empty()) {
            const std::vector<uint8_t>& m = b->toSend.front();
            if (jack_midi_event_write(out, 0, m.data(), m.size()) != 0) {
                if (written > 0) break;
                ++g_tooLong;
            } else {
                ++written;
            }
            b->toSend.pop_front();
        }
    }
    return 0;
}

bool ArmBuffer(Cable& c, int k) {
    const WinMMApi& api = sim::VirtualMidi::Api();
    MIDIHDR& h = c.inHeaders[k];
    h = MIDIHDR{};
    h.lpData = c.inBuffers[k];
    h.dwBufferLength = Cable::kBufferSize;
    return api.midiInPrepareHeader(c.in, &h, sizeof h) == MMSYSERR_NOERROR &&
           api.midiInAddBuffer(c.in, &h, sizeof h) == MMSYSERR_NOERROR;
}

// Our thread: the computer's blocks onto the cable, the unit's answers off it.
void Shuttle(Bridge& b) {
    const WinMMApi& api = sim::VirtualMidi::Api();
    Cable& c = *b.cable;
    std::deque<std::vector<uint8_t>> received;
    {
        std::lock_guard<std::mutex> hold(b.lock);
        received.swap(b.received);
    }
    for (std::vector<uint8_t>& m : received) {
        auto block = std::make_unique<Cable::Block>();
        block->data.assign(m.begin(), m.end());
        block->header.lpData = block->data.data();
        block->header.dwBufferLength = uint32_t(block->data.size());
        if (api.midiOutPrepareHeader(c.out, &block->header, sizeof block->header) ||
            api.midiOutLongMsg(c.out, &block->header, sizeof block->header)) {
            OrvexLog("orvex-studio: a block for unit %zu could not go on its cable", c.unit);
            continue;
        }
        c.sending.push_back(std::move(block));
    }
    while (!c.sending.empty() && (c.sending.front()->header.dwFlags & MHDR_DONE)) {
        api.midiOutUnprepareHeader(c.out, &c.sending.front()->header, sizeof(MIDIHDR));
        c.sending.pop_front();
    }
    for (int k = 0; k < Cable::kBuffers; ++k) {
        MIDIHDR& h = c.inHeaders[k];
        if (!(h.dwFlags & MHDR_DONE)) continue;
        const auto* bytes = reinterpret_cast<const uint8_t*>(h.lpData);
        c.partial.insert(c.partial.end(), bytes, bytes + h.dwBytesRecorded);
        api.midiInUnprepareHeader(c.in, &h, sizeof h);
        if (!ArmBuffer(c, k)) OrvexLog("orvex-studio: an input buffer of unit %zu cannot be queued again", c.unit);
    }
    // Whole messages to JACK: a reader there takes one event as one message.
    for (;;) {
        auto end = std::find(c.partial.begin(), c.partial.end(), uint8_t{0xF7});
        if (end == c.partial.end()) break;
        std::vector<uint8_t> message(c.partial.begin(), end + 1);
        c.partial.erase(c.partial.begin(), end + 1);
        auto start = std::find(message.begin(), message.end(), uint8_t{0xF0});
        if (start == message.end()) continue;
        std::lock_guard<std::mutex> hold(b.lock);
        b.toSend.emplace_back(start, message.end());
    }
}

// "swap A B": the units A and B change places, each now behind the other's
// port pair (cables swapped at the back of the rack). What either had on its
// way stays with its ports.
std::mutex g_swapLock;
std::deque<std::pair<size_t, size_t>> g_swaps;

void Swap(size_t a, size_t b) {
    Bridge* first = nullptr;
    Bridge* second = nullptr;
    for (auto& bridge : g_bridges) {
        if (bridge->home == a) first = bridge.get();
        if (bridge->home == b) second = bridge.get();
    }
    if (!first || !second || first == second) {
        std::printf("orvex-studio: swap %zu %zu: both must be units on MIDI, and two of them\n", a, b);
    } else {
        std::swap(first->cable, second->cable);
        first->behind = first->cable->unit;
        second->behind = second->cable->unit;
        OrvexLog("orvex-studio: swapped units %zu and %zu", a, b);
        std::printf("orvex-studio: swapped: \"%s\" now leads to unit %zu, \"%s\" to unit %zu\n", first->port.c_str(),
                    first->cable->unit, second->port.c_str(), second->cable->unit);
    }
    std::fflush(stdout);
}

// JACK's notification thread: who connects to a unit's ports, and so which
// program's clients reached which unit.
void OnConnect(jack_port_id_t a, jack_port_id_t b, int connect, void* arg) {
    if (!connect) return;
    auto* jack = static_cast<jack_client_t*>(arg);
    jack_port_t* pa = jack_port_by_id(jack, a);
    jack_port_t* pb = jack_port_by_id(jack, b);
    for (auto& bridge : g_bridges) {
        for (jack_port_t* own : {bridge->fromComputer, bridge->toComputer}) {
            jack_port_t* other = own == pa ? pb : own == pb ? pa : nullptr;
            if (!other) continue;
            std::printf("orvex-studio: unit %zu on \"%s\": connected from %s\n", bridge->behind.load(),
                        jack_port_name(own), jack_port_name(other));
            std::fflush(stdout);
        }
    }
}

// The studio's report lines as its log has them, without the time stamps.
void Report(sim::Studio& studio, const std::string& logPath) {
    orvex::LogClose();
    struct stat st{};
    const off_t before = stat(logPath.c_str(), &st) == 0 ? st.st_size : 0;
    studio.PowerCycleAndReport();
    orvex::LogClose();  // flushed, so the lines can be read back
    std::ifstream log(logPath);
    log.seekg(before);
    std::string line;
    while (std::getline(log, line)) {
        const size_t at = line.find("Simulated studio: ");
        if (at == std::string::npos) continue;
        const std::string text = line.substr(at);
        if (text.rfind("Simulated studio: power cycle: ", 0) == 0 || text.rfind("Simulated studio: summary: ", 0) == 0)
            std::printf("%s\n", text.c_str());
    }
    std::printf("orvex-studio: report done\n");
    std::fflush(stdout);
}

void QuietJack(const char* text) { OrvexLog("orvex-studio: JACK: %s", text); }

}  // namespace

int main(int argc, char** argv) {
    std::string scenarioName, server, client = "orvex-studio", adverts = "orvex-studio.adverts",
                              logPath = "orvex-studio.log";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string* into) {
            if (i + 1 >= argc) return false;
            *into = argv[++i];
            return true;
        };
        bool ok = true;
        if (a == "--jack") ok = value(&server);
        else if (a == "--client") ok = value(&client);
        else if (a == "--adverts") ok = value(&adverts);
        else if (a == "--log") ok = value(&logPath);
        else if (a == "--help" || a == "-h") { std::fputs(kUsage, stdout); return 0; }
        else if (!a.empty() && a[0] != '-' && scenarioName.empty()) scenarioName = a;
        else ok = false;
        if (!ok) {
            std::fprintf(stderr, "orvex-studio: bad argument %s\n%s", a.c_str(), kUsage);
            return 2;
        }
    }
    orvex::LogSetFile(logPath);

    sim::Scenario scenario;
    std::string error;
    if (!sim::LoadScenario(scenarioName, &scenario, &error)) {
        std::fprintf(stderr, "orvex-studio: the studio cannot be set up: %s\n", error.c_str());
        return 2;
    }
    sim::Studio studio(scenario);
    studio.Install();

    jack_set_error_function(&QuietJack);
    jack_set_info_function(&QuietJack);
    // A client for the first unit on each port name, another for the second
    // ("<client>-2"), and so on: JACK names a port once per client, and twin
    // interfaces give the same port names.
    std::vector<jack_client_t*> clients;
    const auto closeAll = [&clients] {
        for (jack_client_t* c : clients) jack_client_close(c);
    };
    const auto clientFor = [&](size_t k) -> jack_client_t* {
        while (clients.size() <= k) {
            const std::string name = clients.empty() ? client : client + "-" + std::to_string(clients.size() + 1);
            jack_status_t status{};
            const jack_options_t options =
                jack_options_t(JackNoStartServer | JackUseExactName | (server.empty() ? 0 : JackServerName));
            jack_client_t* jack = server.empty() ? jack_client_open(name.c_str(), options, &status)
                                                 : jack_client_open(name.c_str(), options, &status, server.c_str());
            if (!jack) {
                std::fprintf(stderr, "orvex-studio: cannot open JACK client \"%s\" on %s (status 0x%x)\n",
                             name.c_str(),
                             server.empty() ? "the default server" : ("server \"" + server + "\"").c_str(),
                             unsigned(status));
                return nullptr;
            }
            clients.push_back(jack);
        }
        return clients[k];
    };
    if (!clientFor(0)) return 1;

    const WinMMApi& api = sim::VirtualMidi::Api();
    for (size_t i = 0; i < studio.UnitCount(); ++i) {
        if (studio.OutPort(i) < 0) continue;
        auto b = std::make_unique<Bridge>();
        b->home = b->behind = i;
        b->port = scenario.units[i].port;
        for (const auto& earlier : g_bridges) b->client += earlier->port == b->port;
        jack_client_t* jack = clientFor(b->client);
        if (!jack) {
            closeAll();
            return 1;
        }
        b->fromComputer = jack_port_register(jack, (b->port + " Out").c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        b->toComputer = jack_port_register(jack, (b->port + " In").c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        if (!b->fromComputer || !b->toComputer) {
            std::fprintf(stderr, "orvex-studio: cannot register the JACK ports of \"%s\"\n", b->port.c_str());
            closeAll();
            return 1;
        }
        b->cable = std::make_unique<Cable>();
        Cable& c = *b->cable;
        c.unit = i;
        const int outDevice = studio.Midi().DeviceNumber(studio.OutPort(i));
        const int inDevice = studio.Midi().DeviceNumber(studio.InPort(i));
        if (api.midiOutOpen(&c.out, uint32_t(outDevice), 0, 0, CALLBACK_NULL) ||
            api.midiInOpen(&c.in, uint32_t(inDevice), 0, 0, CALLBACK_NULL)) {
            std::fprintf(stderr, "orvex-studio: cannot open the cable of \"%s\"\n", b->port.c_str());
            closeAll();
            return 1;
        }
        for (int k = 0; k < Cable::kBuffers; ++k) ArmBuffer(c, k);
        api.midiInStart(c.in);
        g_bridges.push_back(std::move(b));
    }
    for (size_t k = 0; k < clients.size(); ++k) {
        jack_set_process_callback(clients[k], &Process, reinterpret_cast<void*>(uintptr_t(k)));
        jack_set_port_connect_callback(clients[k], &OnConnect, clients[k]);
        if (jack_activate(clients[k]) != 0) {
            std::fprintf(stderr, "orvex-studio: cannot activate the JACK client\n");
            closeAll();
            return 1;
        }
    }
    jack_client_t* jack = clients[0];

    // Everything is reachable: the cards' advertisements go where orvexctl reads them.
    if (!sim::WriteAdvertFile(adverts, sim::dnssd::Advertised(), &error)) {
        std::fprintf(stderr, "orvex-studio: %s\n", error.c_str());
        closeAll();
        return 1;
    }

    struct sigaction action{};
    action.sa_handler = &OnSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Commands on the standard input; its end changes nothing (a studio started
    // in the background has none).
    std::thread([] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line == "report") g_report = true;
            size_t a = 0, b = 0;
            char tail = 0;
            if (std::sscanf(line.c_str(), "swap %zu %zu %c", &a, &b, &tail) == 2) {
                std::lock_guard<std::mutex> hold(g_swapLock);
                g_swaps.emplace_back(a, b);
            }
            if (line == "quit") {
                g_stop = true;
                return;
            }
        }
    }).detach();

    size_t network = sim::dnssd::Advertised().size();
    std::printf("orvex-studio: ready: \"%s\", %zu units on MIDI as JACK client \"%s\"%s%s, %zu network cards "
                "advertised in %s\n",
                scenario.name.c_str(), g_bridges.size(), jack_get_client_name(jack), server.empty() ? "" : " of server ",
                server.empty() ? "" : ("\"" + server + "\"").c_str(), network, adverts.c_str());
    for (const auto& b : g_bridges)
        std::printf("orvex-studio: unit %zu: %s / %s\n", b->home, jack_port_name(b->fromComputer),
                    jack_port_name(b->toComputer));
    std::fflush(stdout);

    while (!g_stop) {
        for (auto& b : g_bridges) Shuttle(*b);
        studio.Pump();
        for (auto& b : g_bridges) Shuttle(*b);
        if (g_report.exchange(false)) Report(studio, logPath);
        {
            std::lock_guard<std::mutex> hold(g_swapLock);
            for (const auto& [a, b] : g_swaps) Swap(a, b);
            g_swaps.clear();
        }
        if (const uint32_t n = g_tooLong.exchange(0))
            OrvexLog("orvex-studio: %u answers longer than a JACK port's buffer could not be sent", n);
        std::unique_lock<std::mutex> wait(g_wakeLock);
        g_wake.wait_for(wait, std::chrono::milliseconds(1), [] { return g_woken; });
        g_woken = false;
    }
    for (jack_client_t* c : clients) jack_deactivate(c);
    Report(studio, logPath);
    closeAll();
    studio.Uninstall();
    std::remove(adverts.c_str());
    return 0;
}
