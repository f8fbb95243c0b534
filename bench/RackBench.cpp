// The rack row: eight Orvex 16 units, each on a DIN-paced MIDI cable of its
// own, updated by orvexctl update --all (one worker process per unit, side by
// side), against one such unit alone, both through the real program on the
// real clock in the same run.
//
//   rack_bench ORVEXCTL [--json FILE] [--units N]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Figures of one orvexctl run. code is -1 when the program did not exit normally; answer is a
// discarded JSON value when its output did not parse.
struct Timed {
    int code = -1;
    double seconds = 0;
    double cpuSeconds = 0;  // the program and its workers
    nlohmann::json answer;
};

// RUSAGE_CHILDREN only counts children that have ended and been waited for, so Run reads this
// before and after one child and keeps the difference.
double CpuOfChildren() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    // User and system seconds and microseconds are summed separately. For example, 1 s 600,000 us
    // user plus 0 s 500,000 us system gives 1 + 1.1 = 2.1 s.
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Forks, runs the program in dir with its stdout captured to answer.json, waits for it, then
// parses that file. The time includes process start-up.
Timed Run(const std::string& program, const std::vector<std::string>& args, const std::string& dir) {
    Timed t;
    const std::string out = dir + "/answer.json";
    const double cpu = CpuOfChildren();
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        // Exit 126 (chdir failed) and 127 (execv failed) are both nonzero, so AllUpdated rejects
        // such a run.
        if (chdir(dir.c_str()) != 0) _exit(126);
        // Both runs write the same answer.json. Truncating it means a run that writes nothing
        // leaves empty text rather than the earlier answer.
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // stdin and stderr go to /dev/null, so only the JSON answer lands in the file.
        const int nothing = open("/dev/null", O_RDWR);
        dup2(nothing, 0);
        dup2(o, 1);
        dup2(nothing, 2);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    // The child must be reaped before the second CpuOfChildren, or its time would not yet be
    // counted.
    waitpid(pid, &status, 0);
    t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    t.cpuSeconds = CpuOfChildren() - cpu;
    t.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions off, bad or empty output becomes a discarded value, and is_object() is then
    // false.
    t.answer = nlohmann::json::parse(text.str(), nullptr, false);
    return t;
}

// Builds the simulated studio's TOML, with one DIN-paced unit per port. The serial is zero-padded
// to two digits: unit 3 gets "2612150103" and unit 12 gets "2612150112".
std::string Rack(int units) {
    std::string toml = "description = \"A rack on DIN cables\"\n[link]\npacing = \"din\"\n";
    for (int i = 1; i <= units; ++i)
        toml += "[[unit]]\nport = \"Rack " + std::to_string(i) + "\"\nserial = \"26121501" + (i < 10 ? "0" : "") +
                std::to_string(i) + "\"\n";
    return toml;
}

// Success needs exit 0, exactly units results, and every outcome "updated".
bool AllUpdated(const Timed& t, size_t units) {
    if (t.code != 0 || !t.answer.is_object() || t.answer["results"].size() != units) return false;
    for (const auto& r : t.answer["results"])
        if (r["outcome"] != "updated") return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: rack_bench ORVEXCTL [--json FILE] [--units N]\n");
        return 2;
    }
    const std::string program = std::filesystem::absolute(argv[1]).string();
    std::string jsonPath = "rack-bench.json";
    int units = 8;
    // Options are read in pairs, so a trailing flag without a value is ignored. atoi gives 0 for a
    // non-number.
    for (int i = 2; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--json")) jsonPath = argv[i + 1];
        if (!std::strcmp(argv[i], "--units")) units = std::atoi(argv[i + 1]);
    }
    const std::string dir = std::filesystem::absolute(jsonPath).parent_path().string() + "/rack-bench";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/one.toml") << Rack(1);
    std::ofstream(dir + "/rack.toml") << Rack(units);

    std::fprintf(stderr, "running rack: one unit alone ...\n");
    // The single unit also runs with --all, so both runs take the same path and only the unit
    // count differs.
    const Timed one = Run(program, {"update", "--all", "--yes", "--json", "--simulate=" + dir + "/one.toml"}, dir);
    std::fprintf(stderr, "running rack: %d units with --all ...\n", units);
    const Timed rack = Run(program, {"update", "--all", "--yes", "--json", "--simulate=" + dir + "/rack.toml"}, dir);

    // For example, 10.5 s for the rack against 10.0 s alone gives 1.05, which is within 1.15.
    const double ratio = rack.seconds / one.seconds;
    const bool ok = AllUpdated(one, 1) && AllUpdated(rack, size_t(units));
    const bool met = ok && ratio <= 1.15;
    std::printf("\n%-16s %-9s %-4s %9s %9s %7s  %s\n", "row", "result", "met", "seconds", "one s", "ratio", "target");
    std::printf("%-16s %-9s %-4s %9.2f %9.2f %7.3f  %d units on DIN cables with --all <= 1.15 x one alone\n", "rack-din",
                ok ? "success" : "FAILED", met ? "yes" : "no", rack.seconds, one.seconds, ratio, units);
    std::printf("CPU of orvexctl and its workers: %.1f s for one unit, %.1f s for %d\n", one.cpuSeconds,
                rack.cpuSeconds, units);
    // The per-unit lines use value() defaults, so an entry missing a field still prints.
    if (rack.answer.is_object())
        for (const auto& r : rack.answer["results"])
            std::printf("  [%d] %s: %s, %.1f s\n", r.value("entry", -1), r.value("text", std::string()).c_str(),
                        r.value("outcome", std::string()).c_str(), r.value("seconds", 0.0));

    nlohmann::json json{{"row", "rack-din"},
                        {"units", units},
                        {"success", ok},
                        {"seconds", rack.seconds},
                        {"one_unit_seconds", one.seconds},
                        {"ratio", ratio},
                        {"target", "ratio <= 1.15"},
                        {"target_met", met},
                        {"cpu_seconds", rack.cpuSeconds},
                        {"one_unit_cpu_seconds", one.cpuSeconds},
                        {"results", rack.answer.is_object() ? rack.answer["results"] : nlohmann::json::array()}};
    std::ofstream(jsonPath) << json.dump(2) << "\n";
    std::printf("figures written to %s\n", jsonPath.c_str());
    // The exit status is 0 whatever the outcome; success and target_met in the JSON carry the
    // result.
    return 0;
}
