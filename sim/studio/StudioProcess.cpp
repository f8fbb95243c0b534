// orvex-studio: the emulated studio of a scenario as a process of its own,
// which every program on the computer reaches through its real bindings:
//
//   orvex-studio SCENARIO [--jack SERVER] [--client NAME] [--adverts FILE] [--log FILE]
//
// - Each unit on MIDI gets a JACK port pair on this client: "<port> Out" (an
//   input of the studio: what the computer's output sends reaches the unit)
//   and "<port> In" (an output: the unit's answers). Between the JACK ports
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
// the studio's power-cycle verdicts and summaries (its log lines); "quit",
// SIGINT or SIGTERM does the same and ends it.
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
    "stdin: \"report\" power-cycles every unit and prints the verdicts; \"quit\" does too and ends.\n";

// One unit's MIDI: its JACK port pair, and the studio's virtual cable pair.
struct Bridge {
    size_t unit = 0;
    jack_port_t* fromComputer = nullptr;  // "<port> Out"
    jack_port_t* toComputer = nullptr;    // "<port> In"
    std::mutex lock;                      // guards the two queues: JACK's thread and ours
    std::deque<std::vector<uint8_t>> received, toSend;
    HMIDIOUT cableOut = nullptr;
    HMIDIIN cableIn = nullptr;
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

std::vector<std::unique_ptr<Bridge>> g_bridges;

// JACK's thread wakes ours when something came in; otherwise ours looks
// every millisecond (the units' own timing, the network cards).
std::mutex g_wakeLock;
std::condition_variable g_wake;
bool g_woken = false;

// JACK's thread: what came in goes to our queue, what is ready goes out.
int Process(jack_nframes_t frames, void*) {
    for (auto& b : g_bridges) {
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

bool ArmBuffer(Bridge& b, int k) {
    const WinMMApi& api = sim::VirtualMidi::Api();
    MIDIHDR& h = b.inHeaders[k];
    h = MIDIHDR{};
    h.lpData = b.inBuffers[k];
    h.dwBufferLength = Bridge::kBufferSize;
    return api.midiInPrepareHeader(b.cableIn, &h, sizeof h) == MMSYSERR_NOERROR &&
           api.midiInAddBuffer(b.cableIn, &h, sizeof h) == MMSYSERR_NOERROR;
}

// Our thread: the computer's blocks onto the cable, the unit's answers off it.
void Shuttle(Bridge& b) {
    const WinMMApi& api = sim::VirtualMidi::Api();
    std::deque<std::vector<uint8_t>> received;
    {
        std::lock_guard<std::mutex> hold(b.lock);
        received.swap(b.received);
    }
    for (std::vector<uint8_t>& m : received) {
        auto block = std::make_unique<Bridge::Block>();
        block->data.assign(m.begin(), m.end());
        block->header.lpData = block->data.data();
        block->header.dwBufferLength = uint32_t(block->data.size());
        if (api.midiOutPrepareHeader(b.cableOut, &block->header, sizeof block->header) ||
            api.midiOutLongMsg(b.cableOut, &block->header, sizeof block->header)) {
            OrvexLog("orvex-studio: a block for unit %zu could not go on its cable", b.unit);
            continue;
        }
        b.sending.push_back(std::move(block));
    }
    while (!b.sending.empty() && (b.sending.front()->header.dwFlags & MHDR_DONE)) {
        api.midiOutUnprepareHeader(b.cableOut, &b.sending.front()->header, sizeof(MIDIHDR));
        b.sending.pop_front();
    }
    for (int k = 0; k < Bridge::kBuffers; ++k) {
        MIDIHDR& h = b.inHeaders[k];
        if (!(h.dwFlags & MHDR_DONE)) continue;
        const auto* bytes = reinterpret_cast<const uint8_t*>(h.lpData);
        b.partial.insert(b.partial.end(), bytes, bytes + h.dwBytesRecorded);
        api.midiInUnprepareHeader(b.cableIn, &h, sizeof h);
        if (!ArmBuffer(b, k)) OrvexLog("orvex-studio: an input buffer of unit %zu cannot be queued again", b.unit);
    }
    // Whole messages to JACK: a reader there takes one event as one message.
    for (;;) {
        auto end = std::find(b.partial.begin(), b.partial.end(), uint8_t{0xF7});
        if (end == b.partial.end()) break;
        std::vector<uint8_t> message(b.partial.begin(), end + 1);
        b.partial.erase(b.partial.begin(), end + 1);
        auto start = std::find(message.begin(), message.end(), uint8_t{0xF0});
        if (start == message.end()) continue;
        std::lock_guard<std::mutex> hold(b.lock);
        b.toSend.emplace_back(start, message.end());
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
    jack_status_t status{};
    const jack_options_t options = jack_options_t(JackNoStartServer | JackUseExactName |
                                                  (server.empty() ? 0 : JackServerName));
    jack_client_t* jack = server.empty() ? jack_client_open(client.c_str(), options, &status)
                                         : jack_client_open(client.c_str(), options, &status, server.c_str());
    if (!jack) {
        std::fprintf(stderr, "orvex-studio: cannot open JACK client \"%s\" on %s (status 0x%x)\n", client.c_str(),
                     server.empty() ? "the default server" : ("server \"" + server + "\"").c_str(), unsigned(status));
        return 1;
    }

    const WinMMApi& api = sim::VirtualMidi::Api();
    for (size_t i = 0; i < studio.UnitCount(); ++i) {
        if (studio.OutPort(i) < 0) continue;
        auto b = std::make_unique<Bridge>();
        b->unit = i;
        const std::string port = scenario.units[i].port;
        b->fromComputer = jack_port_register(jack, (port + " Out").c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        b->toComputer = jack_port_register(jack, (port + " In").c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        if (!b->fromComputer || !b->toComputer) {
            std::fprintf(stderr, "orvex-studio: cannot register the JACK ports of \"%s\"\n", port.c_str());
            return 1;
        }
        const int outDevice = studio.Midi().DeviceNumber(studio.OutPort(i));
        const int inDevice = studio.Midi().DeviceNumber(studio.InPort(i));
        if (api.midiOutOpen(&b->cableOut, uint32_t(outDevice), 0, 0, CALLBACK_NULL) ||
            api.midiInOpen(&b->cableIn, uint32_t(inDevice), 0, 0, CALLBACK_NULL)) {
            std::fprintf(stderr, "orvex-studio: cannot open the cable of \"%s\"\n", port.c_str());
            return 1;
        }
        for (int k = 0; k < Bridge::kBuffers; ++k) ArmBuffer(*b, k);
        api.midiInStart(b->cableIn);
        g_bridges.push_back(std::move(b));
    }
    jack_set_process_callback(jack, &Process, nullptr);
    if (jack_activate(jack) != 0) {
        std::fprintf(stderr, "orvex-studio: cannot activate the JACK client\n");
        return 1;
    }

    // Everything is reachable: the cards' advertisements go where orvexctl reads them.
    if (!sim::WriteAdvertFile(adverts, sim::dnssd::Advertised(), &error)) {
        std::fprintf(stderr, "orvex-studio: %s\n", error.c_str());
        jack_client_close(jack);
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
        std::printf("orvex-studio: unit %zu: %s / %s\n", b->unit, jack_port_name(b->fromComputer),
                    jack_port_name(b->toComputer));
    std::fflush(stdout);

    while (!g_stop) {
        for (auto& b : g_bridges) Shuttle(*b);
        studio.Pump();
        for (auto& b : g_bridges) Shuttle(*b);
        if (g_report.exchange(false)) Report(studio, logPath);
        if (const uint32_t n = g_tooLong.exchange(0))
            OrvexLog("orvex-studio: %u answers longer than a JACK port's buffer could not be sent", n);
        std::unique_lock<std::mutex> wait(g_wakeLock);
        g_wake.wait_for(wait, std::chrono::milliseconds(1), [] { return g_woken; });
        g_woken = false;
    }
    jack_deactivate(jack);
    Report(studio, logPath);
    jack_client_close(jack);
    studio.Uninstall();
    std::remove(adverts.c_str());
    return 0;
}
