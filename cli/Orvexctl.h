#pragma once
// orvexctl: the updater from the command line, a console face on the update
// engine, inside the updater's own process set-up (start-up checks,
// simulation mode, the log).
#include <functional>
#include <string>
#include <vector>

#include "cli/Options.h"
#include "cli/Progress.h"
#include "cli/Report.h"
#include "cli/Session.h"

namespace cli {

struct System {
    std::string program;    // this program's own path: its workers are started from it
    bool midiPath = false;  // this build reaches the machine's MIDI ports
    std::string noMidi;     // without them: the line that says why (else kNoMidiPath)
};

// The whole command; answers its exit code.
int RunOrvexctl(const std::vector<std::string>& args, Console& console, const System& system);

// The engine in the updater's process for a command: answers the exit code of
// a process that could not set up (said on the error stream, and as JSON when asked), else kExitSuccess.
class Records;
// With `records`, what the command wrote in simulation mode is settled by the studio's power cycle.
int RunCommand(const Options& options, Console& console, UnitControlFactories factories,
               const std::function<void(engine::COrvexUpdateEngine&)>& body, Records* records = nullptr);

// What a terminal user answers: the confirmation (--yes, or a typed yes), the
// serial number of the one target that asks for it (--serial, or typed), and where the progress goes.
class TerminalUser : public IConsoleUser {
public:
    TerminalUser(Console& console, const Options& options, ProgressBoard& board)
        : m_Console(console), m_Options(options), m_Board(board) {}
    const engine::Target* serialTarget = nullptr;  // only its serial number is typed
    bool notices = true;                           // the boxes are said as they come
    size_t row = 0;

    bool Confirm(const engine::Target& target, const std::string& text) override;
    std::optional<std::string> SerialNumber(const engine::Target& target, int attempt) override;
    void Notice(const engine::Notice& notice) override;
    void Progress(const ProgressReport& report) override;

private:
    Console& m_Console;
    const Options& m_Options;
    ProgressBoard& m_Board;
};

extern const char* const kNoMidiPath;
std::string NoMidiLine(const System& system);
// A JSON answer, one document on the standard output.
std::string Line(const Json& json);
// The head of list's and update's JSON answers.
Json Header(const char* command, const System& system, const Options& options);
// update's answer: the results (JSON, or a summary line each) and the error.
void PrintUpdate(Console& console, const System& system, const Options& options, const std::vector<std::string>& notes,
                 const std::string& error, const std::vector<Json>& results, int code);
// A result in a word, for its progress line.
std::string Short(const std::string& outcome);
// Whether the policy of the command line lets the target be written: a unit on the
// image's version is up to date, an older image needs --allow-older, the same one
// --allow-reinstall (an image the unit's own rules choose, as DOWN's 5.30, passes);
// an image for another device or board is skipped. Fills the result when not.
bool PolicyAllows(const Options& options, const engine::Target& target, Result* result);
// The option that answers a refusal.
std::string HintFor(const engine::Target& target);
bool SameUnit(const engine::Identity& a, const engine::Identity& b);

// Asks a yes-or-no question on the terminal; false without one.
bool AskYes(Console& console, const std::string& question);

// The update of every entry (--all): a survey, then side by side in workers.
int RunRack(const Options& options, Console& console, const System& system);
// One worker of a rack (--worker PLAN).
int RunWorker(const Options& options, Console& console);

}  // namespace cli
