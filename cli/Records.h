#pragma once
// What orvexctl remembers of its updates (the history of updates, History.h):
// a record for every update it ran, and the records of a unit settled when
// the unit is seen again. A record that cannot be written is a warning, never
// a failed update.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/History.h"
#include "cli/Options.h"
#include "cli/Progress.h"
#include "cli/Session.h"

namespace cli {

HistoryTarget HistoryTargetOf(const engine::Identity& id);

class Records {
public:
    Records(const Options& options, Console& console);
    // A unit read now: its records that wait for a power cycle are settled by
    // what it runs. Simulation mode settles by the studio's verdict instead.
    void Seen(const engine::Target& target);
    // An update the engine ran (whatever its outcome), recorded as it ended.
    void Ran(const engine::Target& target, const engine::UpdateReport& report, const Session& session);
    // Simulation mode, after the studio's power cycle: what this process wrote is settled by what boots.
    void AfterPowerCycle(const std::function<int(const engine::Identity& id)>& booted);
    // The unit's last record, when it waits for a power cycle or failed.
    std::optional<HistoryRecord> Pending(const engine::Target& target);

private:
    void Warn(const std::string& what, const std::string& why);

    Console& m_Console;
    bool m_bSimulated;
    CHistory m_History;
    struct Written {
        HistoryTarget target;
        engine::Identity id;
        int version;
    };
    std::vector<Written> m_Written;
    std::optional<HistoryFile> m_File;
};

// `orvexctl history`: the records, newest first.
int HistoryCommand(const Options& options, Console& console);
Json PendingJson(const std::optional<HistoryRecord>& record);

}  // namespace cli
