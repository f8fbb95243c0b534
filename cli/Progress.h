#pragma once
// The console's two streams and its progress: one line per update with its
// phase, packets, bytes per second and time left, redrawn in place on a
// terminal and written as plain lines (at each phase and every tenth of it)
// elsewhere.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cli/Session.h"

namespace cli {

struct Console {
    std::function<void(const std::string&)> out;  // results: the list, JSON, the summary
    std::function<void(const std::string&)> err;  // progress, questions, the window's boxes
    // A line typed on the terminal (without its end); null when nobody can answer.
    std::function<bool(std::string*)> readLine;
    bool terminal = false;  // err is a terminal that takes cursor movement: lines are redrawn
};

class ProgressMeter {
public:
    void Report(const ProgressReport& report, uint64_t nowMicros);
    // "write    830/1660 packets   10.2 kB/s   1:38 left"
    std::string Line() const;
    Phase CurrentPhase() const { return m_Report.phase; }
    // The tenth of the current phase reached (0 to 10).
    int Tenth() const;

private:
    ProgressReport m_Report;
    uint64_t m_qwPhaseStart = 0, m_qwNow = 0;
    int m_nPhaseStartPos = 0;
    bool m_bStarted = false;
};

// The progress lines of one or several updates on the error stream.
class ProgressBoard {
public:
    explicit ProgressBoard(Console& console) : m_Console(console) {}
    size_t AddRow(const std::string& label);
    void Report(size_t row, const ProgressReport& report);
    // The row's last word (its result); it is drawn once more and then kept.
    void Finish(size_t row, const std::string& text);
    // A line of its own above the rows (a box of the window, a note).
    void Print(const std::string& text);

private:
    struct Row {
        std::string label;
        ProgressMeter meter;
        std::string final;
        Phase plainPhase = Phase::kNone;
        int plainTenth = -1;
    };
    std::string RowText(const Row& row) const;
    void Redraw(bool force);
    void Erase();

    Console& m_Console;
    std::vector<Row> m_Rows;
    size_t m_nDrawn = 0;  // rows on the terminal now
    uint64_t m_qwLastDraw = 0;
};

}  // namespace cli
