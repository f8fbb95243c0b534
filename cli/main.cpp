// orvexctl: the updater from the command line.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/Orvexctl.h"
#include "cli/System.h"
#include "platform/Platform.h"

int main(int argc, char** argv) {
    // Ctrl-C or a closed terminal must not cut an update off mid-write.
    plat::CatchInterrupts();
    std::vector<std::string> args(argv + 1, argv + argc);
    cli::TakeSystemOptions(&args);
    cli::System system;
    std::string driverError;
    system.midiPath = cli::InstallSystemDrivers(&system.noMidi, &driverError);
    system.program = plat::GetModuleFileName();
    if (!driverError.empty()) {
        std::fprintf(stderr, "orvexctl: %s\n", driverError.c_str());
        return 2;
    }

    cli::Console console;
    // A worker's reports go to its parent line by line, so nothing waits in a buffer.
    console.out = [](const std::string& text) {
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
    };
    console.err = [](const std::string& text) {
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
    };
    if (plat::GetConsoleMode(plat::GetStdHandle(plat::StdHandle::Input), nullptr)) {
        console.readLine = [](std::string* line) {
            char buffer[512];
            if (!std::fgets(buffer, sizeof buffer, stdin)) return false;
            *line = buffer;
            while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
            return true;
        };
    }
    const plat::FileHandle err = plat::GetStdHandle(plat::StdHandle::Error);
    uint32_t mode = 0;
    console.terminal = plat::GetConsoleMode(err, &mode) &&
                       plat::SetConsoleMode(err, mode | plat::kEnableVirtualTerminalProcessing);

    return cli::RunOrvexctl(args, console, system);
}
