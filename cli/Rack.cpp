// update --all: discovery and a refresh of every entry (a survey that writes
// nothing), then the updates side by side, one worker process per link. A
// worker is this program again (update --worker PLAN): it opens only its own
// link, finds each of its targets by identity (the link, device ID, serial
// number, board and firmware the survey saw), updates them one after the
// other (a unit, then its XSlot card) and reports as JSON lines keyed by the
// survey's entry. One worker's failure, hang or crash ends no other's update.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "cli/Orvexctl.h"
#include "cli/Records.h"
#include "common/Log.h"
#include "platform/Platform.h"
#include "protocol/UnitCodes.h"
#include "transport/OrvexMIDI.h"
#include "unitcontrol/OrvexRemote.h"
#include "updater/FirmwareRules.h"
#include "updater/ProgramMain.h"
#include "usbcard/XCUSB.h"

namespace cli {

namespace {

// A worker that says nothing for this long is taken for hung and ended. The
// longest quiet stretch of a sound update is a DO-ZAZ download's stall bound.
constexpr uint32_t kDefaultStallSeconds = 180;
constexpr uint32_t kPollMs = 20;
constexpr uint64_t kWorkerProgressMicros = 200'000;

uint32_t StallMillis() {
    if (const char* text = std::getenv("ORVEXCTL_STALL_SECONDS")) {
        const long seconds = std::strtol(text, nullptr, 10);
        if (seconds > 0) return static_cast<uint32_t>(seconds) * 1000;
    }
    return kDefaultStallSeconds * 1000;
}

// ---- links ---------------------------------------------------------------------------------

struct Link {
    enum Kind { kMidi, kNetwork, kAdapter } kind = kMidi;
    // MIDI: the port-name filter that admits this unit's two ports and no
    // other; empty when no text does (its units then go after the others).
    std::string filter;
    uint16_t connection = 0;  // MIDI: also the DO-ZAZ card's USB device
};

const char* KindName(Link::Kind kind) {
    return kind == Link::kMidi ? "midi" : kind == Link::kNetwork ? "network" : "adapter";
}

std::string LongestCommonText(const std::string& a, const std::string& b) {
    size_t bestLength = 0, bestEnd = 0;
    std::vector<size_t> previous(b.size() + 1, 0), current(b.size() + 1, 0);
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            current[j] = a[i - 1] == b[j - 1] ? previous[j - 1] + 1 : 0;
            if (current[j] > bestLength) {
                bestLength = current[j];
                bestEnd = i;
            }
        }
        std::swap(previous, current);
    }
    return a.substr(bestEnd - bestLength, bestLength);
}

// The MIDI transport opens every port whose name holds its filter, outputs
// and inputs alike: the filter of a unit's link is the longest text its
// output's name shares with an input's, when no other port's name holds it.
std::string IsolatingFilter(const std::string& outName) {
    const winmm::WinMMApi& api = orvex::COrvexMIDI::GetWinMMApi();
    std::vector<std::string> outs, ins;
    const uint32_t outCount = api.midiOutGetNumDevs(), inCount = api.midiInGetNumDevs();
    for (uint32_t d = 0; d < outCount && d < uint32_t(orvex::COrvexMIDI::kMaxDevices); ++d) {
        winmm::MIDIOUTCAPSA caps{};
        if (api.midiOutGetDevCapsA(d, &caps, sizeof caps) == winmm::MMSYSERR_NOERROR)
            outs.emplace_back(caps.szPname, strnlen(caps.szPname, sizeof caps.szPname));
    }
    for (uint32_t d = 0; d < inCount && d < uint32_t(orvex::COrvexMIDI::kMaxDevices); ++d) {
        winmm::MIDIINCAPSA caps{};
        if (api.midiInGetDevCapsA(d, &caps, sizeof caps) == winmm::MMSYSERR_NOERROR)
            ins.emplace_back(caps.szPname, strnlen(caps.szPname, sizeof caps.szPname));
    }
    std::string best;
    for (const std::string& in : ins) {
        std::string common = LongestCommonText(outName, in);
        if (common.size() > best.size()) best = common;
    }
    if (best.empty()) return "";
    auto holders = [&](const std::vector<std::string>& names) {
        int n = 0;
        for (const std::string& name : names) n += name.find(best) != std::string::npos;
        return n;
    };
    return holders(outs) == 1 && holders(ins) == 1 ? best : "";
}

Link LinkOf(const engine::Target& e) {
    Link link;
    link.connection = e.id.connection;
    if (e.id.connectionType == orvex::kConnectionAdapter) {
        link.kind = Link::kAdapter;
    } else if (e.id.connectionType == orvex::kConnectionNetwork) {
        link.kind = Link::kNetwork;
    } else {
        link.kind = Link::kMidi;
        // "... connected via <output port>", for the unit and its card alike.
        const std::string via = " connected via ";
        const size_t at = e.text.rfind(via);
        if (at != std::string::npos) link.filter = IsolatingFilter(e.text.substr(at + via.size()));
    }
    return link;
}

// ---- the rack ------------------------------------------------------------------------------

struct RackEntry {
    engine::Target view;
    Link link;
    std::string serial;  // typed for a unit whose serial number is blank
    bool planned = false;
    bool reported = false;
    Json result;
    size_t row = 0;
};

struct Worker {
    std::string key;
    std::vector<size_t> entries;  // indices into the rack, in list order
    Link link;
    bool later = false;  // waits for the others: its link is not its own
    plat::ProcessHandle process = nullptr;
    plat::FileHandle output = plat::kInvalidFile;
    std::string pending;
    std::string temp;  // its own temporary folder: it holds the images it expands, and its log
    std::string log;
    bool started = false, opened = false, done = false;
    uint64_t lastHeard = 0;
    int current = -1;  // the rack entry it works on
    std::string failure;  // why its discovery found nothing
    ProgressReport progress;
};

Phase PhaseFromName(const std::string& name) {
    for (Phase p : {Phase::kSerial, Phase::kErase, Phase::kWrite, Phase::kVerify, Phase::kDownload})
        if (name == PhaseName(p)) return p;
    return Phase::kNone;
}

class Rack {
public:
    Rack(const Options& o, Console& console, const System& system)
        : m_Options(o), m_Console(console), m_System(system), m_Board(console) {}
    int Run();

private:
    bool Survey();
    void AskSerials();
    void PlanWorkers();
    bool Start(Worker& w, size_t number);
    void Read(Worker& w);
    void Handle(Worker& w, const std::string& line);
    void Finish(Worker& w, const std::string& why);
    RackEntry* EntryOf(Worker& w, const Json& event);
    void MergeLogs();
    int Report();

    const Options& m_Options;
    Console& m_Console;
    const System& m_System;
    ProgressBoard m_Board;
    std::vector<std::string> m_Notes;
    std::string m_Failure;
    std::vector<RackEntry> m_Entries;
    std::vector<Worker> m_Workers;
    int m_nSurveyCode = kExitSuccess;
};

bool Rack::Survey() {
    // The survey: nothing is confirmed and no serial number typed.
    std::vector<engine::Notice> notices;
    bool found = false;
    Records records(m_Options, m_Console);
    m_nSurveyCode = RunCommand(m_Options, m_Console, ProgramFactories(), [&](engine::COrvexUpdateEngine& engine) {
        SilentUser user;
        Session session(engine, user);
        std::vector<engine::Target> targets = session.Open(&notices);
        found = !targets.empty();
        for (engine::Target& t : targets) {
            session.Inspect(t);
            records.Seen(t);
            RackEntry entry;
            entry.view = t;
            // While the engine is open its drivers are the ones the workers will use.
            entry.link = LinkOf(t);
            m_Entries.push_back(entry);
        }
    });
    if (!found && !notices.empty()) {
        m_Failure = notices.back().text;
        notices.pop_back();
    } else if (!found) {
        m_Failure = "Unable to locate an Orvex!";
    }
    for (const engine::Notice& n : notices) m_Notes.push_back(n.text);
    return m_nSurveyCode == kExitSuccess && found;
}

void Rack::AskSerials() {
    for (RackEntry& e : m_Entries) {
        const bool blank = !e.view.updatable && e.view.refusal == engine::RefusalKind::kSerialNumber;
        e.planned = e.view.updatable || blank;
        // The command line's policy (up to date, older, another device's image) is
        // decided here; a blank serial number is typed first, the policy then is the worker's.
        Result r;
        if (e.view.updatable && !PolicyAllows(m_Options, e.view, &r)) {
            e.planned = false;
            e.result = ResultJson(r);
            e.reported = true;
        }
    }
    std::vector<RackEntry*> blank;
    for (RackEntry& e : m_Entries)
        if (e.planned && !e.view.updatable) blank.push_back(&e);
    if (blank.size() == 1 && !m_Options.serial.empty()) {
        blank[0]->serial = m_Options.serial;
    } else if (m_Console.readLine) {
        for (RackEntry* e : blank) {
            for (;;) {
                m_Console.err("The serial number of [" + std::to_string(e->view.index) + "] " + e->view.text +
                              " is blank. Type the serial number printed on its back (DDYYWWNNNN; empty to leave "
                              "it): ");
                std::string typed;
                if (!m_Console.readLine(&typed) || typed.empty()) break;
                uint32_t serial = 0;
                // The dialog's own rule; the worker takes it again.
                if (rules::ParseSerialNumberText(typed.substr(0, 10), &serial) == rules::SerialEntry::kAccepted) {
                    e->serial = typed;
                    break;
                }
                m_Console.err("Invalid Serial Number!\n");
            }
        }
    }
    for (RackEntry& e : m_Entries) e.planned = e.planned && (e.view.updatable || !e.serial.empty());
}

void Rack::PlanWorkers() {
    std::map<std::string, size_t> byKey;
    for (size_t i = 0; i < m_Entries.size(); ++i) {
        RackEntry& e = m_Entries[i];
        if (!e.planned) continue;
        std::string key = KindName(e.link.kind);
        if (e.link.kind == Link::kMidi) key += e.link.filter.empty() ? "*" : ":" + e.link.filter;
        auto it = byKey.find(key);
        if (it == byKey.end()) {
            Worker w;
            w.key = key;
            w.link = e.link;
            w.later = e.link.kind == Link::kMidi && e.link.filter.empty();
            it = byKey.emplace(key, m_Workers.size()).first;
            m_Workers.push_back(w);
        }
        m_Workers[it->second].entries.push_back(i);
        e.row = m_Board.AddRow(EntryTag(e.view.index) + e.view.text);
    }
}

bool Rack::Start(Worker& w, size_t number) {
    Json plan{{"link", KindName(w.link.kind)}, {"filter", w.link.filter}, {"usb_index", w.link.connection}};
    plan["entries"] = Json::array();
    for (size_t i : w.entries)
        plan["entries"].push_back(Json{{"key", i},
                                       {"text", m_Entries[i].view.text},
                                       {"identity", IdentityJson(m_Entries[i].view.id)},
                                       {"serial", m_Entries[i].serial}});
    // The window expands an embedded image into the temporary folder under its
    // own name and deletes it after loading: workers side by side must not share one.
    w.temp = plat::GetTempPath() + "orvexctl-" + std::to_string(plat::ClockMicros()) + "-" + std::to_string(number);
    std::error_code error;
    std::filesystem::create_directories(w.temp, error);
    w.log = w.temp + plat::PathSeparator() + "OrvexUpdate.log";
    plan["temp"] = w.temp + plat::PathSeparator();
    std::vector<std::string> args{"update", "--worker", plan.dump(), "--yes", "--log", w.log};
    if (m_Options.simulate) args.push_back(m_Options.scenario.empty() ? "--simulate" : "--simulate=" + m_Options.scenario);
    if (!m_Options.image.empty()) args.insert(args.end(), {"--image", m_Options.image});
    if (m_Options.allowOlder) args.push_back("--allow-older");
    if (m_Options.allowReinstall) args.push_back("--allow-reinstall");
    w.started = true;
    w.lastHeard = plat::ClockMicros();
    if (!plat::CreateProcess(m_System.program, args, &w.process, &w.output)) {
        Finish(w, "its worker could not be started");
        return false;
    }
    OrvexLog("orvexctl: worker %u (process %u) updates %s", unsigned(number), plat::GetProcessId(w.process),
             w.key.c_str());
    return true;
}

RackEntry* Rack::EntryOf(Worker& w, const Json& event) {
    // A worker speaks only of the entries it was given, by their key.
    const auto it = event.find("key");
    if (it == event.end() || !it->is_number_unsigned()) return nullptr;
    const size_t key = it->get<size_t>();
    for (size_t i : w.entries)
        if (i == key && !m_Entries[i].reported) return &m_Entries[i];
    return nullptr;
}

void Rack::Handle(Worker& w, const std::string& line) {
    const Json event = Json::parse(line, nullptr, false);
    if (event.is_discarded() || !event.is_object()) return;
    const std::string kind = event.value("event", "");
    if (kind == "opened") {
        w.opened = true;
        if (!event.value("found", false)) w.failure = event.value("failure", "");
    } else if (kind == "progress") {
        RackEntry* e = EntryOf(w, event);
        if (!e) return;
        w.current = static_cast<int>(e - m_Entries.data());
        ProgressReport report;
        report.phase = PhaseFromName(event.value("phase", ""));
        report.low = event.value("low", 0);
        report.high = event.value("high", 0);
        report.pos = event.value("pos", 0);
        w.progress = report;
        m_Board.Report(e->row, report);
    } else if (kind == "confirmed") {
        m_Board.Print(event.value("text", "") + ": yes" + (m_Options.yes ? " (--yes)" : ""));
    } else if (kind == "box") {
        const RackEntry* e = EntryOf(w, event);
        m_Board.Print((e ? EntryTag(e->view.index) + e->view.text + ": " : std::string()) +
                      event.value("caption", "") + ": " + Indented(event.value("text", ""), "  "));
    } else if (kind == "result") {
        RackEntry* e = EntryOf(w, event);
        if (!e || !event.contains("result")) return;
        e->result = event["result"];
        e->result["entry"] = e->view.index;
        e->reported = true;
        m_Board.Finish(e->row, Short(e->result.value("outcome", "failed")));
    }
}

void Rack::Read(Worker& w) {
    for (;;) {
        uint32_t available = 0;
        const bool alive = plat::PeekNamedPipe(w.output, &available);
        if (available > 0) {
            char buffer[4096];
            uint32_t got = 0;
            if (!plat::ReadFile(w.output, buffer, available < sizeof buffer ? available : sizeof buffer, &got) ||
                got == 0)
                break;
            w.pending.append(buffer, got);
            w.lastHeard = plat::ClockMicros();
            size_t end;
            while ((end = w.pending.find('\n')) != std::string::npos) {
                const std::string line = w.pending.substr(0, end);
                w.pending.erase(0, end + 1);
                Handle(w, line);
            }
            continue;
        }
        if (!alive) {
            // Everything it wrote has been read: its end.
            plat::WaitForSingleObject(w.process, 10000);
            uint32_t code = 0;
            plat::GetExitCodeProcess(w.process, &code);
            Finish(w, code == 0 || code == 1 ? "" : "its worker ended with exit code " + std::to_string(code));
            return;
        }
        if (plat::ClockMicros() - w.lastHeard > uint64_t{StallMillis()} * 1000) {
            plat::TerminateProcess(w.process, 1);
            plat::WaitForSingleObject(w.process, 10000);
            Finish(w, "its worker said nothing for " + std::to_string(StallMillis() / 1000) +
                          " s and was ended");
        }
        return;
    }
}

void Rack::Finish(Worker& w, const std::string& why) {
    w.done = true;
    w.opened = true;
    if (w.output != plat::kInvalidFile) plat::CloseHandle(w.output);
    w.output = plat::kInvalidFile;
    if (w.process) plat::CloseHandle(w.process);
    w.process = nullptr;
    for (size_t i : w.entries) {
        RackEntry& e = m_Entries[i];
        if (e.reported) continue;
        e.reported = true;
        std::string text = why.empty() ? "its worker ended before it reported this update" : why;
        const bool midWay = w.current == static_cast<int>(i) && w.progress.phase != Phase::kNone;
        if (midWay)
            text += " (last seen: " + std::string(PhaseName(w.progress.phase)) + " " + std::to_string(w.progress.pos) +
                    " of " + std::to_string(w.progress.high) + ")";
        else if (!w.failure.empty())
            text = w.failure;
        engine::UpdateReport report;
        report.outcome = engine::Outcome::kFailed;
        report.from = e.view.current;
        report.to = e.view.image.firmware;
        report.failure = text;
        report.writesStarted = midWay;
        report.boots = midWay ? engine::Boots::kUnknown : engine::Boots::kUnchanged;
        report.bootsText = midWay ? "unknown: its worker was cut off while it wrote" : "what it booted";
        e.result = ResultJson(ResultOf(e.view, report));
        m_Board.Finish(e.row, "FAILED");
    }
}

void Rack::MergeLogs() {
    // Each worker's run follows the survey's in the log, whole, in list order.
    orvex::LogClose();
    const std::string path = orvex::LogFilePath();
    std::FILE* log = std::fopen(path.c_str(), "ab");
    for (const Worker& w : m_Workers) {
        if (w.log.empty()) continue;
        if (std::FILE* part = std::fopen(w.log.c_str(), "rb")) {
            char buffer[8192];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, part)) > 0)
                if (log) std::fwrite(buffer, 1, n, log);
            std::fclose(part);
        }
        std::error_code error;
        std::filesystem::remove_all(w.temp, error);
    }
    if (log) std::fclose(log);
}

int Rack::Report() {
    int code = m_Failure.empty() ? kExitSuccess : kExitNoUnit;
    std::vector<Json> results;
    for (RackEntry& e : m_Entries) {
        if (!e.planned && !e.reported) {
            e.result = ResultJson(NothingWritten(e.view, "refused", e.view.refusalText, e.view.refusal, HintFor(e.view)));
            e.reported = true;
        }
        const std::string outcome = e.result.value("outcome", "failed");
        const bool fine = outcome == "updated" || outcome == "up-to-date" || outcome == "skipped";
        if (!fine && code == kExitSuccess) code = Interrupted() ? kExitInterrupted : kExitRefused;
        results.push_back(e.result);
    }
    PrintUpdate(m_Console, m_System, m_Options, m_Notes, m_Failure, results, code);
    return code;
}

int Rack::Run() {
    if (!Survey()) {
        if (m_nSurveyCode != kExitSuccess) return m_nSurveyCode;
        return Report();
    }
    AskSerials();
    PlanWorkers();
    std::string question = "About to update these entries side by side:";
    size_t planned = 0;
    for (const RackEntry& e : m_Entries) {
        if (!e.planned) continue;
        ++planned;
        question += "\n  [" + std::to_string(e.view.index) + "] " + e.view.text +
                    (e.view.updatable ? ": firmware " + VersionText(e.view.current) + " -> " +
                                            VersionText(e.view.image.firmware) + " (" + e.view.image.name + ")"
                                      : ": its serial number first");
    }
    if (planned && !m_Options.yes && !AskYes(m_Console, question + "\nGo on?")) {
        for (RackEntry& e : m_Entries)
            if (e.planned) {
                e.result = ResultJson(NothingWritten(e.view, "cancelled", "Not confirmed: nothing was written.", engine::RefusalKind::kNotConfirmed));
                e.reported = true;
            }
        return Report();
    }

    // The network's worker starts first and the others once it has found its
    // units: in simulation every worker sets up the whole studio, and the
    // emulated cards' ports are the first taker's. Workers whose link is not
    // their own (MIDI ports no name tells apart) go once the others are done.
    size_t number = 0;
    auto start = [&](bool later, bool network) {
        for (Worker& w : m_Workers)
            if (!w.started && !Interrupted() && w.later == later && (w.link.kind == Link::kNetwork) == network)
                Start(w, number++);
    };
    unsigned interrupts = 0;
    auto runUntil = [&](const std::function<bool()>& enough) {
        for (;;) {
            // The workers heard the interrupt too and stop at their safe points;
            // a second one is answered with what is still running.
            if (plat::InterruptCount() != interrupts) {
                interrupts = plat::InterruptCount();
                std::string said = interrupts == 1 ? std::string("orvexctl: ") + kInterruptedText : "orvexctl: still running:";
                if (interrupts > 1)
                    for (const Worker& w : m_Workers)
                        if (w.started && !w.done)
                            for (size_t i : w.entries)
                                if (!m_Entries[i].reported)
                                    said += "\n  " + EntryTag(m_Entries[i].view.index) + m_Entries[i].view.text +
                                            (w.current == int(i) && w.progress.phase != Phase::kNone
                                                 ? " (" + std::string(PhaseName(w.progress.phase)) + " " +
                                                       std::to_string(w.progress.pos) + " of " +
                                                       std::to_string(w.progress.high) + ")"
                                                 : "");
                m_Board.Print(said);
                OrvexLog("%s", said.c_str());
            }
            bool running = false;
            for (Worker& w : m_Workers) {
                if (!w.started || w.done) continue;
                Read(w);
                running = running || !w.done;
            }
            if (!running || enough()) return;
            plat::Sleep(kPollMs);
        }
    };
    start(false, true);
    runUntil([&] {
        for (const Worker& w : m_Workers)
            if (w.started && !w.opened) return false;
        return true;
    });
    start(false, false);
    runUntil([] { return false; });
    start(true, false);
    runUntil([] { return false; });
    // Entries whose worker never started, because of an interrupt.
    for (Worker& w : m_Workers)
        if (!w.started)
            for (size_t i : w.entries) {
                m_Entries[i].result = ResultJson(NothingWritten(m_Entries[i].view, "cancelled", kInterruptedText));
                m_Entries[i].reported = true;
            }
    MergeLogs();
    return Report();
}

// ---- a worker --------------------------------------------------------------------------------

struct PlanEntry {
    size_t key;
    std::string text;
    engine::Identity id;
    std::string serial;
};

// The worker's answers: the parent asked already; the serial numbers come in the
// plan, each for the target of its identity.
class WorkerUser : public IConsoleUser {
public:
    explicit WorkerUser(Console& console) : m_Console(console) {}
    const PlanEntry* current = nullptr;  // the entry being worked on

    bool Confirm(const engine::Target&, const std::string& text) override {
        Emit(Json{{"event", "confirmed"}, {"text", text}});
        return true;
    }
    std::optional<std::string> SerialNumber(const engine::Target& target, int attempt) override {
        if (attempt > 0 || !current || current->serial.empty() || !SameUnit(current->id, target.id))
            return std::nullopt;
        return current->serial;
    }
    void Notice(const engine::Notice& n) override {
        Emit(Json{{"event", "box"}, {"caption", n.caption}, {"text", n.text}});
    }
    void Progress(const ProgressReport& r) override {
        const uint64_t now = plat::ClockMicros();
        if (r.phase == m_Last.phase && r.high == m_Last.high && now - m_qwLastEmit < kWorkerProgressMicros) return;
        m_Last = r;
        m_qwLastEmit = now;
        Emit(Json{{"event", "progress"}, {"phase", PhaseName(r.phase)}, {"low", r.low}, {"high", r.high},
                  {"pos", r.pos}});
    }
    void Emit(Json event) {
        if (current) event["key"] = current->key;
        m_Console.out(event.dump() + "\n");
    }

private:
    Console& m_Console;
    ProgressReport m_Last;
    uint64_t m_qwLastEmit = 0;
};

// The program's own paths, narrowed to the worker's link: nothing else is opened or probed.
UnitControlFactories WorkerFactories(Link::Kind kind, const std::string& filter, uint16_t usbIndex) {
    UnitControlFactories f = ProgramFactories();
    if (kind == Link::kAdapter) {
        f.remote = nullptr;
        return f;
    }
    f.adapter = nullptr;
    const bool midi = kind == Link::kMidi;
    f.remote = [midi, filter, usbIndex]() -> std::unique_ptr<COrvexMixerInterface> {
        orvex::COrvexRemote::Transports t = orvex::DefaultRemoteTransports();
        // Alone on its ports the unit is connection 0; its card keeps the USB device it had among all.
        if (midi && !filter.empty())
            t.usbCard = [usbIndex](uint16_t) -> std::unique_ptr<orvex::IUsbCardAccess> {
                auto card = std::make_unique<orvex::CXCUSB>();
                if (!card->Open(usbIndex)) return nullptr;
                return card;
            };
        auto remote = std::make_unique<orvex::COrvexRemote>(std::move(t));
        remote->SetTransportMask(midi ? orvex::COrvexRemote::kTransportMidi : orvex::COrvexRemote::kTransportNetwork);
        if (!filter.empty()) remote->SetPortName(filter.c_str());
        return remote;
    };
    return f;
}

}  // namespace

int RunRack(const Options& options, Console& console, const System& system) {
    Rack rack(options, console, system);
    return rack.Run();
}

int RunWorker(const Options& o, Console& console) {
    const Json plan = Json::parse(o.worker, nullptr, false);
    if (plan.is_discarded() || !plan.is_object() || !plan.contains("entries")) {
        console.err("orvexctl: a worker's plan that cannot be read\n");
        return kExitUsage;
    }
    const std::string link = plan.value("link", "midi");
    const Link::Kind kind = link == "network" ? Link::kNetwork : link == "adapter" ? Link::kAdapter : Link::kMidi;
    if (const std::string temp = plan.value("temp", ""); !temp.empty())
        for (const char* name : {"TMP", "TEMP", "TMPDIR"}) plat::SetEnvironmentVariable(name, temp);
    std::vector<PlanEntry> entries;
    for (const Json& e : plan["entries"])
        entries.push_back({e.value("key", size_t{0}), e.value("text", ""), IdentityFromJson(e.value("identity", Json())),
                           e.value("serial", "")});
    WorkerUser user(console);
    Records records(o, console);
    bool all = true;
    const int run = RunCommand(o, console,
                               WorkerFactories(kind, plan.value("filter", ""), plan.value("usb_index", uint16_t{0})),
                               [&](engine::COrvexUpdateEngine& engine) {
        Session session(engine, user);
        std::vector<engine::Notice> notices;
        std::vector<engine::Target> targets = session.Open(&notices);
        user.Emit(Json{{"event", "opened"}, {"found", !targets.empty()},
                       {"failure", targets.empty() && !notices.empty() ? notices.back().text : ""}});
        if (targets.empty()) {
            all = false;
            return;
        }
        std::vector<bool> used(targets.size(), false);
        for (const PlanEntry& p : entries) {
            user.current = &p;
            engine::Target planned;
            planned.text = p.text;
            planned.id = p.id;
            if (Interrupted()) {
                all = false;
                user.Emit(Json{{"event", "result"}, {"result", ResultJson(NothingWritten(planned, "cancelled", kInterruptedText))}});
                continue;
            }
            // The target is the one of the surveyed identity, whatever its number or text here.
            engine::Target* target = nullptr;
            for (size_t i = 0; i < targets.size() && !target; ++i)
                if (!used[i] && SameUnit(p.id, targets[i].id)) target = &targets[i];
            Result r;
            if (!target) {
                std::string seen;
                for (const engine::Target& t : targets)
                    if (t.id.link == p.id.link && t.id.card == p.id.card) seen = p.id.Differences(t.id);
                r = NothingWritten(planned, "refused",
                                   seen.empty() ? "its worker did not find this unit on its link: nothing was written"
                                                : "the unit on its link is not the one surveyed (" + seen +
                                                      "): nothing was written",
                                   engine::RefusalKind::kIdentityChanged);
            } else {
                used[size_t(target - targets.data())] = true;
                session.Inspect(*target);
                if (!target->updatable) {
                    r = NothingWritten(*target, "refused", target->refusalText, target->refusal, HintFor(*target));
                } else if (PolicyAllows(o, *target, &r)) {
                    const engine::UpdateReport report = session.Update(*target);
                    records.Ran(*target, report, session);
                    r = ResultOf(*target, report);
                }
            }
            all = all && r.Succeeded();
            user.Emit(Json{{"event", "result"}, {"result", ResultJson(r)}});
        }
        user.current = nullptr;
    }, &records);
    if (run != kExitSuccess) return run;
    return all ? kExitSuccess : kExitRefused;
}

}  // namespace cli
