/*
 * Draws the progress of one or several updates on the error stream, one Row per update. Each row's
 * ProgressMeter stores the latest report with times taken from the platform clock and renders it
 * as a line, or the row's final text once Finish sets it. On a terminal the board redraws every
 * row in place with cursor-up and clear codes, at most once per 100 ms unless forced; elsewhere it
 * writes a plain line only when a row's phase or tenth changes. Print erases the drawn rows,
 * writes its line, and draws them again so the rows stay below everything printed.
 */
#include "cli/Progress.h"

#include <cstdio>

#include "platform/Platform.h"

namespace cli {

namespace {

// The shortest gap between two unforced redraws.
constexpr uint64_t kRedrawMicros = 100'000;
// Bytes per packet, used to turn a packet rate into bytes per second.
constexpr int kPacketBytes = 128;

// One decimal, in MB/s from 1e6 on and kB/s below: 10200 bytes a second gives "10.2 kB/s".
std::string Rate(double bytesPerSecond) {
    char text[32];
    if (bytesPerSecond >= 1e6)
        std::snprintf(text, sizeof text, "%.1f MB/s", bytesPerSecond / 1e6);
    else
        std::snprintf(text, sizeof text, "%.1f kB/s", bytesPerSecond / 1e3);
    return text;
}

std::string Clock(double seconds) {
    char text[32];
    // Rounded to the nearest second: 98.4 gives 98, shown as "1:38".
    const long s = static_cast<long>(seconds + 0.5);
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

}  // namespace

void ProgressMeter::Report(const ProgressReport& report, uint64_t nowMicros) {
    // Timing restarts on the first report, a new phase, a new high or a position that goes back,
    // so a rate is measured within a single phase.
    if (!m_bStarted || report.phase != m_Report.phase || report.high != m_Report.high || report.pos < m_Report.pos) {
        m_qwPhaseStart = nowMicros;
        m_nPhaseStartPos = report.pos;
        m_bStarted = true;
    }
    m_Report = report;
    m_qwNow = nowMicros;
}

// With low 0, high 1660 and pos 830 the tenth is 5; an empty or inverted span gives 0.
int ProgressMeter::Tenth() const {
    const int span = m_Report.high - m_Report.low;
    if (span <= 0) return 0;
    return (m_Report.pos - m_Report.low) * 10 / span;
}

std::string ProgressMeter::Line() const {
    const double elapsed = double(m_qwNow - m_qwPhaseStart) / 1e6;
    const int done = m_Report.pos - m_nPhaseStartPos;
    // For the first 0.2 s, or before any progress, the rate is 0 and the line shows "-" and
    // "-:--".
    const double rate = elapsed > 0.2 && done > 0 ? done / elapsed : 0;  // units a second
    char text[160];
    switch (m_Report.phase) {
        case Phase::kErase:
            std::snprintf(text, sizeof text, "%-8s %.1f s", "erase", elapsed);
            return text;
        case Phase::kSerial:
            return "serial   writing the serial number";
        case Phase::kWrite:
        case Phase::kVerify: {
            // Writing is followed by reading every packet back at about the same pace.
            const int left = m_Report.high - m_Report.pos + (m_Report.phase == Phase::kWrite ? m_Report.high : 0);
            std::snprintf(text, sizeof text, "%-8s %5d/%d packets  %s  %s left", PhaseName(m_Report.phase),
                          m_Report.pos, m_Report.high, rate > 0 ? Rate(rate * kPacketBytes).c_str() : "-",
                          rate > 0 ? Clock(left / rate).c_str() : "-:--");
            return text;
        }
        case Phase::kDownload:
            std::snprintf(text, sizeof text, "%-8s %d/%d bytes  %s  %s left", "download", m_Report.pos, m_Report.high,
                          rate > 0 ? Rate(rate).c_str() : "-",
                          rate > 0 ? Clock((m_Report.high - m_Report.pos) / rate).c_str() : "-:--");
            return text;
        case Phase::kNone:
            break;
    }
    // kNone, before any report of a phase, reads as starting.
    return "starting";
}

size_t ProgressBoard::AddRow(const std::string& label) {
    // plainTenth starts at -1 so the first report of a row always prints a plain line.
    m_Rows.push_back({label, {}, {}, Phase::kNone, -1});
    return m_Rows.size() - 1;
}

std::string ProgressBoard::RowText(const Row& row) const {
    return row.label + "  " + (row.final.empty() ? row.meter.Line() : row.final);
}

void ProgressBoard::Report(size_t row, const ProgressReport& report) {
    Row& r = m_Rows.at(row);
    r.meter.Report(report, plat::ClockMicros());
    if (m_Console.terminal) {
        Redraw(false);
        return;
    }
    // Plain lines: one when a phase starts and one at each tenth of it.
    const Phase phase = r.meter.CurrentPhase();
    // Erase and serial have no measurable tenths, so they print once, when they start.
    const int tenth = phase == Phase::kErase || phase == Phase::kSerial ? 0 : r.meter.Tenth();
    if (phase == r.plainPhase && tenth == r.plainTenth) return;
    r.plainPhase = phase;
    r.plainTenth = tenth;
    m_Console.err(RowText(r) + "\n");
}

void ProgressBoard::Finish(size_t row, const std::string& text) {
    m_Rows.at(row).final = text;
    if (m_Console.terminal)
        Redraw(true);
    else
        m_Console.err(RowText(m_Rows[row]) + "\n");
}

void ProgressBoard::Print(const std::string& text) {
    if (!m_Console.terminal) {
        m_Console.err(text + "\n");
        return;
    }
    Erase();
    m_Console.err(text + "\n");
    Redraw(true);
}

void ProgressBoard::Erase() {
    if (m_nDrawn == 0) return;
    // Up to the first row, then clear to the end of the screen.
    m_Console.err("\x1b[" + std::to_string(m_nDrawn) + "A\r\x1b[J");
    m_nDrawn = 0;
}

void ProgressBoard::Redraw(bool force) {
    const uint64_t now = plat::ClockMicros();
    // Skipped when not forced, no row has been added since the last draw, and less than 100 ms
    // have passed.
    if (!force && m_nDrawn == m_Rows.size() && now - m_qwLastDraw < kRedrawMicros) return;
    m_qwLastDraw = now;
    std::string text;
    // Moves up over the rows drawn before; each row is then cleared and written over its old line.
    if (m_nDrawn) text = "\x1b[" + std::to_string(m_nDrawn) + "A";
    for (const Row& row : m_Rows) text += "\r\x1b[K" + RowText(row) + "\n";
    m_nDrawn = m_Rows.size();
    m_Console.err(text);
}

}  // namespace cli
