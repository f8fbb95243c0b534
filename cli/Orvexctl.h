#pragma once
// orvexctl: the updater from the command line. Its commands drive the
// updater's own window logic through a console surface, inside the updater's
// own process set-up (start-up checks, simulation mode, the log).
#include <functional>
#include <string>
#include <vector>

#include "cli/ConsoleSurface.h"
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

// The updater's process around `body`, which drives the window on the
// console: the start-up checks, simulation mode, the log (--log). Answers
// kExitUsage for a scenario that cannot be read and kExitRefused when a
// start-up check refused (both said on the error stream), else kExitSuccess.
int RunWindow(const Options& options, Console& console, IConsoleUser& user, UnitControlFactories factories,
              const std::function<void(Session&)>& body);

// What a terminal user answers: the confirmation (--yes, or a typed yes), the
// serial number of entry `serialEntry` (--serial, or typed), and where the
// progress goes.
class TerminalUser : public IConsoleUser {
public:
    TerminalUser(Console& console, const Options& options, ProgressBoard& board)
        : m_Console(console), m_Options(options), m_Board(board) {}
    int serialEntry = -1;  // -1: no serial number is typed (the dialog is cancelled)
    bool notices = true;   // the window's boxes are said as they come
    size_t row = 0;

    bool Confirm(const std::string& text, const std::string& caption) override;
    std::optional<std::string> SerialNumber(int index, const std::string& entry, int attempt,
                                            const std::string& problem) override;
    void Notice(const Box& box) override;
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
                 const std::string& error, const std::vector<UpdateResult>& results, int code);
// A result in a word, for its progress line.
std::string Short(const UpdateResult& result);

// Asks a yes-or-no question on the terminal; false without one.
bool AskYes(Console& console, const std::string& question);

// The update of every entry (--all): a survey, then side by side in workers.
int RunRack(const Options& options, Console& console, const System& system);
// One worker of a rack (--worker PLAN).
int RunWorker(const Options& options, Console& console);

}  // namespace cli
