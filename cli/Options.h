#pragma once
// orvexctl's command line.
#include <optional>
#include <string>
#include <vector>

namespace cli {

// Exit codes.
inline constexpr int kExitSuccess = 0;   // everything asked for was done
inline constexpr int kExitRefused = 1;   // a refusal or a failed update; a name the rule does not read
inline constexpr int kExitUsage = 2;     // bad usage, or a scenario that cannot be read
inline constexpr int kExitNoUnit = 3;    // no unit found
inline constexpr int kExitInterrupted = 4;  // interrupted: what ran was stopped at a safe point

struct Options {
    enum class Command { kHelp, kList, kInfo, kUpdate, kHistory } command = Command::kHelp;
    bool json = false;
    bool yes = false;
    bool all = false;
    bool simulate = false;
    std::string scenario;     // with simulate; empty: the default studio
    std::optional<int> unit;  // a list entry
    std::string unitSerial;   // or the unit (or card) with this serial number
    std::string historyUnit;  // history: a serial number or part of a link's text
    bool allowOlder = false;
    bool allowReinstall = false;
    std::string image;        // an image file instead of the embedded images
    std::string serial;       // typed into the serial-number dialog
    std::string log;          // the log file instead of OrvexUpdate.log here
    std::string file;         // info's argument
    std::string worker;       // a worker's plan (JSON), given by the program itself
};

// False with the reason in *error.
bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* error);

extern const char* const kUsage;

}  // namespace cli
