// The emulated studio as a process of its own (orvex-studio) on a JACK server
// of the test's own, and the real orvexctl against it: MIDI through the
// RtMidi binding and JACK, the network through the studio's cards on loopback
// UDP and its advertisements file. The studio's power-cycle verdicts say what
// each unit boots afterwards. The suite runs in a network namespace of its
// own where the system allows it (the network path binds port 5646).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/RemoteMessages.h"
#include "tests/midi/JackRig.h"
#include "transport/NativeMidi.h"

namespace {

using json = nlohmann::json;
using jackrig::ReadAll;

constexpr const char* kTwoOnMidi = R"(description = "Two Orvex 16 units, each on a MIDI port pair of its own"

[[unit]]
model = "Orvex 16"
port = "Rack 1"
firmware = [28, 28]
pcb = "B"
serial = "2612150010"

[[unit]]
model = "Orvex 16"
port = "Rack 2"
firmware = [28, 28]
pcb = "B"
serial = "2612150099"
)";

class StudioProcessTest : public ::testing::Test {
protected:
    std::string dir;
    std::unique_ptr<jackrig::Server> own;
    jackrig::Server* server = nullptr;
    pid_t studio = -1;
    int studioInput = -1;
    std::string studioOut;

    void SetUp() override {
        if (!jackrig::HaveJackd()) GTEST_SKIP() << jackrig::kJackd << " is not installed (Debian: jackd2)";
        char tmpl[] = "/tmp/orvex-studio-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // The history of updates these runs keep is the test's own, not the user's.
        setenv("ORVEXCTL_STATE_DIR", dir.c_str(), 1);
        if (UsesTheBindingHere()) {
            server = &jackrig::SharedServer();
        } else {
            own = std::make_unique<jackrig::Server>(dir);
            server = own.get();
        }
        ASSERT_TRUE(server->Up()) << "jackd did not come up:\n" << server->Log();
    }
    void TearDown() override {
        if (studio > 0) jackrig::Stop(studio);
        if (studioInput >= 0) close(studioInput);
        own.reset();
        unsetenv("ORVEXCTL_STATE_DIR");
        // What a failed test leaves is kept for a look.
        if (!dir.empty() && !HasFailure()) std::filesystem::remove_all(dir);
    }
    // A test that opens ports through the binding in this process shares the
    // program's one server (a server of its own for each of the others).
    virtual bool UsesTheBindingHere() const { return false; }

    std::string Adverts() const { return dir + "/studio.adverts"; }

    // Starts the studio; with `commands` its standard input is ours to write.
    void StartStudio(const std::string& scenario, bool commands = false) {
        studioOut = dir + "/studio.out";
        studio = jackrig::StartProgram({ORVEX_STUDIO_PATH, scenario, "--jack", server->Name(), "--adverts", Adverts(),
                                        "--log", dir + "/studio.log"},
                                       studioOut, dir + "/studio.err", {}, commands ? &studioInput : nullptr);
        ASSERT_TRUE(jackrig::WaitFor(studioOut, "orvex-studio: ready", 20))
            << ReadAll(studioOut) << ReadAll(dir + "/studio.err");
    }
    // Ends the studio with a signal; answers what it printed (its verdicts last).
    std::string EndStudio() {
        EXPECT_EQ(jackrig::Stop(studio), 0);
        studio = -1;
        return ReadAll(studioOut);
    }
    std::string WriteScenario(const char* text) {
        const std::string path = dir + "/studio.toml";
        std::ofstream(path) << text;
        return path;
    }

    jackrig::Run Orvexctl(std::vector<std::string> args) {
        args.insert(args.begin(), ORVEXCTL_PATH);
        args.push_back("--jack=" + server->Name());
        args.push_back("--studio");
        args.push_back(Adverts());
        return jackrig::RunToEnd(args, dir);
    }
};

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST_F(StudioProcessTest, ListFindsTheStudiosUnitsOnTheirJackPortsAndWritesNothing) {
    StartStudio("two-units");
    const jackrig::Run list = Orvexctl({"list", "--json"});
    ASSERT_EQ(list.code, 0) << list;
    const json j = json::parse(list.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << list.out;
    EXPECT_EQ(j["midi_path"], true);
    EXPECT_EQ(j["notes"], json::array());
    ASSERT_EQ(j["entries"].size(), 3u) << list.out;
    EXPECT_EQ(j["entries"][0]["text"], "Orvex 16 connected via orvex-studio:Studio A Out");
    EXPECT_EQ(j["entries"][0]["connection"], "midi");
    EXPECT_EQ(j["entries"][0]["serial_number"], "2612150130");
    EXPECT_EQ(j["entries"][1]["text"], "DI-ZO in Orvex 16 connected via orvex-studio:Studio A Out");
    EXPECT_EQ(j["entries"][2]["text"], "Orvex 8 connected via orvex-studio:Studio C Out");
    EXPECT_EQ(j["entries"][2]["connection_index"], 1);
    EXPECT_EQ(j["entries"][2]["serial_number"], "2710030011");

    const std::string verdicts = EndStudio();
    EXPECT_NE(verdicts.find("Simulated studio: power cycle: Orvex 16 on \"Studio A\" boots bank 1, firmware 28, serial "
                            "2612150130"),
              std::string::npos)
        << verdicts;
    EXPECT_NE(verdicts.find("Simulated studio: power cycle: Orvex 8 on \"Studio C\" boots bank 1, firmware 26"),
              std::string::npos)
        << verdicts;
    EXPECT_EQ(Count(verdicts, "Simulated studio: summary: "), 0u) << verdicts;  // nothing was written
}

TEST_F(StudioProcessTest, UpdateWritesTheUnitThroughJackAndTheStudioBootsTheNewFirmware) {
    StartStudio("default");
    const jackrig::Run update = Orvexctl({"update", "--yes", "--json"});
    ASSERT_EQ(update.code, 0) << update;
    const json j = json::parse(update.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << update.out;
    ASSERT_EQ(j["results"].size(), 1u);
    EXPECT_EQ(j["results"][0]["outcome"], "updated") << update.out;
    EXPECT_EQ(j["results"][0]["text"], "Orvex 16 connected via orvex-studio:Studio A Out");
    EXPECT_EQ(j["results"][0]["packets_written"], 1660);
    EXPECT_EQ(j["results"][0]["packets_verified"], 1660);

    const std::string verdicts = EndStudio();
    EXPECT_NE(verdicts.find("Simulated studio: power cycle: Orvex 16 on \"Studio A\" boots bank 2, firmware 31, serial "
                            "2612150123"),
              std::string::npos)
        << verdicts;
    EXPECT_NE(verdicts.find("Simulated studio: summary: Orvex 16 on \"Studio A\", firmware 28 -> 31, 1660 packets "
                            "written and 1660 verified"),
              std::string::npos)
        << verdicts;
}

// The rack: the survey and then one worker per unit, each its own process,
// all on the one studio. Each unit is written once, by its own worker.
TEST_F(StudioProcessTest, ARacksWorkersMeetTheStudiosUnitsAndEachUnitIsWrittenOnce) {
    StartStudio(WriteScenario(kTwoOnMidi), true);
    const jackrig::Run rack = Orvexctl({"update", "--all", "--yes", "--json"});
    ASSERT_EQ(rack.code, 0) << rack;
    const json j = json::parse(rack.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << rack.out;
    ASSERT_EQ(j["results"].size(), 2u) << rack.out;
    for (const json& r : j["results"]) {
        EXPECT_EQ(r["outcome"], "updated") << r.dump();
        EXPECT_EQ(r["packets_verified"], 1660) << r.dump();
    }
    EXPECT_EQ(j["results"][0]["text"], "Orvex 16 connected via orvex-studio:Rack 1 Out");
    EXPECT_EQ(j["results"][1]["text"], "Orvex 16 connected via orvex-studio:Rack 2 Out");

    // The studio reports on a command while it goes on running.
    ASSERT_EQ(write(studioInput, "report\n", 7), 7);
    ASSERT_TRUE(jackrig::WaitFor(studioOut, "orvex-studio: report done", 20)) << ReadAll(studioOut);
    const std::string verdicts = ReadAll(studioOut);
    EXPECT_NE(verdicts.find("power cycle: Orvex 16 on \"Rack 1\" boots bank 2, firmware 31, serial 2612150010"),
              std::string::npos)
        << verdicts;
    EXPECT_NE(verdicts.find("power cycle: Orvex 16 on \"Rack 2\" boots bank 2, firmware 31, serial 2612150099"),
              std::string::npos)
        << verdicts;
    EXPECT_EQ(Count(verdicts, "Simulated studio: summary: "), 2u) << verdicts;
    EXPECT_EQ(Count(verdicts, "firmware 28 -> 31, 1660 packets written and 1660 verified"), 2u) << verdicts;

    ASSERT_EQ(write(studioInput, "quit\n", 5), 5);
    int status = 0;
    ASSERT_EQ(waitpid(studio, &status, 0), studio);
    studio = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(std::ifstream(Adverts()).good());  // the studio takes its advertisements along
}

constexpr const char* kTwins = R"(description = "Two Orvex 16 behind twin interfaces: ports of one name"

[[unit]]
model = "Orvex 16"
port = "Twin"
firmware = [28, 28]
pcb = "B"
serial = "2612150021"

[[unit]]
model = "Orvex 16"
port = "Twin"
firmware = [27, 27]
pcb = "B"
serial = "2612150022"
)";

// The processes (by the pid in their JACK client names, "orvex-PID...") that
// connected to each unit's ports, as the studio printed them.
std::map<size_t, std::set<long>> ConnectionsByUnit(const std::string& studioOut) {
    std::map<size_t, std::set<long>> seen;
    std::istringstream lines(studioOut);
    for (std::string line; std::getline(lines, line);) {
        size_t unit = 0;
        long pid = 0;
        const size_t from = line.find("connected from orvex-");
        if (from == std::string::npos || std::sscanf(line.c_str(), "orvex-studio: unit %zu", &unit) != 1) continue;
        if (std::sscanf(line.c_str() + from, "connected from orvex-%ld", &pid) == 1) seen[unit].insert(pid);
    }
    return seen;
}

// Twin interfaces: both units' ports have one name (the second pair on a
// client of its own). The survey probes both; then each unit is reached by
// one worker alone, a different one for each, and each is written once with
// its own image, its own serial number kept.
TEST_F(StudioProcessTest, TwinsOnPortsOfOneNameAreEachReachedAndWrittenByTheirOwnWorkerAlone) {
    StartStudio(WriteScenario(kTwins), true);
    EXPECT_NE(ReadAll(studioOut).find("unit 1: orvex-studio-2:Twin Out / orvex-studio-2:Twin In"), std::string::npos)
        << ReadAll(studioOut);
    const jackrig::Run rack = Orvexctl({"update", "--all", "--yes", "--json"});
    ASSERT_EQ(rack.code, 0) << rack;
    const json j = json::parse(rack.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << rack.out;
    ASSERT_EQ(j["results"].size(), 2u) << rack.out;
    std::map<std::string, std::string> from;  // serial number -> the firmware it had
    for (const json& r : j["results"]) {
        EXPECT_EQ(r["outcome"], "updated") << r.dump();
        from[r["identity"]["serial_number"].get<std::string>()] = r["old_firmware"].get<std::string>();
    }
    EXPECT_EQ(from, (std::map<std::string, std::string>{{"2612150021", "28"}, {"2612150022", "27"}})) << rack.out;

    ASSERT_EQ(write(studioInput, "report\n", 7), 7);
    ASSERT_TRUE(jackrig::WaitFor(studioOut, "orvex-studio: report done", 20)) << ReadAll(studioOut);
    const std::string studio = ReadAll(studioOut);
    EXPECT_EQ(Count(studio, "boots bank 2, firmware 31, serial 2612150021"), 1u) << studio;
    EXPECT_EQ(Count(studio, "boots bank 2, firmware 31, serial 2612150022"), 1u) << studio;
    EXPECT_EQ(Count(studio, "firmware 28 -> 31, 1660 packets written and 1660 verified"), 1u) << studio;
    EXPECT_EQ(Count(studio, "firmware 27 -> 31, 1660 packets written and 1660 verified"), 1u) << studio;

    std::map<size_t, std::set<long>> reached = ConnectionsByUnit(studio);
    ASSERT_EQ(reached.size(), 2u) << studio;
    for (auto& [unit, pids] : reached) {
        EXPECT_EQ(pids.count(rack.pid), 1u) << "unit " << unit << ": the survey did not probe it\n" << studio;
        pids.erase(rack.pid);
        EXPECT_EQ(pids.size(), 1u) << "unit " << unit << ": reached by other than one worker\n" << studio;
    }
    EXPECT_NE(reached[0], reached[1]) << "one worker reached both units\n" << studio;
}

// Cables swapped at the back of the rack after the survey, while the user
// reads it: each worker finds on its ports a unit that is not the one
// surveyed, and neither is written.
TEST_F(StudioProcessTest, UnitsSwappedBetweenTheSurveyAndTheWriteAreRefusedAndNothingIsWritten) {
    StartStudio(WriteScenario(kTwoOnMidi), true);
    const jackrig::Run rack = jackrig::RunOnTerminal(
        {ORVEXCTL_PATH, "update", "--all", "--jack=" + server->Name(), "--studio", Adverts()}, dir, "Go on? [y/N]",
        [&] {
            ASSERT_EQ(write(studioInput, "swap 0 1\n", 9), 9);
            ASSERT_TRUE(jackrig::WaitFor(studioOut, "orvex-studio: swapped", 10)) << ReadAll(studioOut);
        },
        "y");
    EXPECT_EQ(rack.code, 1) << rack;
    EXPECT_EQ(Count(rack.out, "is not the one surveyed (serial number"), 2u) << rack;
    EXPECT_EQ(Count(rack.out, "updated"), 0u) << rack;

    const std::string verdicts = EndStudio();
    EXPECT_NE(verdicts.find("Orvex 16 on \"Rack 1\" boots bank 1, firmware 28, serial 2612150010"), std::string::npos)
        << verdicts;
    EXPECT_NE(verdicts.find("Orvex 16 on \"Rack 2\" boots bank 1, firmware 28, serial 2612150099"), std::string::npos)
        << verdicts;
    EXPECT_EQ(Count(verdicts, "Simulated studio: summary: "), 0u) << verdicts;  // nothing was written
}

// A worker killed while it writes: its unit boots what it booted, and the
// rack says the host cannot know what it boots. The other unit boots what its
// own report says. (JACK stalls its whole graph for a while when a client
// dies without closing, so the other worker's waits may run out: then that
// update fails, safely.)
TEST_F(StudioProcessTest, AWorkerKilledMidWriteLeavesItsUnitBootingWhatItBooted) {
    StartStudio(WriteScenario(kTwoOnMidi), true);
    const std::string out = dir + "/rack.out", err = dir + "/rack.err";
    const pid_t rack = jackrig::StartProgram({ORVEXCTL_PATH, "update", "--all", "--yes", "--json", "--log",
                                              dir + "/rack.log", "--jack=" + server->Name(), "--studio", Adverts()},
                                             out, err);
    ASSERT_GT(rack, 0);
    ASSERT_TRUE(jackrig::WaitFor(err, "Rack 1 Out  write", 60)) << ReadAll(err);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // well into the write
    pid_t worker = -1;
    for (pid_t child : jackrig::ChildrenOf(rack))
        if (jackrig::CommandLineOf(child).find("Rack 1 Out") != std::string::npos) worker = child;
    ASSERT_GT(worker, 0) << ReadAll(err);
    ASSERT_EQ(kill(worker, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(rack, &status, 0), rack);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;

    const json j = json::parse(ReadAll(out), nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << ReadAll(out) << ReadAll(err);
    ASSERT_EQ(j["results"].size(), 2u) << ReadAll(out);
    EXPECT_EQ(j["results"][0]["outcome"], "failed") << j["results"][0].dump();
    EXPECT_EQ(j["results"][0]["boots"], "unknown") << j["results"][0].dump();
    const bool otherUpdated = j["results"][1]["outcome"] == "updated";

    const std::string verdicts = EndStudio();
    EXPECT_NE(verdicts.find("Orvex 16 on \"Rack 1\" boots bank 1, firmware 28, serial 2612150010"), std::string::npos)
        << verdicts;
    EXPECT_NE(verdicts.find(otherUpdated ? "Orvex 16 on \"Rack 2\" boots bank 2, firmware 31, serial 2612150099"
                                         : "Orvex 16 on \"Rack 2\" boots bank 1, firmware 28, serial 2612150099"),
              std::string::npos)
        << j["results"][1].dump() << "\n" << verdicts;
}

TEST_F(StudioProcessTest, NetworkUnitsAreFoundByTheStudiosAdvertisementsAndUpdatedOverLoopback) {
    StartStudio("va-vovuz-network");
    const std::string adverts = ReadAll(Adverts());
    EXPECT_NE(adverts.find("velun-service\tVA-VOVUZ-1\tvovuz-1\t127.0.0.2\t5645\t"), std::string::npos) << adverts;

    const jackrig::Run list = Orvexctl({"list", "--json"});
    ASSERT_EQ(list.code, 0) << list;
    const json j = json::parse(list.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << list.out;
    EXPECT_EQ(j["midi_path"], true);  // searched first, and nothing there
    ASSERT_GE(j["entries"].size(), 1u) << list.out;
    EXPECT_EQ(j["entries"][0]["text"], "Orvex 16 connected via Velun (127.0.0.2)");
    EXPECT_EQ(j["entries"][0]["connection"], "network");

    const jackrig::Run update = Orvexctl({"update", "--yes", "--unit", "0", "--json"});
    ASSERT_EQ(update.code, 0) << update;
    const json u = json::parse(update.out, nullptr, false);
    ASSERT_FALSE(u.is_discarded()) << update.out;
    EXPECT_EQ(u["results"][0]["outcome"], "updated") << update.out;

    const std::string verdicts = EndStudio();
    EXPECT_NE(verdicts.find("power cycle: Orvex 16 on the network (VA-VOVUZ-1) boots bank 2, firmware 31"),
              std::string::npos)
        << verdicts;
    EXPECT_EQ(Count(verdicts, "Simulated studio: summary: "), 1u) << verdicts;
}

TEST_F(StudioProcessTest, WithoutTheJackServerOneLineSaysWhyAndTheNetworkIsStillSearched) {
    StartStudio("va-vovuz-network");
    const std::string missing = "not-running-" + std::to_string(getpid());
    const jackrig::Run list = jackrig::RunToEnd(
        {ORVEXCTL_PATH, "list", "--json", "--jack=" + missing, "--studio=" + Adverts()}, dir);
    ASSERT_EQ(list.code, 0) << list;
    const json j = json::parse(list.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << list.out;
    EXPECT_EQ(j["midi_path"], false);
    ASSERT_EQ(j["notes"].size(), 1u) << list.out;
    EXPECT_EQ(j["notes"][0], "This system offers no MIDI path: no JACK server \"" + missing +
                                 "\" is running; only the network is searched.");
    ASSERT_GE(j["entries"].size(), 1u) << list.out;
    EXPECT_EQ(j["entries"][0]["connection"], "network");

    // The same from the environment, as a rack's workers get it.
    const jackrig::Run text = jackrig::RunToEnd({ORVEXCTL_PATH, "list"}, dir,
                                                {{"ORVEX_JACK_SERVER", missing}, {"ORVEX_STUDIO_ADVERTS", Adverts()}});
    EXPECT_EQ(text.code, 0) << text;
    EXPECT_EQ(text.out.rfind("This system offers no MIDI path: no JACK server \"" + missing + "\" is running; only the "
                             "network is searched.\n",
                             0),
              0u)
        << text.out;
}

// The studio's cables keep their pacing across the process boundary: a status
// request and its answer take at least their bytes' time on a DIN cable
// (3125 bytes/s each way), and an unpaced cable answers well within it.
struct PacingCase {
    const char* scenario;
    const char* port;
    bool din;
};
class StudioPacingTest : public StudioProcessTest, public ::testing::WithParamInterface<PacingCase> {
protected:
    bool UsesTheBindingHere() const override { return true; }
};

TEST_P(StudioPacingTest, AnAnswerTakesTheCablesTimeThroughTheStudioProcess) {
    const PacingCase& c = GetParam();
    StartStudio(c.scenario);
    std::string why;
    ASSERT_TRUE(winmm::ChooseNativeMidi({true, server->Name()}, &why)) << why;
    const winmm::WinMMApi& api = winmm::NativeWinMM();
    auto find = [&](bool out, const std::string& name) {
        const uint32_t n = out ? api.midiOutGetNumDevs() : api.midiInGetNumDevs();
        for (uint32_t d = 0; d < n; ++d) {
            winmm::MIDIOUTCAPSA oc{};
            winmm::MIDIINCAPSA ic{};
            if (out ? api.midiOutGetDevCapsA(d, &oc, sizeof oc) : api.midiInGetDevCapsA(d, &ic, sizeof ic)) continue;
            if (name == (out ? oc.szPname : ic.szPname)) return int(d);
        }
        return -1;
    };
    const int outDevice = find(true, std::string("orvex-studio:") + c.port + " Out");
    const int inDevice = find(false, std::string("orvex-studio:") + c.port + " In");
    ASSERT_GE(outDevice, 0);
    ASSERT_GE(inDevice, 0);
    winmm::HMIDIIN in = nullptr;
    winmm::HMIDIOUT out = nullptr;
    ASSERT_EQ(api.midiInOpen(&in, uint32_t(inDevice), 0, 0, winmm::CALLBACK_NULL), winmm::MMSYSERR_NOERROR);
    ASSERT_EQ(api.midiOutOpen(&out, uint32_t(outDevice), 0, 0, winmm::CALLBACK_NULL), winmm::MMSYSERR_NOERROR);
    constexpr int kBuffers = 4;
    alignas(8) winmm::MIDIHDR h[kBuffers]{};
    char data[kBuffers][512];
    for (int k = 0; k < kBuffers; ++k) {
        h[k].lpData = data[k];
        h[k].dwBufferLength = 512;
        ASSERT_EQ(api.midiInPrepareHeader(in, &h[k], sizeof h[k]), winmm::MMSYSERR_NOERROR);
        ASSERT_EQ(api.midiInAddBuffer(in, &h[k], sizeof h[k]), winmm::MMSYSERR_NOERROR);
    }
    ASSERT_EQ(api.midiInStart(in), winmm::MMSYSERR_NOERROR);

    std::vector<uint8_t> request = orvex::EncodeStatusRequest(1, 254, false);  // registers 1 to 255
    alignas(8) winmm::MIDIHDR oh{};
    oh.lpData = reinterpret_cast<char*>(request.data());
    oh.dwBufferLength = uint32_t(request.size());
    ASSERT_EQ(api.midiOutPrepareHeader(out, &oh, sizeof oh), winmm::MMSYSERR_NOERROR);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(api.midiOutLongMsg(out, &oh, sizeof oh), winmm::MMSYSERR_NOERROR);
    // The answer ends with F7, in one buffer or more.
    size_t answer = 0;
    bool ended = false;
    for (int k = 0; k < kBuffers && !ended; ++k) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!(std::atomic_ref<uint32_t>(h[k].dwFlags).load() & winmm::MHDR_DONE) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_TRUE(h[k].dwFlags & winmm::MHDR_DONE) << "no answer";
        answer += h[k].dwBytesRecorded;
        ended = h[k].dwBytesRecorded > 0 && uint8_t(data[k][h[k].dwBytesRecorded - 1]) == 0xF7;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(ended);
    ASSERT_GT(answer, 255u);  // at least a byte a register
    EXPECT_EQ(uint8_t(data[0][0]), 0xF0);
    const double cable = double(request.size() + answer) / 3125.0;
    std::printf("%s: %zu + %zu bytes answered in %.1f ms (a DIN cable's time: %.1f ms)\n", c.scenario,
                request.size(), answer, seconds * 1000, cable * 1000);
    if (c.din)
        EXPECT_GE(seconds, cable) << request.size() << " + " << answer << " bytes";
    else
        EXPECT_LT(seconds, cable) << request.size() << " + " << answer << " bytes";

    api.midiInReset(in);
    for (int k = 0; k < kBuffers; ++k) api.midiInUnprepareHeader(in, &h[k], sizeof h[k]);
    EXPECT_EQ(api.midiInClose(in), winmm::MMSYSERR_NOERROR);
    api.midiOutUnprepareHeader(out, &oh, sizeof oh);
    EXPECT_EQ(api.midiOutClose(out), winmm::MMSYSERR_NOERROR);
}

INSTANTIATE_TEST_SUITE_P(Cables, StudioPacingTest,
                         ::testing::Values(PacingCase{"din", "Studio DIN", true},
                                           PacingCase{"default", "Studio A", false}));

TEST(StudioAdvertisements, AFileThatCannotBeReadEndsTheProgramBeforeItSearches) {
    char tmpl[] = "/tmp/orvex-adverts-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string bad = dir + "/bad.adverts";
    std::ofstream(bad) << "# a studio's advertisements\nvelun-service\tVA-VOVUZ-1\tvovuz-1\t127.0.0.300\t5645\t1\tPelk\t0\t0\t0\t-\t-\n";
    struct Case {
        std::string file, error;
    };
    for (const Case& c : {Case{dir + "/none.adverts", "cannot open " + dir + "/none.adverts"},
                          Case{bad, bad + ":2: bad address"}}) {
        const jackrig::Run run = jackrig::RunToEnd({ORVEXCTL_PATH, "list", "--studio", c.file}, dir);
        EXPECT_EQ(run.code, 2) << run;
        EXPECT_EQ(run.err, "orvexctl: the studio's advertisements cannot be read: " + c.error + "\n");
        EXPECT_EQ(run.out, "");
    }
}

}  // namespace
