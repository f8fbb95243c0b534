/*
 * Keeps the history of updates for the command line. Seen settles what an inspected unit now runs,
 * and Ran appends one record per update run. Ran also keeps each updated unit so AfterPowerCycle
 * can later settle it by the version it boots. Pending reads the history file once and caches it;
 * each settle or append drops that cache so the next read sees the change. HistoryCommand prints
 * the whole history as text or JSON.
 */
#include "cli/Records.h"

#include "cli/Orvexctl.h"
#include "common/Log.h"
#include "updater/FirmwareRules.h"

namespace cli {

// The unit's device ID and serial number are filled only for a card, so a unit's own record leaves
// them at their defaults.
HistoryTarget HistoryTargetOf(const engine::Identity& id) {
    HistoryTarget t;
    t.path = PathName(id.connectionType);
    t.link = id.link;
    t.deviceId = id.deviceID;
    t.model = DeviceName(id.deviceID, id.card);
    t.serialNumber = rules::SerialNumberText(id.serial);
    t.pcb = id.pcb;
    t.card = id.card;
    if (id.card) {
        t.unitDeviceId = id.unitDeviceID;
        t.unitSerialNumber = rules::SerialNumberText(id.unitSerial);
    }
    return t;
}

Records::Records(const Options& o, Console& console)
    : m_Console(console), m_bSimulated(o.simulate), m_History(CHistory::DefaultPath(o.simulate)) {}

void Records::Warn(const std::string& what, const std::string& why) {
    const std::string text = "the history of updates (" + m_History.Path() + ") " + what + ": " + why;
    OrvexLog("orvexctl: %s", text.c_str());
    m_Console.err("orvexctl: warning: " + text + "\n");
}

void Records::Seen(const engine::Target& target) {
    // A simulated studio starts anew in every process: what it shows says nothing of a power cycle.
    if (m_bSimulated || m_History.Path().empty() || !target.inspected) return;
    std::string error;
    // A card has no bank of its own, so -1 is passed and only the unit's running bank counts.
    const int bank = target.id.card ? -1 : target.id.runningBank;
    if (m_History.Settle(HistoryTargetOf(target.id), target.current.revision, bank, false, &error) < 0)
        Warn("cannot be settled", error);
    // Settling may change the file, so the cached copy is dropped and Pending reads it again.
    m_File.reset();
}

void Records::Ran(const engine::Target& target, const engine::UpdateReport& report, const Session& session) {
    if (m_History.Path().empty()) return Warn("has no place", "no folder for program state is known");
    HistoryRecord r;
    r.simulated = m_bSimulated;
    r.target = HistoryTargetOf(target.id);
    r.oldVersion = VersionText(report.from);
    r.oldVersionNumber = report.from.revision;
    r.runningBank = target.id.card || !target.id.runningBank ? -1 : target.id.runningBank;
    r.image = rules::BaseName(report.image, false);
    r.newVersion = VersionText(report.to);
    r.newVersionNumber = report.to.major;
    r.imageSize = session.ImageSize();
    r.imageSha256 = session.ImageSha256();
    // Banks 1 and 2 alternate: a unit running bank 1 gets bank 2 written, and bank 2 gets bank 1.
    // The -1 of a card, or of a unit with bank 0, stays -1.
    r.bankWritten = r.runningBank < 0 ? -1 : 3 - r.runningBank;
    r.outcome = engine::OutcomeName(report.outcome);
    r.failure = report.failure;
    std::string error;
    if (!m_History.Append(r, &error)) return Warn("cannot be written", error);
    // Only a finished update waits on a power cycle to show which firmware boots.
    if (report.outcome == engine::Outcome::kUpdated)
        m_Written.push_back({r.target, target.id, r.newVersionNumber});
    m_File.reset();
}

// The booted callback gives the version number a unit now runs. Equal to the recorded one settles
// it as booting the new firmware, and anything else as the old. The list is cleared so no unit is
// settled twice.
void Records::AfterPowerCycle(const std::function<int(const engine::Identity&)>& booted) {
    for (const Written& w : m_Written) {
        const int now = booted(w.id);
        std::string error;
        if (m_History.SettleByVerdict(w.target, now == w.version ? PowerOnVerdict::BootsNew : PowerOnVerdict::BootsOld,
                                      &error) < 0)
            Warn("cannot be settled", error);
    }
    m_Written.clear();
}

std::optional<HistoryRecord> Records::Pending(const engine::Target& target) {
    if (m_History.Path().empty()) return std::nullopt;
    if (!m_File) {
        HistoryFile file;
        std::string error;
        if (!m_History.Read(&file, &error)) {
            Warn("cannot be read", error);
            return std::nullopt;
        }
        // Only the first unreadable line is named. For 3 problems the warning ends "(and 2 more)".
        if (!file.problems.empty())
            Warn("has lines that cannot be read", "line " + std::to_string(file.problems[0].line) + ": " +
                                                      file.problems[0].error +
                                                      (file.problems.size() > 1 ? " (and " +
                                                           std::to_string(file.problems.size() - 1) + " more)"
                                                                                : ""));
        m_File = std::move(file);
    }
    const HistoryTarget seen = HistoryTargetOf(target.id);
    // The walk runs newest first, and refused runs are passed over since they wrote nothing. The
    // unit's newest other record alone decides: it is returned while waiting or failed, otherwise
    // nothing is pending.
    for (auto it = m_File->records.rbegin(); it != m_File->records.rend(); ++it) {
        if (!SameUnit(it->target, seen) || it->outcome == "refused") continue;
        if (it->state == kStateWaiting || it->outcome == "failed") return *it;
        return std::nullopt;
    }
    return std::nullopt;
}

Json PendingJson(const std::optional<HistoryRecord>& record) {
    // No record becomes JSON null, not an empty object.
    if (!record) return nullptr;
    return Json{{"time", record->time},   {"state", record->state},         {"outcome", record->outcome},
                {"image", record->image}, {"new_version", record->newVersion}, {"failure", record->failure}};
}

int HistoryCommand(const Options& o, Console& console) {
    CHistory history(CHistory::DefaultPath(o.simulate));
    HistoryFile file;
    std::string error;
    // A missing state folder and an unreadable file both end with the refused exit code. Under
    // --json the error is also written as a line on standard output.
    if (history.Path().empty() || !history.Read(&file, &error)) {
        const std::string text = history.Path().empty() ? "no folder for program state is known" : error;
        if (o.json) console.out(Line(Json{{"command", "history"}, {"error", text}, {"exit_code", kExitRefused}}));
        console.err("orvexctl: the history of updates cannot be read: " + text + "\n");
        return kExitRefused;
    }
    if (o.json) {
        Json j{{"command", "history"}};
        j.update(HistoryJson(history.Path(), file, o.historyUnit));
        j["exit_code"] = kExitSuccess;
        console.out(Line(j));
    } else {
        console.out(HistoryText(file, o.historyUnit));
    }
    return kExitSuccess;
}

}  // namespace cli
