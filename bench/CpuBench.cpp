// The cpu row: what a whole update costs the processor. orvexctl's own code
// updates the DIN studio's unit (a 3,125 bytes/s cable each way) in this
// process, on the real clock; the row is the process's user plus system time
// (the platform's GetProcessTimes: getrusage natively, the system's own under
// Windows) against the wall time. A laptop in a recording room should not run
// its fan for an update that mostly waits for the cable.
//
//   cpu_bench [--scenario NAME] [--json FILE]
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/Orvexctl.h"
#include "cli/System.h"
#include "platform/Platform.h"

namespace {

double ProcessorSeconds() {
    uint64_t kernel = 0, user = 0;
    if (!plat::GetProcessTimes(&kernel, &user)) return -1;
    return double(kernel + user) / 1e7;
}

// "outcome": "updated" in update's JSON answer.
bool Updated(const std::string& answer) {
    return answer.find("\"outcome\":\"updated\"") != std::string::npos ||
           answer.find("\"outcome\": \"updated\"") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
    std::string scenario = "din", jsonPath;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--scenario")) scenario = argv[i + 1];
        if (!std::strcmp(argv[i], "--json")) jsonPath = argv[i + 1];
    }
    constexpr double kTarget = 0.05;

    cli::System system;
    std::string driverError;
    system.midiPath = cli::InstallSystemDrivers(&system.noMidi, &driverError);
    system.program = plat::GetModuleFileName();
    std::string answer;
    cli::Console console;
    console.out = [&](const std::string& text) { answer += text; };
    console.err = [](const std::string&) {};

    std::fprintf(stderr, "running cpu: one update of the \"%s\" studio's unit ...\n", scenario.c_str());
    const double cpu0 = ProcessorSeconds();
    const uint64_t wall0 = plat::ClockMicros();
    const int code =
        cli::RunOrvexctl({"update", "--yes", "--json", "--simulate=" + scenario}, console, system);
    const double wall = double(plat::ClockMicros() - wall0) / 1e6;
    const double cpu = ProcessorSeconds() - cpu0;

    const bool ok = code == 0 && Updated(answer) && cpu0 >= 0;
    const double ratio = wall > 0 ? cpu / wall : 0;
    const bool met = ok && ratio <= kTarget;
    std::printf("\n%-16s %-9s %-4s %9s %9s %7s  %s\n", "row", "result", "met", "wall s", "cpu s", "ratio", "target");
    std::printf("%-16s %-9s %-4s %9.2f %9.2f %7.4f  user+system time / wall time <= %.2f (\"%s\" studio)\n", "cpu",
                ok ? "success" : "FAILED", met ? "yes" : "no", wall, cpu, ratio, kTarget, scenario.c_str());
    if (!ok) std::printf("orvexctl exit code %d, answer: %s\n", code, answer.c_str());
    if (!jsonPath.empty()) {
        if (FILE* f = std::fopen(jsonPath.c_str(), "w")) {
            std::fprintf(f,
                         "{\n  \"row\": \"cpu\",\n  \"scenario\": \"%s\",\n  \"success\": %s,\n  \"wall_seconds\": %.3f,\n"
                         "  \"cpu_seconds\": %.3f,\n  \"ratio\": %.5f,\n  \"target\": \"cpu / wall <= %.2f\",\n"
                         "  \"target_met\": %s\n}\n",
                         scenario.c_str(), ok ? "true" : "false", wall, cpu, ratio, kTarget, met ? "true" : "false");
            std::fclose(f);
            std::printf("figures written to %s\n", jsonPath.c_str());
        }
    }
    return ok ? 0 : 1;
}
