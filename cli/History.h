#pragma once
// The history of updates: what was written into which unit, and - once the
// unit has been seen again after its power cycle - whether it runs it.
//
// One JSON object per line in a file of the user's (HISTORY.md has the place
// and the fields). Every change happens under a lock on a file beside it, so a
// rack's workers and two runs at once never lose or tear each other's lines:
// an append writes its whole line in one write; settling writes the whole
// file anew beside it and renames it in. A line that cannot be read is
// reported with its number and skipped, and kept as it is when the file is
// rewritten: the history never stops an update and never throws anything away.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace cli {

using Json = nlohmann::ordered_json;

// The states a record goes through. A successful update waits for the power
// cycle, then settles into one of the two after it; any other outcome is its
// own state ("failed", "cancelled", "refused") for good.
inline constexpr const char* kStateWaiting = "waiting for a power cycle";
inline constexpr const char* kStateRunningNew = "running the new firmware";
inline constexpr const char* kStateBackOnOld = "came back on the old firmware";

// A unit (or the card in its slot) as the history tells units apart.
struct HistoryTarget {
    std::string path;         // "midi", "network" or "adapter"
    std::string link;         // MIDI "out|in" port names, "device address" on the network, the adapter device
    int deviceId = -1;        // a card's kind for a card
    std::string model;        // the name people know it by ("Orvex 16", "VA-VOVUZ")
    std::string serialNumber; // ten characters, or empty when blank
    int pcb = -1;             // board revision code
    bool card = false;
    int unitDeviceId = -1;        // a card's unit
    std::string unitSerialNumber;
};

// The same unit: same path kind, device ID and serial number, and for a card
// the same unit around it. A blank serial number tells nothing, so then the
// link must match too (two blank units on one cable are one as far as we know).
bool SameUnit(const HistoryTarget& a, const HistoryTarget& b);

struct HistoryRecord {
    std::string time;  // UTC, "2026-12-13T20:31:07Z"; Append fills it when empty
    bool simulated = false;
    HistoryTarget target;
    // Before the update.
    std::string oldVersion;   // as the window shows it ("28", "1.2")
    int oldVersionNumber = -1;
    int runningBank = -1;     // 1 or 2, as `list` says; -1 where the path tells none
    // The image written.
    std::string image;        // its name
    std::string newVersion;
    int newVersionNumber = -1;
    uint64_t imageSize = 0;
    std::string imageSha256;  // lower-case hex of its bytes
    int bankWritten = -1;     // the idle bank it went into, 1 or 2; -1 where the path tells none
    // How it went.
    std::string outcome;      // "updated", "failed", "cancelled" or "refused"
    std::string failure;      // the failure's own text, empty when there was none
    std::string state;        // Append sets it from the outcome
    std::string settled;      // UTC time the state last changed after the update; empty while waiting

    size_t line = 0;          // where Read found it (1-based); not stored
};

// A line that is no record, and why.
struct HistoryProblem {
    size_t line = 0;
    std::string error;
};

struct HistoryFile {
    std::vector<HistoryRecord> records;  // in file order (oldest first)
    std::vector<HistoryProblem> problems;
};

// What the unit runs when it is seen again.
enum class PowerOnVerdict { BootsNew, BootsOld };

class CHistory {
public:
    // The history file in the user's state folder: ORVEXCTL_STATE_DIR when it
    // is set, else the platform's folder for programs' state + "orvexctl".
    // Simulation mode keeps its records in a file of its own. Empty when no
    // folder is known.
    static std::string DefaultPath(bool simulated);

    explicit CHistory(std::string path) : m_path(std::move(path)) {}
    const std::string& Path() const { return m_path; }
    // How long a change waits for another program to let the history go
    // before it gives up (real time; 30 s unless set).
    void SetLockWait(uint32_t ms) { m_lockWaitMs = ms; }

    // Adds one record at the end (the folder and the file are made when
    // missing). The time is filled in when empty and the state is set from
    // the outcome. False, with the reason in *error, when it could not be written.
    bool Append(HistoryRecord record, std::string* error = nullptr) const;

    // Reads every record; a missing file is an empty history. False, with the
    // reason, only when the file exists and cannot be read at all.
    bool Read(HistoryFile* file, std::string* error = nullptr) const;

    // The unit `seen` has been found again running firmware `runningVersion`
    // from bank `runningBank` (-1: the path does not tell). Each record of that
    // unit that waits for a power cycle becomes "running the new firmware"
    // when the unit runs the bank written with the version written (where
    // either bank is unknown: the version written, when it differs from the
    // old one). A unit that runs the old bank with the old version has not
    // been power-cycled as far as the unit can tell - it boots the bank
    // written only at power-on, so until then it runs exactly that - and the
    // record keeps waiting, unless the caller knows the unit has been off and
    // on since (`powerCycled`): then it "came back on the old firmware".
    // Anything else (a third version) keeps waiting.
    // The number of records settled, or -1 (reason in *error).
    int Settle(const HistoryTarget& seen, int runningVersion, int runningBank, bool powerCycled = false,
               std::string* error = nullptr) const;

    // Someone who knows what the unit booted at its power cycle (the studio in
    // simulation mode, or a person) says so: the unit's newest write takes
    // the verdict when it waits for it (a refusal wrote nothing and does not
    // count). Older waiting records of the unit keep waiting: a later write
    // into the same idle bank has replaced what they wrote.
    int SettleByVerdict(const HistoryTarget& seen, PowerOnVerdict verdict, std::string* error = nullptr) const;

private:
    // Under the lock: reads the file, lets `change` settle records (it answers
    // how many it changed) and writes the file anew when any changed.
    int Rewrite(const std::function<int(std::vector<HistoryRecord>&)>& change, std::string* error) const;

    std::string m_path;
    uint32_t m_lockWaitMs = 30000;
};

// The records of a unit, newest first: `unit` is a serial number (the unit's
// own or, for a card, its unit's) or a part of the link's text; empty: all.
std::vector<HistoryRecord> HistoryListing(const HistoryFile& file, const std::string& unit);

// One record as stored (and as `history --json` shows it).
Json HistoryRecordJson(const HistoryRecord& record);
// {"file", "records" (newest first, filtered), "problems" [{"line", "error"}]}.
Json HistoryJson(const std::string& path, const HistoryFile& file, const std::string& unit);
// One line per record, newest first, then the problems.
std::string HistoryText(const HistoryFile& file, const std::string& unit);

// "YYYY-MM-DDTHH:MM:SSZ" now.
std::string UtcNow();

// SHA-256 of bytes, lower-case hex.
std::string Sha256Hex(const void* data, size_t size);

}  // namespace cli
