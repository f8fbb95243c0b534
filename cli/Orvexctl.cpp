/*
 * Runs one of the commands info, list, update or history from the parsed command line and answers
 * its exit code. RunOrvexctl parses and dispatches. List and a single-entry update hand their work
 * as a body to RunCommand, which runs it in the engine through RunEngine with the simulation,
 * scenario, image and log settings, and reports a failed set-up itself. Inside the body a Session
 * opens discovery with a SilentUser and inspects targets, and Records notes each target seen.
 * Results are gathered and printed only after the engine returns, as one JSON document on the
 * output stream or as text lines.
 */
#include "cli/Orvexctl.h"

#include "cli/Records.h"

#include <algorithm>

#include "common/Log.h"
#include "platform/Platform.h"
#include "updater/FirmwareRules.h"
#include "updater/ProgramMain.h"

namespace cli {

namespace {

// ---- info ----------------------------------------------------------------------------

int Info(const Options& o, Console& console) {
    // info needs no discovery: it reads the file name, finds a file or an embedded image of that
    // name, and loads it with a probe engine of its own.
    ImageInfo info;
    info.file = o.file;
    info.name = rules::BaseName(o.file, false);
    // Writes a JSON document only with --json, but always writes the error line; recognised is
    // false only when the name itself could not be read.
    auto refuse = [&](bool recognised, int code, const std::string& text) {
        if (o.json)
            console.out(Line(Json{{"command", "info"}, {"file", o.file}, {"recognised", recognised},
                                  {"error", text}, {"exit_code", code}}));
        console.err("orvexctl: " + o.file + ": " + text + "\n");
        return code;
    };
    rules::ImageName read;
    // An unreadable name is refused before the file system or the resources are looked at.
    if (!rules::ReadImageName(rules::BaseName(o.file, true).c_str(), &read))
        return refuse(false, kExitRefused, "Unable to determine DeviceID from File Name");
    info.deviceId = read.deviceID;
    info.version = read.version;
    info.pcb = read.pcb;

    // A missing file is not yet a refusal: a bare name may still name an embedded image.
    const bool file = plat::GetFileAttributes(o.file) != plat::kInvalidAttributes;
    if (!file) {
        // A path names a file; only a bare name may name an embedded image.
        if (info.name != o.file) return refuse(true, kExitRefused, "no such file");
        bool embedded = false;
        // An exact match of the whole name against every resource name.
        for (const std::string& name : plat::EnumResourceNames()) embedded = embedded || name == info.name;
        if (!embedded) return refuse(true, kExitRefused, "no such file, and no embedded image of that name");
    }
    info.source = file ? "file" : "embedded";

    // The engine's own load, and its checks of a user's file.
    engine::COrvexUpdateEngine probe(file ? o.file.c_str() : "", {});
    struct Quiet final : engine::IUpdateObserver {
        std::string last;
        int OnNotice(const engine::Notice& n) override {
            last = n.text;
            return plat::DefaultAnswer(n.type);
        }
        bool Confirm(const engine::Target&, const std::string&, const std::string&) override { return false; }
        std::optional<uint32_t> SerialNumber(const engine::Target&, int) override { return std::nullopt; }
    } quiet;
    // Set before SelectNewFirmware and LoadImage so that their notices are caught.
    probe.SetObserver(&quiet);
    engine::ImageChoice image;
    image.userFile = file;
    image.name = file ? o.file : info.name;
    image.deviceID = read.deviceID;
    image.version = read.version;
    image.pcb = read.pcb;
    if (file) {
        // Only a user's file goes through the engine's selection; when FileSpecified is false
        // afterwards the engine rejected it, and quiet.last holds why.
        probe.SelectNewFirmware(o.file.c_str());
        if (!probe.FileSpecified()) return refuse(true, kExitRefused, quiet.last);
    }
    uint32_t size = 0;
    // A load that fails without a notice still gets a reason.
    if (!probe.LoadImage(file ? o.file : info.name, file, &size))
        return refuse(true, kExitRefused, quiet.last.empty() ? "The image could not be loaded." : quiet.last);
    info.size = size;
    if (file) {
        // A target of the image's own device and board: only the image's own faults speak.
        engine::Target self;
        self.description = DeviceName(read.deviceID, false);
        self.id.deviceID = read.deviceID;
        self.id.pcb = read.pcb;
        std::string why;
        if (!engine::COrvexUpdateEngine::CheckImageForTarget(image, size, self, &why))
            return refuse(true, kExitRefused, why);
        // The file's date is optional: a failed open, time read or conversion leaves fileDate
        // unset and does not refuse.
        plat::FileHandle h = plat::CreateFile(o.file, plat::kAccessRead, plat::FileShare::Read,
                                              plat::FileDisposition::OpenExisting);
        uint64_t written = 0;
        plat::LocalTime local{};
        if (h != plat::kInvalidFile) {
            if (plat::GetFileTime(h, nullptr, nullptr, &written) && plat::FileTimeToLocalTime(written, &local))
                info.fileDate = local;
            plat::CloseHandle(h);
        }
    }
    // The image's fields are merged after command, so command comes first and exit_code last.
    if (o.json) {
        Json j{{"command", "info"}};
        j.update(ImageJson(info));
        j["exit_code"] = kExitSuccess;
        console.out(Line(j));
    } else {
        console.out(ImageText(info));
    }
    return kExitSuccess;
}

// ---- list ------------------------------------------------------------------------------

int List(const Options& o, Console& console, const System& system) {
    ProgressBoard board(console);
    TerminalUser user(console, o, board);
    // Discovery and inspection below run with a SilentUser, so nothing is asked or said on the
    // terminal while listing.
    user.notices = false;
    std::vector<engine::Notice> notices;
    std::vector<engine::Target> targets;
    Records records(o, console);
    // No records pointer is passed, so a list installs no power-cycle hook.
    const int run = RunCommand(o, console, ProgramFactories(), [&](engine::COrvexUpdateEngine& engine) {
        SilentUser silent;
        Session session(engine, silent);
        targets = session.Open(&notices);
        for (engine::Target& t : targets) {
            session.Inspect(t);
            records.Seen(t);
        }
    });
    if (run != kExitSuccess) return run;
    const bool found = !targets.empty();
    std::string failure;
    // With nothing found, the last notice becomes the failure and leaves the notes so it is not
    // said twice: notices [a, b] with no targets give failure b and notes [a].
    if (!found && !notices.empty()) {
        failure = notices.back().text;
        notices.pop_back();
    } else if (!found) {
        failure = "Unable to locate an Orvex!";
    }
    // The emulated studio counts as a MIDI path, so simulation never prints the no-MIDI line.
    const bool midi = system.midiPath || o.simulate;
    const int code = found ? kExitSuccess : kExitNoUnit;
    if (o.json) {
        Json j = Header("list", system, o);
        j["notes"] = Json::array();
        for (const engine::Notice& n : notices) j["notes"].push_back(n.text);
        if (!midi) j["notes"].push_back(NoMidiLine(system));
        j["error"] = found ? Json(nullptr) : Json(failure);
        j["entries"] = Json::array();
        for (const engine::Target& t : targets) {
            Json entry = EntryJson(t);
            // Each entry carries the pending record of its last update, or whatever PendingJson
            // makes of none.
            entry["last_update"] = PendingJson(records.Pending(t));
            j["entries"].push_back(entry);
        }
        j["exit_code"] = code;
        console.out(Line(j));
    } else {
        if (!midi) console.out(NoMidiLine(system) + "\n");
        for (const engine::Notice& n : notices) console.out(Indented(n.text, "  ") + "\n");
        for (const engine::Target& t : targets) {
            std::string text = EntryText(t);
            if (const std::optional<HistoryRecord> last = records.Pending(t))
                text += "    last update " + last->time + ": " + last->image + " " + last->state + "\n";
            console.out(text);
        }
    }
    // The failure goes to the error stream in JSON mode too.
    if (!found) console.err("orvexctl: " + failure + "\n");
    return code;
}

// ---- update ----------------------------------------------------------------------------

int UpdateOne(const Options& o, Console& console, const System& system) {
    ProgressBoard board(console);
    TerminalUser user(console, o, board);
    std::vector<engine::Notice> notices;
    std::vector<Json> results;
    std::string error;
    int code = kExitSuccess;
    Records records(o, console);
    // Passing records lets the studio's power cycle in simulation mode settle what this run wrote.
    const int run = RunCommand(o, console, ProgramFactories(), [&](engine::COrvexUpdateEngine& engine) {
        // What discovery says of the others is not the asked entry's business.
        SilentUser silent;
        Session session(engine, silent);
        std::vector<engine::Target> targets = session.Open(&notices);
        if (targets.empty()) {
            error = notices.empty() ? "Unable to locate an Orvex!" : notices.back().text;
            if (!notices.empty()) notices.pop_back();
            code = kExitNoUnit;
            return;
        }
        // Entry 0 unless --unit is given; a serial number overrides both.
        int index = o.unit.value_or(0);
        if (!o.unitSerial.empty()) {
            index = -1;
            // Compares the serial number's text form; with several matches the last one wins, and
            // its index field is used as the list position.
            for (const engine::Target& t : targets)
                if (rules::SerialNumberText(t.id.serial) == o.unitSerial) index = t.index;
            if (index < 0) {
                error = "no unit or card has the serial number " + o.unitSerial;
                code = kExitUsage;
                return;
            }
        }
        // For example --unit 2 with two targets gives "there is no entry 2: the list has 2
        // entries".
        if (index >= int(targets.size())) {
            error = "there is no entry " + std::to_string(index) + ": the list has " + std::to_string(targets.size()) +
                    (targets.size() == 1 ? " entry" : " entries");
            code = kExitUsage;
            return;
        }
        engine::Target& target = targets[size_t(index)];
        // Only this target's serial-number question is answered; the row label is the entry tag
        // followed by the target's text.
        user.serialTarget = &target;
        user.row = board.AddRow(EntryTag(index) + target.text);
        // The terminal user replaces the silent one before Inspect, so inspection's questions,
        // notices and progress reach the board.
        session.SetUser(user);
        session.Inspect(target);
        records.Seen(target);
        Result result;
        // An interruption before writing leaves the unit untouched and marks the result cancelled.
        if (Interrupted()) {
            result = NothingWritten(target, "cancelled", kInterruptedText);
        } else if (target.updatable && PolicyAllows(o, target, &result)) {
            const engine::UpdateReport report = session.Update(target);
            records.Ran(target, report, session);
            result = ResultOf(target, report);
        } else if (!target.updatable) {
            result = NothingWritten(target, "refused", target.refusalText, target.refusal, HintFor(target));
        }
        board.Finish(user.row, Short(result.outcome));
        // Any unsucceeded result sets the code: 4 when interrupted, else 1.
        if (!result.Succeeded()) code = Interrupted() ? kExitInterrupted : kExitRefused;
        results.push_back(ResultJson(result));
    }, &records);
    if (run != kExitSuccess) return run;
    std::vector<std::string> notes;
    for (const engine::Notice& n : notices) notes.push_back(n.text);
    // Printing waits until the engine has returned, so progress lines never mix with the answer.
    PrintUpdate(console, system, o, notes, error, results, code);
    return code;
}

// A worker's plan is run before the confirmation check below.
int Update(const Options& o, Console& console, const System& system) {
    if (!o.worker.empty()) return RunWorker(o, console);
    // Nobody to ask and no --yes: nothing is touched, not even a serial number.
    if (!o.yes && !console.readLine) {
        PrintUpdate(console, system, o, {},
                    "nobody can confirm an update here (no terminal): give --yes to update without asking. Nothing "
                    "was written.",
                    {}, kExitRefused);
        return kExitRefused;
    }
    // --all hands every entry to the rack; otherwise one entry is updated here.
    return o.all ? RunRack(o, console, system) : UpdateOne(o, console, system);
}

// The version an image carries, as the unit would report it: a DO-ZAZ's name
// carries its minor part after the V ("XCUSB5V30" is 5.30).
std::pair<int, int> ImageVersion(const engine::Target& t) {
    // A missing minor part counts as 0. For a DO-ZAZ, V is searched for from position 5, and atoi
    // reads the digits after it: in XCUSB5V30 the V is at 6, giving (5, 30) with the major from
    // the firmware.
    const engine::Firmware& f = t.image.firmware;
    int minor = f.minor ? *f.minor : 0;
    if (t.image.deviceID == orvex::kXSlotDoZaz) {
        const std::string name = rules::BaseName(t.image.name, true);
        const size_t v = name.find('V', 5);
        if (v != std::string::npos) minor = std::atoi(name.c_str() + v + 1);
    }
    return {f.major, minor};
}

}  // namespace

bool SameUnit(const engine::Identity& a, const engine::Identity& b) {
    // Two identities are the same unit when Differences reports nothing between them.
    return a.Differences(b).empty();
}

bool PolicyAllows(const Options& o, const engine::Target& t, Result* r) {
    // Fills *r with a result that says nothing was written and answers false.
    auto stop = [&](const char* outcome, const std::string& text) {
        *r = NothingWritten(t, outcome, text);
        return false;
    };
    // Only a user's file is checked against the unit's device here.
    if (t.image.userFile && (t.image.deviceID != t.id.deviceID)) {
        return stop("skipped", "the image " + rules::BaseName(t.image.name, false) + " is for the " +
                                   DeviceName(t.image.deviceID, false) + ", not for this " +
                                   DeviceName(t.id.deviceID, t.id.card));
    }
    // A DO-ZAZ down notice lets the image through whatever its version, before any version
    // comparison.
    for (const engine::Notice& n : t.notices)
        if (n.kind == engine::NoticeKind::kDoZazDown) return true;  // the unit's own rules chose it
    // Versions compare as pairs, major first and then minor as an integer: a unit on 5.30 and an
    // image of 5.4 give (5, 4) < (5, 30), so the image is older.
    const std::pair<int, int> now{t.current.major, t.current.minor ? *t.current.minor : 0};
    const std::pair<int, int> image = ImageVersion(t);
    if (image == now && !o.allowReinstall)
        return stop("up-to-date", "it runs " + VersionText(t.current) +
                                      " already: nothing was written (--allow-reinstall writes it again)");
    if (image < now && !o.allowOlder)
        return stop("refused", "the image holds " + VersionText(t.image.firmware) + ", older than the " +
                                   VersionText(t.current) + " it runs: nothing was written (--allow-older writes it)");
    return true;
}

std::string HintFor(const engine::Target& t) {
    // Only serial-number and DO-ZAZ refusals get a hint; every other kind answers an empty string.
    switch (t.refusal) {
        case engine::RefusalKind::kSerialNumber:
            return "give the serial number printed on the unit with --serial DDYYWWNNNN";
        case engine::RefusalKind::kDoZazDown:
        case engine::RefusalKind::kDoZazFirst:
            // With no entry to switch to (switchesTo below 0) the hint is empty.
            return t.switchesTo >= 0 ? "update entry " + std::to_string(t.switchesTo) + " first: --unit " +
                                           std::to_string(t.switchesTo)
                                     : "";
        default: return "";
    }
}

// ---- what list and update print ------------------------------------------------------------

const char* const kNoMidiPath = "This system offers no MIDI path: only the network is searched.";

// A build's own reason replaces the default line.
std::string NoMidiLine(const System& system) { return system.noMidi.empty() ? kNoMidiPath : system.noMidi; }

// Indented two spaces, with a newline so each answer ends its line.
std::string Line(const Json& json) { return json.dump(2) + "\n"; }

Json Header(const char* command, const System& system, const Options& o) {
    Json j{{"command", command}};
    // The machine's MIDI ports, or the emulated studio's.
    j["midi_path"] = system.midiPath || o.simulate;
    return j;
}

void PrintUpdate(Console& console, const System& system, const Options& o, const std::vector<std::string>& notes,
                 const std::string& error, const std::vector<Json>& results, int code) {
    // In text mode the notes and the no-MIDI line are not printed here, only one summary line per
    // result.
    if (o.json) {
        Json j = Header("update", system, o);
        j["notes"] = notes;
        if (!system.midiPath && !o.simulate) j["notes"].push_back(NoMidiLine(system));
        j["error"] = error.empty() ? Json(nullptr) : Json(error);
        j["results"] = results;
        j["exit_code"] = code;
        console.out(Line(j));
    } else {
        for (const Json& r : results) console.out(ResultText(r) + "\n");
    }
    // The error reaches the error stream in either mode.
    if (!error.empty()) console.err("orvexctl: " + error + "\n");
}

// Only failed is shouted; every other outcome is shown as it is.
std::string Short(const std::string& outcome) { return outcome == "failed" ? "FAILED" : outcome; }

// ---- the console's answers ---------------------------------------------------------------

bool AskYes(Console& console, const std::string& question) {
    // Without a reader, or when reading fails, the answer is no.
    if (!console.readLine) return false;
    console.err(question + " [y/N] ");
    std::string answer;
    if (!console.readLine(&answer)) return false;
    // Only these five spellings mean yes; anything else, the empty line included, is no.
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes" || answer == "YES";
}

bool TerminalUser::Confirm(const engine::Target&, const std::string& text) {
    // --yes answers without reading, and prints the question with its answer on the board.
    if (m_Options.yes) {
        m_Board.Print(text + ": yes (--yes)");
        return true;
    }
    return AskYes(m_Console, text + "?");
}

std::optional<std::string> TerminalUser::SerialNumber(const engine::Target& target, int attempt) {
    // Targets other than the one the command chose get no serial number.
    if (!serialTarget || !SameUnit(serialTarget->id, target.id)) return std::nullopt;
    if (!m_Options.serial.empty()) {
        // --serial is offered only on the first attempt, so a rejected number ends the asking
        // instead of repeating it.
        if (attempt > 0) return std::nullopt;
        m_Board.Print("Serial number for " + target.text + ": " + m_Options.serial + " (--serial)");
        return m_Options.serial;
    }
    if (!m_Console.readLine) return std::nullopt;
    m_Console.err("The serial number of " + target.text +
                  " is blank. Type the serial number printed on its back (DDYYWWNNNN; empty to stop): ");
    std::string typed;
    // A failed read or an empty line stops the asking.
    if (!m_Console.readLine(&typed) || typed.empty()) return std::nullopt;
    return typed;
}

void TerminalUser::Notice(const engine::Notice& n) {
    // Multi-line notice texts are indented under their caption.
    if (notices) m_Board.Print(n.caption + ": " + Indented(n.text, "  "));
}

// Each user reports to the row the command gave it.
void TerminalUser::Progress(const ProgressReport& report) { m_Board.Report(row, report); }

// ---- the updater's process ---------------------------------------------------------------

int RunCommand(const Options& o, Console& console, UnitControlFactories factories,
               const std::function<void(engine::COrvexUpdateEngine&)>& body, Records* records) {
    // Copies the command line's engine settings; the power-cycle hook is installed only when
    // records are given.
    RunSettings settings;
    settings.simulate = o.simulate;
    settings.scenario = o.scenario;
    settings.image = o.image;
    settings.log = o.log;
    if (records)
        settings.afterPowerCycle = [records](const std::function<int(const engine::Identity&)>& booted) {
            records->AfterPowerCycle(booted);
        };
    std::string error;
    const int code = RunEngine(settings, std::move(factories), body, &error);
    // Success prints nothing here: the body's command prints its own answer.
    if (code == kExitSuccess) return code;
    // A script reading JSON gets its answer too.
    if (o.json) {
        // Only list and update run here, so anything that is not list is named update.
        const char* command = o.command == Options::Command::kList ? "list" : "update";
        console.out(Line(Json{{"command", command}, {"error", error}, {"exit_code", code}}));
    }
    console.err("orvexctl: " + error + "\n");
    return code;
}

int RunOrvexctl(const std::vector<std::string>& args, Console& console, const System& system) {
    Options o;
    std::string error;
    if (!ParseOptions(args, &o, &error)) {
        // Even a command line that cannot be parsed answers JSON when --json appears anywhere in
        // it; the command is named only when the first argument is one of the four known ones.
        if (std::find(args.begin(), args.end(), "--json") != args.end()) {
            const bool known = !args.empty() && (args[0] == "list" || args[0] == "info" || args[0] == "update" ||
                                                 args[0] == "history");
            console.out(Line(Json{{"command", known ? Json(args[0]) : Json(nullptr)},
                                  {"error", error},
                                  {"exit_code", kExitUsage}}));
        }
        // The reason is followed by a blank line and the whole usage text.
        console.err("orvexctl: " + error + "\n\n" + kUsage);
        return kExitUsage;
    }
    switch (o.command) {
        case Options::Command::kHelp: console.out(kUsage); return kExitSuccess;
        case Options::Command::kInfo: return Info(o, console);
        case Options::Command::kList: return List(o, console, system);
        case Options::Command::kUpdate: return Update(o, console, system);
        case Options::Command::kHistory: return HistoryCommand(o, console);
    }
    // Reached only for a command value outside the switch's cases.
    return kExitSuccess;
}

}  // namespace cli
