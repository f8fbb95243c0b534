#include "cli/Orvexctl.h"

#include <algorithm>
#include <filesystem>

#include "cli/Report.h"
#include "common/Log.h"
#include "platform/Platform.h"
#include "updater/FirmwareRules.h"
#include "updater/ProgramMain.h"

namespace cli {

namespace {

// The window takes its image as the first argument that is no flag: a path
// that looks like one ("/..." here) is handed over relative to the working directory.
std::string WindowPath(const std::string& path) {
    if (path.empty() || (path[0] != '-' && path[0] != '/')) return path;
    std::error_code error;
    std::filesystem::path relative = std::filesystem::relative(path, error);
    if (error || relative.empty()) return path;
    const std::string text = relative.string();
    return text[0] == '-' ? "." + std::string(1, plat::PathSeparator()) + text : text;
}

// ---- info ----------------------------------------------------------------------------

// The window's own name rule and image load, on a window of their own.
class CImageProbe : public COrvexUpdateDlg {
public:
    CImageProbe() : COrvexUpdateDlg("", {}) {}
    bool ReadName(plat::IDialogSurface& surface, const std::string& path, ImageInfo* info) {
        m_pSurface = &surface;
        return GetDeviceIDFromFilePath(path.c_str(), &info->deviceId, &info->version, &info->pcb);
    }
    bool Load(plat::IDialogSurface& surface, const std::string& nameOrPath, bool file, uint32_t* size) {
        m_pSurface = &surface;
        m_bFileSpecified = file;
        std::snprintf(m_szFirmwareFile, sizeof m_szFirmwareFile, "%s", nameOrPath.c_str());
        const bool loaded = LoadFirmware();
        *size = m_dwFirmwareSize;
        m_pFirmware.reset();
        return loaded;
    }
};

int Info(const Options& o, Console& console) {
    SilentUser user;
    CConsoleSurface surface(user);
    surface.BeginStep();
    CImageProbe probe;
    ImageInfo info;
    info.file = o.file;
    info.name = rules::BaseName(o.file, false);
    auto refuse = [&](bool recognised, int code, const std::string& text) {
        if (o.json)
            console.out(Line(Json{{"command", "info"}, {"file", o.file}, {"recognised", recognised},
                                  {"error", text}, {"exit_code", code}}));
        console.err("orvexctl: " + o.file + ": " + text + "\n");
        return code;
    };
    // A name the rule does not read: the rule's own text.
    if (!probe.ReadName(surface, o.file, &info))
        return refuse(false, kExitRefused, surface.LastBoxText());

    bool file = plat::GetFileAttributes(o.file) != plat::kInvalidAttributes;
    if (!file) {
        bool embedded = false;
        for (const std::string& name : plat::EnumResourceNames()) embedded = embedded || name == info.name;
        if (!embedded) return refuse(true, kExitUsage, "no such file, and no embedded image of that name");
    }
    info.source = file ? "file" : "embedded";
    surface.BeginStep();
    if (!probe.Load(surface, file ? o.file : info.name, file, &info.size))
        return refuse(true, kExitRefused,
                      surface.LastBoxText().empty() ? "The image could not be loaded." : surface.LastBoxText());
    if (file) {
        // The date the window shows for a user's image: the file's last write.
        plat::FileHandle h = plat::CreateFile(o.file, plat::kAccessRead, plat::FileShare::Read,
                                              plat::FileDisposition::OpenExisting);
        uint64_t written = 0;
        plat::LocalTime local{};
        if (h != plat::kInvalidFile) {
            if (plat::GetFileTime(h, nullptr, nullptr, &written) && plat::FileTimeToLocalTime(written, &local))
                info.fileDate = rules::FormatDate(local);
            plat::CloseHandle(h);
        }
    }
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
    user.notices = false;
    Discovery discovery;
    std::vector<EntryView> entries;
    const int run = RunWindow(o, console, user, ProgramFactories(), [&](Session& session) {
        discovery = session.Open();
        entries = session.Survey(discovery);
    });
    if (run != kExitSuccess) return run;
    const bool midi = system.midiPath || o.simulate;
    const int code = discovery.Found() ? kExitSuccess : kExitNoUnit;
    if (o.json) {
        Json j = Header("list", system, o);
        j["notes"] = discovery.notes;
        if (!midi) j["notes"].push_back(NoMidiLine(system));
        j["error"] = discovery.Found() ? Json(nullptr) : Json(discovery.failure);
        j["entries"] = Json::array();
        for (const EntryView& e : entries) j["entries"].push_back(EntryJson(e));
        j["exit_code"] = code;
        console.out(Line(j));
    } else {
        if (!midi) console.out(NoMidiLine(system) + "\n");
        for (const std::string& note : discovery.notes) console.out(Indented(note, "  ") + "\n");
        for (const EntryView& e : entries) console.out(EntryText(e));
    }
    if (!discovery.Found()) console.err("orvexctl: " + discovery.failure + "\n");
    return code;
}

// ---- update ----------------------------------------------------------------------------

int UpdateOne(const Options& o, Console& console, const System& system) {
    const int target = o.unit.value_or(0);
    ProgressBoard board(console);
    TerminalUser user(console, o, board);
    user.serialEntry = target;
    Discovery discovery;
    std::vector<UpdateResult> results;
    int count = 0;
    const int run = RunWindow(o, console, user, ProgramFactories(), [&](Session& session) {
        // What the window says of entry 0 as it opens is not the asked entry's business.
        user.notices = target == 0;
        discovery = session.Open();
        user.notices = true;
        count = session.EntryCount();
        if (!discovery.Found() || target >= count) return;
        const EntryView entry = target == 0 ? discovery.entries.at(0) : session.Refresh(target);
        user.row = board.AddRow(EntryTag(target) + entry.text);
        results.push_back(session.Update(entry));
        board.Finish(user.row, Short(results.back()));
    });
    if (run != kExitSuccess) return run;

    std::string error;
    int code = kExitSuccess;
    if (!discovery.Found()) {
        error = discovery.failure;
        code = kExitNoUnit;
    } else if (target >= count) {
        error = "there is no entry " + std::to_string(target) + ": the list has " + std::to_string(count) +
                (count == 1 ? " entry" : " entries");
        code = kExitUsage;
    } else if (results.empty() || results[0].outcome != UpdateResult::kUpdated) {
        code = kExitRefused;
    }
    PrintUpdate(console, system, o, discovery.notes, error, results, code);
    return code;
}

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
    return o.all ? RunRack(o, console, system) : UpdateOne(o, console, system);
}

}  // namespace

// ---- what list and update print ------------------------------------------------------------

const char* const kNoMidiPath = "This system offers no MIDI path: only the network is searched.";

std::string NoMidiLine(const System& system) { return system.noMidi.empty() ? kNoMidiPath : system.noMidi; }

std::string Line(const Json& json) { return json.dump(2) + "\n"; }

Json Header(const char* command, const System& system, const Options& o) {
    Json j{{"command", command}};
    // The machine's MIDI ports, or the emulated studio's.
    j["midi_path"] = system.midiPath || o.simulate;
    return j;
}

void PrintUpdate(Console& console, const System& system, const Options& o, const std::vector<std::string>& notes,
                 const std::string& error, const std::vector<UpdateResult>& results, int code) {
    if (o.json) {
        Json j = Header("update", system, o);
        j["notes"] = notes;
        if (!system.midiPath && !o.simulate) j["notes"].push_back(NoMidiLine(system));
        j["error"] = error.empty() ? Json(nullptr) : Json(error);
        j["results"] = Json::array();
        for (const UpdateResult& r : results) j["results"].push_back(ResultJson(r));
        j["exit_code"] = code;
        console.out(Line(j));
    } else {
        for (const UpdateResult& r : results) console.out(ResultText(r) + "\n");
    }
    if (!error.empty()) console.err("orvexctl: " + error + "\n");
}

std::string Short(const UpdateResult& r) {
    switch (r.outcome) {
        case UpdateResult::kUpdated: return "updated";
        case UpdateResult::kRefused: return "refused";
        case UpdateResult::kCancelled: return "cancelled";
        case UpdateResult::kFailed: break;
    }
    return "FAILED";
}

// ---- the console's answers ---------------------------------------------------------------

bool AskYes(Console& console, const std::string& question) {
    if (!console.readLine) return false;
    console.err(question + " [y/N] ");
    std::string answer;
    if (!console.readLine(&answer)) return false;
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes" || answer == "YES";
}

bool TerminalUser::Confirm(const std::string& text, const std::string& caption) {
    if (m_Options.yes) {
        m_Board.Print(text + ": yes (--yes)");
        return true;
    }
    (void)caption;
    return AskYes(m_Console, text + "?");
}

std::optional<std::string> TerminalUser::SerialNumber(int index, const std::string& entry, int attempt,
                                                      const std::string& problem) {
    if (index != serialEntry) return std::nullopt;
    if (!m_Options.serial.empty()) {
        if (attempt > 0) return std::nullopt;
        m_Board.Print("Serial number for " + entry + ": " + m_Options.serial + " (--serial)");
        return m_Options.serial;
    }
    if (!m_Console.readLine) return std::nullopt;
    if (!problem.empty()) m_Console.err(problem + "\n");
    m_Console.err("The serial number of " + entry +
                  " is blank. Type the serial number printed on its back (DDYYWWNNNN; empty to stop): ");
    std::string typed;
    if (!m_Console.readLine(&typed) || typed.empty()) return std::nullopt;
    return typed;
}

void TerminalUser::Notice(const Box& box) {
    if (notices) m_Board.Print(box.caption + ": " + Indented(box.text, "  "));
}

void TerminalUser::Progress(const ProgressReport& report) { m_Board.Report(row, report); }

// ---- the updater's process ---------------------------------------------------------------

int RunWindow(const Options& o, Console& console, IConsoleUser& user, UnitControlFactories factories,
              const std::function<void(Session&)>& body) {
    std::vector<std::string> args;
    if (o.simulate) args.push_back(o.scenario.empty() ? std::string(kSimulateFlag) : std::string(kSimulateFlag) + "=" + o.scenario);
    if (!o.image.empty()) args.push_back(WindowPath(o.image));
    orvex::LogSetFile(o.log);

    CConsoleSurface* active = nullptr;
    plat::SetMessageBoxAnswerer([&](const std::string& text, const std::string& caption, unsigned type) {
        if (active) return active->RecordUnowned(text, caption, type);
        console.err((caption.empty() ? std::string() : caption + ": ") + text + "\n");
        return IsQuestion(type) ? int(plat::id::Cancel) : plat::DefaultAnswer(type);
    });
    bool ran = false;
    std::string scenarioError;
    RunUpdater(args, std::move(factories),
               [&](COrvexUpdateDlg& dlg) {
                   CConsoleSurface surface(user);
                   active = &surface;
                   // Nobody watches the window: an image that was named and cannot be used
                   // ends it rather than giving way to an embedded image.
                   dlg.SetUnattended(true);
                   {
                       Session session(dlg, surface);
                       body(session);
                   }
                   active = nullptr;
                   ran = true;
                   return 0;
               },
               &scenarioError);
    plat::SetMessageBoxAnswerer(nullptr);
    if (!scenarioError.empty()) {
        // A script reading JSON gets its answer too, with the scenario's name, line and key.
        if (o.json) {
            const char* command = o.command == Options::Command::kList ? "list" : "update";
            console.out(Line(Json{{"command", command},
                                  {"error", "The simulated studio cannot be set up: " + scenarioError},
                                  {"exit_code", kExitUsage}}));
        }
        console.err("orvexctl: the simulated studio cannot be set up:\n" + scenarioError + "\n");
        return kExitUsage;
    }
    return ran ? kExitSuccess : kExitRefused;
}

int RunOrvexctl(const std::vector<std::string>& args, Console& console, const System& system) {
    Options o;
    std::string error;
    if (!ParseOptions(args, &o, &error)) {
        if (std::find(args.begin(), args.end(), "--json") != args.end()) {
            const bool known = !args.empty() && (args[0] == "list" || args[0] == "info" || args[0] == "update");
            console.out(Line(Json{{"command", known ? Json(args[0]) : Json(nullptr)},
                                  {"error", error},
                                  {"exit_code", kExitUsage}}));
        }
        console.err("orvexctl: " + error + "\n\n" + kUsage);
        return kExitUsage;
    }
    switch (o.command) {
        case Options::Command::kHelp: console.out(kUsage); return kExitSuccess;
        case Options::Command::kInfo: return Info(o, console);
        case Options::Command::kList: return List(o, console, system);
        case Options::Command::kUpdate: return Update(o, console, system);
    }
    return kExitSuccess;
}

}  // namespace cli
