// The real orvexctl program, started as a script starts it (no terminal):
// a rack updated with --all, one worker process per unit side by side, each
// on its own ports only; a worker that crashes or hangs beside others that
// finish; the refusal without --yes; the native build's word on MIDI.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/TempDir.h"

namespace {

using nlohmann::json;

struct Outcome {
    int code = -1;
    std::string out, err;
};

// Starts the program in `dir` with stdin from /dev/null; `tick` runs every
// 50 ms while it runs, with its process id.
Outcome Start(const std::vector<std::string>& args, const std::string& dir, const std::map<std::string, std::string>& env,
          const std::function<void(pid_t)>& tick = {}) {
    int out[2], err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        // A job of its own, as a terminal's: a signal to its group reaches the workers too.
        setpgid(0, 0);
        if (chdir(dir.c_str()) != 0) _exit(126);
        for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        const int nothing = open("/dev/null", O_RDONLY);
        dup2(nothing, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        std::vector<char*> argv{const_cast<char*>(ORVEXCTL_PATH)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(ORVEXCTL_PATH, argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    Outcome run;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        if (poll(fds, 2, 50) > 0) {
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
                char buffer[4096];
                const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    sinks[i]->append(buffer, size_t(n));
                } else {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
        if (tick) tick(pid);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// A file of /proc, read whole; empty when the process has gone meanwhile.
std::string ReadProc(const char* pid, const char* name) {
    std::string text;
    const int fd = open(("/proc/" + std::string(pid) + "/" + name).c_str(), O_RDONLY);
    if (fd < 0) return text;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
    close(fd);
    return text;
}

// The workers a program has started: process id and command line.
std::map<pid_t, std::string> Children(pid_t parent) {
    std::map<pid_t, std::string> children;
    DIR* proc = opendir("/proc");
    if (!proc) return children;
    while (dirent* entry = readdir(proc)) {
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        const std::string text = ReadProc(entry->d_name, "stat");
        const size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid != parent) continue;
        children[pid] = ReadProc(entry->d_name, "cmdline");
    }
    closedir(proc);
    return children;
}

// A rack of Orvex 16 units on their own cables; "Rack 1" and "Rack 10" share a beginning.
// Unpaced and quick, but for an erase of three seconds that every worker is
// in at the same time when they run side by side.
std::string RackScenario(const std::vector<std::string>& extras) {
    std::string toml = "description = \"A rack\"\n[times]\nerase_ms = 3000\npacket_ms = 0\n";
    for (size_t i = 0; i < extras.size(); ++i)
        toml += "[[unit]]\nport = \"" + std::string(i == 3 ? "Rack 10" : "Rack " + std::to_string(i + 1)) + "\"\n" +
                (extras[i].find("serial = ") == 0 ? "" : "serial = \"26121500" + std::to_string(10 + i) + "\"\n") +
                extras[i];
    return toml;
}

// The runs the log holds, each from its banner on.
std::vector<std::string> Runs(const std::string& log) {
    std::vector<std::string> runs;
    const std::string banner = "OrvexUpdate Built:";
    for (size_t at = log.find(banner); at != std::string::npos;) {
        const size_t next = log.find(banner, at + 1);
        runs.push_back(log.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    return runs;
}

std::vector<std::string> Matches(const std::string& text, const std::string& pattern) {
    std::vector<std::string> found;
    std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        found.push_back((*it)[1]);
    return found;
}

class OrvexctlProgramTest : public ::testing::Test {
protected:
    TempDir dir;
    // The history of updates of these runs is the test's own.
    void SetUp() override { setenv("ORVEXCTL_STATE_DIR", dir.path.c_str(), 1); }
    void TearDown() override { unsetenv("ORVEXCTL_STATE_DIR"); }
    std::string Scenario(const std::string& text) {
        std::ofstream(dir / "rack.toml") << text;
        return "--simulate=" + (dir / "rack.toml");
    }
};

TEST_F(OrvexctlProgramTest, UpdateAllRunsEveryUnitSideBySideEachWorkerOnItsOwnPortsAndAFailureStaysItsOwn) {
    const std::string card = "  [unit.card]\n  kind = \"DI-ZO\"\n  firmware = 13\n  pcb = \"B\"\n";
    const std::string fault = "  [unit.fault]\n  kind = \"fail-packet\"\n  at = 300\n";
    // Rack 10's DO-ZAZ card is the USB driver's fourth device, as its unit is the fourth on MIDI.
    const std::string usb = "  [unit.card]\n  kind = \"DO-ZAZ\"\n  firmware = 5\n  firmware_minor = 30\n";
    const std::string simulate = Scenario(RackScenario({"", card, fault, usb}));
    const Outcome run = Start({"update", "--all", "--yes", "--json", simulate}, dir.path, {});
    ASSERT_EQ(run.code, 1) << run.err;
    const json j = json::parse(run.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << run.out;
    ASSERT_EQ(j["results"].size(), 6u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Orvex 16 connected via Rack 1 Out", "updated"},
        {"Orvex 16 connected via Rack 2 Out", "updated"},
        {"DI-ZO in Orvex 16 connected via Rack 2 Out", "updated"},
        {"Orvex 16 connected via Rack 3 Out", "failed"},
        {"Orvex 16 connected via Rack 10 Out", "updated"},
        {"DO-ZAZ in Orvex 16 connected via Rack 10 Out", "updated"},
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(j["results"][i]["entry"], i);
        EXPECT_EQ(j["results"][i]["text"], expected[i].first);
        EXPECT_EQ(j["results"][i]["outcome"], expected[i].second) << j["results"][i].dump(2);
    }
    EXPECT_EQ(j["results"][3]["failure"], "Wait for Write Firmware Packet Failed!\n\nPGMERR");
    EXPECT_EQ(j["results"][3]["packets_written"], 300);

    // The log: the survey's run, then each worker's, whole. The survey probed
    // every port; each worker opened only its own link's two ports.
    const std::vector<std::string> runs = Runs(ReadFileText(dir / "OrvexUpdate.log"));
    ASSERT_EQ(runs.size(), 5u);
    EXPECT_EQ(Matches(runs[0], R"(Found Out Port \[([^\]]*)\])").size(), 4u);
    std::multiset<std::string> outs;
    for (size_t i = 1; i < runs.size(); ++i) {
        const std::vector<std::string> out = Matches(runs[i], R"(Found Out Port \[([^\]]*)\])");
        const std::vector<std::string> in = Matches(runs[i], R"(Found In Port \[([^\]]*)\])");
        ASSERT_EQ(out.size(), 1u) << runs[i];
        ASSERT_EQ(in.size(), 1u) << runs[i];
        EXPECT_EQ(out[0].substr(0, out[0].size() - 4), in[0].substr(0, in[0].size() - 3));
        outs.insert(out[0]);
        // What the studio of that worker reports: only its own unit was written.
        const std::vector<std::string> written =
            Matches(runs[i], R"re(Simulated studio: summary: .* on "([^"]*)", firmware)re");
        // Rack 2's and Rack 10's workers wrote the unit and then its card.
        ASSERT_EQ(written.size(), out[0] == "Rack 2 Out" || out[0] == "Rack 10 Out" ? 2u : 1u) << runs[i];
        for (const std::string& port : written) EXPECT_EQ(port + " Out", out[0]);
        if (out[0] == "Rack 10 Out") {
            EXPECT_NE(runs[i].find("Orvex 16 on \"Rack 10\": its DO-ZAZ card boots firmware 10"), std::string::npos)
                << runs[i];
        }
    }
    EXPECT_EQ(outs, (std::multiset<std::string>{"Rack 1 Out", "Rack 2 Out", "Rack 3 Out", "Rack 10 Out"}));

    // Side by side: every worker's erase began before any had ended (three
    // seconds each; the log stamps whole seconds).
    std::vector<std::string> starts, ends;
    for (size_t i = 1; i < runs.size(); ++i) {
        starts.push_back(Matches(runs[i], R"((\S+ \S+) Start Erase)").at(0));
        ends.push_back(Matches(runs[i], R"((\S+ \S+) Erase Complete)").at(0));
    }
    EXPECT_LT(*std::max_element(starts.begin(), starts.end()), *std::min_element(ends.begin(), ends.end()));
}

TEST_F(OrvexctlProgramTest, AWorkerSendsNotOneByteToAnotherUnitsPorts) {
    const std::string card = "  [unit.card]\n  kind = \"DI-ZO\"\n  firmware = 13\n  pcb = \"B\"\n";
    const std::string simulate = Scenario(RackScenario({"", card, "", ""}));
    // The plan names its targets by the identities a survey found.
    const Outcome survey = Start({"list", "--json", simulate}, dir.path, {});
    const json list = json::parse(survey.out, nullptr, false);
    ASSERT_FALSE(list.is_discarded()) << survey.out;
    json entries = json::array();
    for (const json& e : list["entries"])
        if (e["text"].get<std::string>().find("Rack 2 Out") != std::string::npos)
            entries.push_back({{"key", entries.size()}, {"identity", e["identity"]}, {"serial", ""}});
    ASSERT_EQ(entries.size(), 2u) << survey.out;
    const json plan{{"link", "midi"}, {"filter", "Rack 2 "}, {"usb_index", 1}, {"entries", entries}};
    const Outcome run = Start({"update", "--worker", plan.dump(), "--yes", simulate}, dir.path,
                          {{"ORVEX_MIDI_TRACE", dir / "midi.trace"}});
    ASSERT_EQ(run.code, 0) << run.err;
    int results = 0;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        const json event = json::parse(line, nullptr, false);
        ASSERT_FALSE(event.is_discarded()) << line;
        if (event["event"] != "result") continue;
        ++results;
        EXPECT_EQ(event["result"]["outcome"], "updated") << line;
    }
    EXPECT_EQ(results, 2);
    // Rack 2's ports are device 1 each way; the trace has every block of the run.
    std::istringstream trace(ReadFileText(dir / "midi.trace"));
    size_t blocks = 0;
    for (std::string line; std::getline(trace, line); ++blocks) {
        std::istringstream fields(line);
        std::string time, direction;
        int device = -1;
        fields >> time >> direction >> device;
        ASSERT_EQ(device, 1) << line;
    }
    EXPECT_GT(blocks, 2u * 1660u);
}

TEST_F(OrvexctlProgramTest, AWorkerThatCrashesOrHangsEndsOnlyItsOwnUpdate) {
    const std::string simulate = Scenario(RackScenario({"", "", ""}));
    std::set<pid_t> killed, stopped;
    const auto begun = std::chrono::steady_clock::now();
    const Outcome run = Start({"update", "--all", "--yes", "--json", simulate}, dir.path, {{"ORVEXCTL_STALL_SECONDS", "3"}},
                          [&](pid_t parent) {
                              if (std::chrono::steady_clock::now() - begun < std::chrono::seconds(2)) return;
                              for (const auto& [pid, command] : Children(parent)) {
                                  if (command.find("Rack 2 ") != std::string::npos && killed.insert(pid).second)
                                      kill(pid, SIGKILL);
                                  if (command.find("Rack 3 ") != std::string::npos && stopped.insert(pid).second)
                                      kill(pid, SIGSTOP);
                              }
                          });
    ASSERT_EQ(killed.size(), 1u);
    ASSERT_EQ(stopped.size(), 1u);
    ASSERT_EQ(run.code, 1) << run.err;
    const json j = json::parse(run.out, nullptr, false);
    ASSERT_EQ(j["results"].size(), 3u) << run.out;
    EXPECT_EQ(j["results"][0]["outcome"], "updated") << j["results"][0].dump(2);
    EXPECT_EQ(j["results"][1]["outcome"], "failed");
    EXPECT_NE(j["results"][1]["failure"].get<std::string>().find("its worker ended with exit code 137"),
              std::string::npos)
        << j["results"][1].dump(2);
    EXPECT_EQ(j["results"][2]["outcome"], "failed");
    EXPECT_NE(j["results"][2]["failure"].get<std::string>().find("its worker said nothing for 3 s and was ended"),
              std::string::npos)
        << j["results"][2].dump(2);
    for (pid_t pid : stopped) EXPECT_NE(kill(pid, 0), 0) << "the hung worker is gone";
}

TEST_F(OrvexctlProgramTest, UpdateAllWritesAnImageFileOnlyIntoItsOwnDevice) {
    std::filesystem::copy_file(std::string(ORVEX_RAW_IMAGE_DIR) + "/OVF031B.BIN", dir / "OVF031B.BIN");
    const std::string card = "  [unit.card]\n  kind = \"DI-ZO\"\n  firmware = 13\n  pcb = \"B\"\n";
    const std::string simulate = Scenario(RackScenario({card, "model = \"Orvex 8\"\n"}));
    const Outcome run = Start({"update", "--all", "--yes", "--json", "--image", dir / "OVF031B.BIN", simulate}, dir.path, {});
    // The entries the image is not for are skipped and named, not failures.
    ASSERT_EQ(run.code, 0) << run.err;
    const json j = json::parse(run.out, nullptr, false);
    ASSERT_EQ(j["results"].size(), 3u) << run.out;
    EXPECT_EQ(j["results"][0]["outcome"], "updated") << j["results"][0].dump(2);
    EXPECT_EQ(std::filesystem::path(j["results"][0]["image"].get<std::string>()).filename(), "OVF031B.BIN");
    for (int i : {1, 2}) {
        EXPECT_EQ(j["results"][i]["outcome"], "skipped");
        EXPECT_NE(j["results"][i]["failure"].get<std::string>().find("the image OVF031B.BIN is for the Orvex 16, not"),
                  std::string::npos)
            << j["results"][i].dump(2);
    }
    const std::string log = ReadFileText(dir / "OrvexUpdate.log");
    EXPECT_EQ(Matches(log, R"(Simulated studio: summary: (.*) firmware 28 -> 31)").size(), 1u) << log;
}

TEST_F(OrvexctlProgramTest, UpdateAllTypesTheOneSerialNumberGivenIntoTheOneUnitWhoseSerialIsBlank) {
    const std::string simulate = Scenario(RackScenario({"", "serial = \"blank\"\n"}));
    const Outcome run =
        Start({"update", "--all", "--yes", "--json", "--serial", "2612150099", simulate}, dir.path, {});
    ASSERT_EQ(run.code, 0) << run.err;
    const json j = json::parse(run.out, nullptr, false);
    ASSERT_EQ(j["results"].size(), 2u) << run.out;
    for (const json& r : j["results"]) EXPECT_EQ(r["outcome"], "updated") << r.dump(2);
    const std::string log = ReadFileText(dir / "OrvexUpdate.log");
    EXPECT_NE(log.find("Orvex 16 on \"Rack 1\" boots bank 2, firmware 31, serial 2612150010"), std::string::npos) << log;
    EXPECT_NE(log.find("Orvex 16 on \"Rack 2\" boots bank 2, firmware 31, serial 2612150099"), std::string::npos) << log;
}

// Ctrl-C, or a closed terminal, while a rack writes: every running update
// stops at its next safe point, the units boot what they booted, and the
// summary and exit code say so; a second Ctrl-C says what still runs.
TEST_F(OrvexctlProgramTest, AnInterruptStopsEveryUpdateAtASafePointAndEveryUnitBootsWhatItBooted) {
    std::string toml = "[link]\npacing = 40000\n[times]\nerase_ms = 300\npacket_ms = 1\n";
    for (int i = 1; i <= 3; ++i)
        toml += "[[unit]]\nport = \"Rack " + std::to_string(i) + "\"\nserial = \"261215001" + std::to_string(i) + "\"\n";
    const std::string simulate = Scenario(toml);
    for (int signal : {SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGHUP");
        std::remove((dir / "OrvexUpdate.log").c_str());
        std::optional<std::chrono::steady_clock::time_point> begun;
        int sent = 0;
        const Outcome run = Start({"update", "--all", "--yes", "--json", simulate}, dir.path, {}, [&](pid_t parent) {
            // From the moment the three workers run; they write a second later.
            if (!begun && Children(parent).size() == 3) begun = std::chrono::steady_clock::now() - std::chrono::seconds(3);
            if (!begun) return;
            const auto since = std::chrono::steady_clock::now() - *begun;
            // Once the workers write (after the survey and the erase), to the whole job as a
            // terminal does. With SIGINT the parent hears it twice first, alone: the workers
            // go on meanwhile, and the second time it says which.
            const bool twice = signal == SIGINT;
            const auto at = std::chrono::seconds(4);
            if (twice && sent < 2 && since > at + std::chrono::milliseconds(300) * sent) {
                kill(parent, signal);
                ++sent;
            } else if (sent == (twice ? 2 : 0) && since > at + std::chrono::milliseconds(twice ? 900 : 0)) {
                kill(-parent, signal);
                ++sent;
            }
        });
        ASSERT_GE(sent, 1);
        EXPECT_EQ(run.code, 4) << run.err;
        const json j = json::parse(run.out, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << run.out << run.err;
        ASSERT_EQ(j["results"].size(), 3u) << run.out;
        for (const json& r : j["results"]) EXPECT_EQ(r["outcome"], "cancelled") << r.dump(2);
        EXPECT_NE(run.err.find("Interrupted: no further unit is started"), std::string::npos) << run.err;
        if (signal == SIGINT) {
            EXPECT_EQ(sent, 3);
            EXPECT_NE(run.err.find("still running:\n  [0] Orvex 16 connected via Rack 1 Out (write "), std::string::npos)
                << run.err;
        }
        const std::string log = ReadFileText(dir / "OrvexUpdate.log");
        EXPECT_EQ(log.find("does not boot"), std::string::npos) << log;
        EXPECT_EQ(log.find("-> 31"), std::string::npos) << log;
        EXPECT_EQ(Matches(log, R"(Simulated studio: summary: (.*) firmware 28 -> 28 \(bank 1\); update not completed)").size(),
                  3u)
            << log;
    }
}

// A rack updated with --all: every worker records its update, the studio's
// power cycle settles them, and history and list say what each unit runs.
TEST_F(OrvexctlProgramTest, EveryUpdateIsRecordedAndSettledByThePowerCycle) {
    const std::string fault = "  [unit.fault]\n  kind = \"fail-packet\"\n  at = 300\n";
    const std::string simulate = Scenario(RackScenario({"", fault, ""}));
    const Outcome update = Start({"update", "--all", "--yes", "--json", simulate}, dir.path, {});
    ASSERT_EQ(update.code, 1) << update.err;

    const Outcome history = Start({"history", "--json", "--simulate"}, dir.path, {});
    ASSERT_EQ(history.code, 0) << history.err;
    const json h = json::parse(history.out, nullptr, false);
    ASSERT_FALSE(h.is_discarded()) << history.out;
    EXPECT_TRUE(h["problems"].empty()) << history.out;
    ASSERT_EQ(h["records"].size(), 3u) << history.out;
    std::map<std::string, std::string> states;  // serial number: state
    for (const json& r : h["records"]) {
        states[r["serial_number"].get<std::string>()] = r["state"].get<std::string>();
        EXPECT_EQ(r["simulated"], true);
        EXPECT_EQ(r["image"], "OVF031B.BIN");
        EXPECT_EQ(r["image_size"], 212392);
        EXPECT_EQ(r["image_sha256"].get<std::string>().size(), 64u);
    }
    EXPECT_EQ(states, (std::map<std::string, std::string>{{"2612150010", "running the new firmware"},
                                                          {"2612150011", "failed"},
                                                          {"2612150012", "running the new firmware"}}));

    // list names the failed unit's last update beside it.
    const Outcome list = Start({"list", "--json", simulate}, dir.path, {});
    const json l = json::parse(list.out, nullptr, false);
    ASSERT_EQ(l["entries"].size(), 3u) << list.out;
    EXPECT_TRUE(l["entries"][0]["last_update"].is_null());
    EXPECT_EQ(l["entries"][1]["last_update"]["state"], "failed") << l["entries"][1].dump(2);

    // A damaged line is reported with its number and never stops an update.
    std::ofstream(dir / "history-simulated.jsonl", std::ios::app) << "{not json\n";
    const Outcome again = Start({"update", "--yes", "--json", "--unit", "0", simulate}, dir.path, {});
    EXPECT_EQ(again.code, 0) << again.err;
    const Outcome read = Start({"history", "--json", "--simulate"}, dir.path, {});
    const json r = json::parse(read.out, nullptr, false);
    ASSERT_EQ(r["problems"].size(), 1u) << read.out;
    EXPECT_EQ(r["problems"][0]["line"], 4);
    EXPECT_EQ(r["records"].size(), 4u);
    EXPECT_EQ(r["records"][0]["state"], "running the new firmware") << read.out;
}

TEST_F(OrvexctlProgramTest, WithoutATerminalOrYesItRefusesAndTouchesNothing) {
    const Outcome run = Start({"update", "--simulate"}, dir.path, {});
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("give --yes to update without asking. Nothing was written."), std::string::npos) << run.err;
    EXPECT_FALSE(std::ifstream(dir / "OrvexUpdate.log").good());
}

TEST_F(OrvexctlProgramTest, TheNativeBuildSaysItHasNoMidiPathAndFindsNoUnitWithoutANetworkOne) {
    // MIDI natively is ALSA's sequencer unless a JACK server is asked for.
    if (access("/dev/snd/seq", R_OK | W_OK) == 0) GTEST_SKIP() << "this machine has an ALSA sequencer: MIDI is searched";
    const std::string noSequencer = std::strerror(errno);
    // Avahi's library, which the network path loads, keeps its client in globals
    // that a sanitized build's leak check would blame on the program.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    const std::string options = std::string(sanitizer ? sanitizer : "") + ":detect_leaks=0";
    const Outcome run = Start({"list", "--json"}, dir.path, {{"ASAN_OPTIONS", options}});
    EXPECT_EQ(run.code, 3) << run.err;
    const json j = json::parse(run.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << run.out;
    EXPECT_EQ(j["midi_path"], false);
    EXPECT_EQ(j["notes"][0], "This system offers no MIDI path: no ALSA sequencer (/dev/snd/seq: " + noSequencer +
                                 "); only the network is searched.");
    EXPECT_EQ(j["error"], "Unable to locate an Orvex!");
    EXPECT_EQ(j["exit_code"], 3);
}

}  // namespace
