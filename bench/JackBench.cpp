// The JACK rows: the real orvexctl against the studio process (orvex-studio)
// on a JACK server of the bench's own (the dummy driver, 128 frames at
// 48 kHz), every process through the real RtMidi binding.
//
// - jack-floor: one Orvex 16 on an unpaced port pair with no device time. An
//   update is a chain of exchanges (each packet written and the unit's report
//   of it, each packet asked back and its answer), each waiting for the one
//   before. On JACK a block handed over goes out at the next cycle, and an
//   answer made once it has arrived goes back at the cycle after that: two
//   periods an exchange at least, as JACK's own latency for a round trip
//   through a MIDI device (out one period, in one). Their count times two
//   periods is the floor the JACK period sets. Target: the update's own time
//   (erase to completion) at most 1.3 times that floor.
// - rack-jack: eight Orvex 16 on eight DIN-paced port pairs of the one studio,
//   orvexctl update --all (one worker process per unit), against one such unit
//   alone, in the same run. Target: at most 1.15 times one alone.
//
//   jack_bench ORVEXCTL ORVEX_STUDIO [--json FILE] [--units N]
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/midi/JackRig.h"

namespace {

using json = nlohmann::json;

constexpr double kPeriodSeconds = 128.0 / 48000.0;

// The studio process on the scenario; -1 when it did not come up.
pid_t StartStudio(const std::string& program, const std::string& scenario, const std::string& server,
                  const std::string& dir) {
    const std::string out = dir + "/studio.out";
    const pid_t pid = jackrig::StartProgram({program, scenario, "--jack", server, "--adverts",
                                             dir + "/studio.adverts", "--log", dir + "/studio.log"},
                                            out, dir + "/studio.err");
    if (jackrig::WaitFor(out, "orvex-studio: ready", 20)) return pid;
    std::fprintf(stderr, "jack_bench: the studio did not come up:\n%s%s", jackrig::ReadAll(out).c_str(),
                 jackrig::ReadAll(dir + "/studio.err").c_str());
    jackrig::Stop(pid);
    return -1;
}

struct Timed {
    bool ok = false;
    double seconds = 0;  // the whole orvexctl run
    json answer;
};

Timed Update(const std::string& orvexctl, const std::string& server, const std::string& dir, size_t units,
             bool all) {
    std::vector<std::string> argv{orvexctl, "update", "--yes", "--json", "--jack=" + server, "--studio",
                                  dir + "/studio.adverts"};
    if (all) argv.push_back("--all");
    const auto start = std::chrono::steady_clock::now();
    const jackrig::Run run = jackrig::RunToEnd(argv, dir);
    Timed t;
    t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    t.answer = json::parse(run.out, nullptr, false);
    t.ok = run.code == 0 && t.answer.is_object() && t.answer["results"].size() == units;
    if (t.ok)
        for (const json& r : t.answer["results"]) t.ok = t.ok && r["outcome"] == "updated";
    if (!t.ok) std::fprintf(stderr, "jack_bench: the update did not go through:\n%s%s", run.out.c_str(), run.err.c_str());
    return t;
}

std::string Scenario(int units, bool din) {
    std::string toml = din ? "description = \"Orvex 16 units on DIN cables\"\n[link]\npacing = \"din\"\n"
                           : "description = \"An Orvex 16 with no device time\"\n[link]\npacing = \"unpaced\"\n"
                             "[times]\nerase_ms = 0\npacket_ms = 0\n";
    for (int i = 1; i <= units; ++i)
        toml += "[[unit]]\nmodel = \"Orvex 16\"\nport = \"Bench " + std::to_string(i) + "\"\nfirmware = [28, 28]\n" +
                "pcb = \"B\"\nserial = \"26121502" + (i < 10 ? "0" : "") + std::to_string(i) + "\"\n";
    return toml;
}

// One studio, one orvexctl run against it; the studio ended afterwards.
Timed Measure(const std::string& orvexctl, const std::string& studioProgram, const std::string& server,
              const std::string& dir, int units, bool din, bool all) {
    std::filesystem::create_directories(dir);
    const std::string scenario = dir + "/studio.toml";
    std::ofstream(scenario) << Scenario(units, din);
    const pid_t studio = StartStudio(studioProgram, scenario, server, dir);
    if (studio < 0) return {};
    Timed t = Update(orvexctl, server, dir, size_t(units), all);
    jackrig::Stop(studio);
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: jack_bench ORVEXCTL ORVEX_STUDIO [--json FILE] [--units N]\n");
        return 2;
    }
    const std::string orvexctl = std::filesystem::absolute(argv[1]).string();
    const std::string studio = std::filesystem::absolute(argv[2]).string();
    std::string jsonPath = "jack-bench.json";
    int units = 8;
    for (int i = 3; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--json")) jsonPath = argv[i + 1];
        if (!std::strcmp(argv[i], "--units")) units = std::atoi(argv[i + 1]);
    }
    if (!jackrig::HaveJackd()) {
        std::printf("jack rows: skipped (no %s; Debian: jackd2)\n", jackrig::kJackd);
        return 0;
    }
    const std::string dir = std::filesystem::absolute(jsonPath).parent_path().string() + "/jack-bench";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // The history of these updates is the bench's own.
    setenv("ORVEXCTL_STATE_DIR", dir.c_str(), 1);
    jackrig::Server server(dir);
    if (!server.Up()) {
        std::fprintf(stderr, "jack_bench: jackd did not come up:\n%s", server.Log().c_str());
        return 1;
    }

    std::fprintf(stderr, "running jack-floor: one unit, no device time ...\n");
    const Timed floorRun = Measure(orvexctl, studio, server.Name(), dir + "/floor", 1, false, false);
    const json r = floorRun.ok ? floorRun.answer["results"][0] : json();
    const int packets = floorRun.ok ? r.value("packets_verified", 0) : 0;
    const double updateSeconds = floorRun.ok ? r.value("seconds", 0.0) : 0;
    const int exchanges = 2 * packets;
    const double floorSeconds = exchanges * 2 * kPeriodSeconds;
    const double floorRatio = floorSeconds > 0 ? updateSeconds / floorSeconds : 0;
    const bool floorMet = floorRun.ok && floorRatio <= 1.3;

    std::fprintf(stderr, "running rack-jack: one unit alone ...\n");
    const Timed one = Measure(orvexctl, studio, server.Name(), dir + "/one", 1, true, true);
    std::fprintf(stderr, "running rack-jack: %d units with --all ...\n", units);
    const Timed rack = Measure(orvexctl, studio, server.Name(), dir + "/rack", units, true, true);
    const double rackRatio = one.seconds > 0 ? rack.seconds / one.seconds : 0;
    const bool rackOk = one.ok && rack.ok;
    const bool rackMet = rackOk && rackRatio <= 1.15;

    std::printf("\n%-16s %-9s %-4s %9s %9s %7s  %s\n", "row", "result", "met", "seconds", "bound s", "ratio", "target");
    std::printf("%-16s %-9s %-4s %9.2f %9.2f %7.3f  update <= 1.3 x %d exchanges x 2 periods of %.2f ms\n",
                "jack-floor", floorRun.ok ? "success" : "FAILED", floorMet ? "yes" : "no", updateSeconds, floorSeconds,
                floorRatio, exchanges, kPeriodSeconds * 1000);
    if (exchanges > 0)
        std::printf("  %.2f periods an exchange\n", updateSeconds / exchanges / kPeriodSeconds);
    std::printf("%-16s %-9s %-4s %9.2f %9.2f %7.3f  %d units on DIN-paced JACK ports with --all <= 1.15 x one alone\n",
                "rack-jack", rackOk ? "success" : "FAILED", rackMet ? "yes" : "no", rack.seconds, one.seconds,
                rackRatio, units);

    const json figures{
        {"server", {{"driver", "dummy"}, {"frames", 128}, {"rate", 48000}, {"synchronous", true}}},
        {"rows",
         {{"jack-floor",
           {{"success", floorRun.ok},
            {"packets", packets},
            {"exchanges", exchanges},
            {"period_seconds", kPeriodSeconds},
            {"periods_per_exchange", exchanges > 0 ? updateSeconds / exchanges / kPeriodSeconds : 0.0},
            {"update_seconds", updateSeconds},
            {"floor_seconds", floorSeconds},
            {"ratio", floorRatio},
            {"target", "update seconds <= 1.3 x exchanges x 2 periods"},
            {"target_met", floorMet}}},
          {"rack-jack",
           {{"success", rackOk},
            {"units", units},
            {"seconds", rack.seconds},
            {"one_unit_seconds", one.seconds},
            {"ratio", rackRatio},
            {"target", "ratio <= 1.15"},
            {"target_met", rackMet},
            {"results", rack.ok ? rack.answer["results"] : json::array()}}}}}};
    std::ofstream(jsonPath) << figures.dump(2) << "\n";
    std::printf("figures written to %s\n", jsonPath.c_str());
    return 0;
}
