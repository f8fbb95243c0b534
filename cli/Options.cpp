/*
 * Turns the command line, command first, into Options. The command decides which options are
 * accepted. Each option either sets a flag or takes a value through TakeValue, in the
 * "--name=value" or the "--name value" form. The first argument that the command does not accept
 * ends parsing with a message in *error. Checks that need the whole line (a FILE for info, and
 * --unit against --all) run after the loop.
 */
#include "cli/Options.h"

#include <cstdlib>

namespace cli {

const char* const kUsage =
    "usage: orvexctl list [--json] [--simulate[=SCENARIO]] [--log FILE]\n"
    "       orvexctl info FILE [--json]\n"
    "       orvexctl history [--unit SERIAL|LINK] [--json] [--simulate]\n"
    "       orvexctl update [--unit N|SERIAL | --all] [--image FILE] [--serial DDYYWWNNNN] [--yes] [--json]\n"
    "                       [--allow-older] [--allow-reinstall] [--simulate[=SCENARIO]] [--log FILE]\n"
    "\n"
    "  list      every unit and card the updater finds, what an update would write, or why it cannot\n"
    "  info      what the image name rule reads from FILE (a file, or an embedded image's name)\n"
    "  history   the updates orvexctl ran, newest first, and whether each unit runs what was written\n"
    "  update    updates list entry N (0 when not given), the unit with that serial number, or every entry\n"
    "            with --all\n"
    "\n"
    "  --json        results as JSON on the standard output\n"
    "  --yes         answer the confirmation before a write with OK (needed without a terminal)\n"
    "  --serial S    the serial number printed on the unit, for a unit whose serial number is blank\n"
    "  --image FILE  write this image file instead of the embedded image\n"
    "  --allow-older      write an image older than what the unit runs\n"
    "  --allow-reinstall  write the version the unit runs again\n"
    "  --simulate    run against the emulated studio (a built-in scenario by name, or a file)\n"
    "  --log FILE    the updater's log (default: OrvexUpdate.log in the working directory)\n"
    "  --jack[=SERVER]  (Linux) MIDI ports of a JACK server instead of ALSA's sequencer (ORVEX_JACK_SERVER)\n"
    "  --studio FILE    (Linux) the network units of a studio process (orvex-studio), by its advertisements\n"
    "                   (ORVEX_STUDIO_ADVERTS)\n"
    "\n"
    "exit codes: 0 all asked for succeeded, 1 a refusal or a failed update, 2 bad usage or a bad scenario,\n"
    "            3 no unit found, 4 interrupted (what ran stopped at a safe point)\n";

namespace {

// Reads the value of option `name` at args[*i], either from after the "=" in the same argument (so
// "--log=" gives an empty value) or from the next argument. In the second case it advances *i past
// the value, so the caller's loop skips it; only there is a value starting with "--" refused.
bool TakeValue(const std::vector<std::string>& args, size_t* i, const std::string& name, std::string* value,
               std::string* error) {
    const std::string& arg = args[*i];
    if (arg.size() > name.size() && arg.compare(0, name.size() + 1, name + "=") == 0) {
        *value = arg.substr(name.size() + 1);
        return true;
    }
    // The next option is no value: "--image --yes" lacks its file.
    if (*i + 1 >= args.size() || args[*i + 1].rfind("--", 0) == 0) {
        *error = name + " needs a value";
        return false;
    }
    *value = args[++*i];
    return true;
}

// Matches the bare option or its "=value" form, so "--units" does not count as "--unit".
bool Is(const std::string& arg, const std::string& name) {
    return arg == name || (arg.size() > name.size() && arg.compare(0, name.size() + 1, name + "=") == 0);
}

}  // namespace

bool ParseOptions(const std::vector<std::string>& args, Options* o, std::string* error) {
    *o = Options{};
    if (args.empty()) {
        *error = "a command is needed";
        return false;
    }
    const std::string& command = args[0];
    // The help forms succeed at once: the later arguments are not looked at and the options stay
    // at their defaults.
    if (command == "help" || command == "--help" || command == "-h") return true;
    if (command == "list")
        o->command = Options::Command::kList;
    else if (command == "info")
        o->command = Options::Command::kInfo;
    else if (command == "update")
        o->command = Options::Command::kUpdate;
    else if (command == "history")
        o->command = Options::Command::kHistory;
    else {
        *error = "unknown command \"" + command + "\"";
        return false;
    }
    const bool list = o->command == Options::Command::kList, info = o->command == Options::Command::kInfo,
               update = o->command == Options::Command::kUpdate, history = o->command == Options::Command::kHistory;

    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        std::string value;
        if (arg == "--json") {
            o->json = true;
        } else if (history && Is(arg, "--unit")) {
            if (!TakeValue(args, &i, "--unit", &o->historyUnit, error)) return false;
        } else if (history && arg == "--simulate") {
            o->simulate = true;
        } else if ((list || update) && (arg == "--simulate" || arg.rfind("--simulate=", 0) == 0)) {
            o->simulate = true;
            // "--simulate" is ten characters, so only the "=" form sets a scenario:
            // "--simulate=rack" gives "rack", and "--simulate=" gives an empty one.
            if (arg.size() > 10) o->scenario = arg.substr(11);
        } else if ((list || update) && Is(arg, "--log")) {
            if (!TakeValue(args, &i, "--log", &o->log, error)) return false;
        } else if (update && arg == "--yes") {
            o->yes = true;
        } else if (update && arg == "--allow-older") {
            o->allowOlder = true;
        } else if (update && arg == "--allow-reinstall") {
            o->allowReinstall = true;
        } else if (update && arg == "--all") {
            o->all = true;
        } else if (update && Is(arg, "--unit")) {
            if (!TakeValue(args, &i, "--unit", &value, error)) return false;
            char* end = nullptr;
            const long n = std::strtol(value.c_str(), &end, 10);
            // A ten-character value that strtol reads to its end is taken as a serial number, for
            // example "0412230001". Anything else must be a whole number from 0 to 1000: "3" picks
            // entry 3, while "abc", "3x" and "1001" fail. An empty value fails too, because strtol
            // then stops at the start and *end is already the terminator.
            if (value.size() == 10 && !*end) {
                o->unitSerial = value;  // a serial number: ten digits
            } else if (value.empty() || *end || n < 0 || n > 1000) {
                *error = "--unit takes a list entry number (0, 1, ...) or a serial number, not \"" + value + "\"";
                return false;
            } else {
                o->unit = static_cast<int>(n);
            }
        } else if (update && Is(arg, "--image")) {
            if (!TakeValue(args, &i, "--image", &o->image, error)) return false;
        } else if (update && Is(arg, "--serial")) {
            if (!TakeValue(args, &i, "--serial", &o->serial, error)) return false;
        } else if (update && Is(arg, "--worker")) {
            if (!TakeValue(args, &i, "--worker", &o->worker, error)) return false;
        } else if (info && o->file.empty() && !arg.empty() && arg[0] != '-') {
            o->file = arg;
        } else {
            *error = "\"" + arg + "\" is not an option of " + command;
            return false;
        }
    }
    if (info && o->file.empty()) {
        *error = "info needs a FILE";
        return false;
    }
    // This catches a nonzero entry number or a serial number together with --all; an entry of 0
    // does not trip it.
    if ((o->unit || !o->unitSerial.empty()) && o->all) {
        *error = "--unit and --all exclude each other";
        return false;
    }
    return true;
}

}  // namespace cli
