// orvexctl's commands in process, against the built-in emulated studios on
// the virtual clock: list --json and update --json of every kind of studio,
// checked against the studio's own report of what each unit boots after the
// power cycle; the terminal's answers; info; usage, scenario and no-unit exits.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/Orvexctl.h"
#include "common/Log.h"
#include "platform/Platform.h"
#include "platform/posix/PosixSystem.h"
#include "tests/support/EmbeddedImages.h"
#include "tests/support/TempDir.h"

namespace {

using nlohmann::json;

// Fixture that runs the command in process with its output captured; each test works in its own
// temporary directory, where the log OrvexUpdate.log is read and where the command's state
// directory points.
class OrvexctlTest : public ::testing::Test {
protected:
    TempDir dir;
    // Declared after dir, and members are initialised in declaration order, so the directory
    // already exists when ChangeDir is given its path.
    ChangeDir cd{dir.path};
    std::string out, err;
    // When false, Run gives the console no readLine, so the command has nobody to ask; the
    // WithNobodyToAsk test shows an update without --yes then ends with exit 1.
    bool terminal = false;          // a terminal to ask on
    // Answers are consumed front first, one per prompt; once the queue is empty readLine returns
    // false, as at end of input. Tests check it is empty afterwards to prove every answer was
    // asked for.
    std::deque<std::string> typed;  // what is typed on it

    void SetUp() override {
        // The emulated studios' erase and packet times then pass on the virtual clock instead of
        // in real time; in this file only the twins test turns it off.
        plat::UseVirtualClock(true);
        InstallEmbeddedImages();
        // Temporary files and the command's state both go to the test's own directory.
        setenv("TMPDIR", dir.path.c_str(), 1);
        setenv("ORVEXCTL_STATE_DIR", dir.path.c_str(), 1);
    }
    void TearDown() override {
        orvex::LogClose();
        plat::posix::ResetFacts();
        unsetenv("TMPDIR");
    }
    // Runs one command with cleared captures and returns its exit code, so out and err hold only
    // this run's text.
    int Run(const std::vector<std::string>& args) {
        out.clear();
        err.clear();
        cli::Console console;
        console.out = [this](const std::string& s) { out += s; };
        console.err = [this](const std::string& s) { err += s; };
        // readLine is set only for terminal runs; each call hands over the next typed line and
        // removes it.
        if (terminal)
            console.readLine = [this](std::string* line) {
                if (typed.empty()) return false;
                *line = typed.front();
                typed.pop_front();
                return true;
            };
        cli::System system;
        system.program = ORVEXCTL_PATH;
        const int code = cli::RunOrvexctl(args, console, system);
        // The log is closed after every run, before a test reads or removes OrvexUpdate.log.
        orvex::LogClose();
        return code;
    }
    json Json() {
        // Parses without exceptions: text that is not JSON yields a discarded value, which fails
        // the check and prints the raw output instead of throwing.
        json j = json::parse(out, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << out;
        return j;
    }
    // Read whole on every call, so repeated calls also see lines a later run added.
    std::string Log() { return ReadFileText(dir / "OrvexUpdate.log"); }
    // Deleting the log before a run keeps the next Summaries() to that run alone; a missing file
    // is simply ignored.
    void ClearLog() { std::remove((dir / "OrvexUpdate.log").c_str()); }
    // The studio's own report after the window: one line for each update a unit
    // took (a scenario's fault that never came to strike has a line of its own).
    std::vector<std::string> Summaries() {
        std::vector<std::string> lines;
        std::istringstream log(Log());
        // For example a line ending "Simulated studio: summary: Orvex 8 on \"Studio B\", firmware
        // 28 -> 28" yields the text after the mark; lines that also contain "never struck" are
        // skipped.
        const std::string mark = "Simulated studio: summary: ";
        for (std::string line; std::getline(log, line);)
            if (size_t at = line.find(mark); at != std::string::npos && line.find("never struck") == std::string::npos)
                lines.push_back(line.substr(at + mark.size()));
        return lines;
    }
    // Overwrites the named file in the test directory; the tests use it for scenario files given
    // as --simulate=path.
    void WriteFile(const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; }
};

// ---- every kind of studio through list and update ----------------------------------------------

struct StudioCase {
    // Name given as --simulate= to both list and update.
    const char* scenario;
    // One string for each list entry, in order; for example {"do-zaz-down", ""} means entry 0 is
    // refused with that kind and entry 1 can be updated.
    std::vector<const char*> entries;  // per entry: "" when it can be updated, else its refusal's kind
    std::vector<std::string> update;   // update's arguments beyond --yes --json --simulate
    // Expected exit code of update, compared both with the return value and with the JSON
    // exit_code.
    int exit;
    // Expected outcome of the single result, such as "updated", "refused", "failed" or
    // "up-to-date".
    const char* outcome;
    const char* summary;  // what the studio reports of the update; "" when nothing may have been written
};

class StudioTest : public OrvexctlTest, public ::testing::WithParamInterface<StudioCase> {};

// Each case lists first and checks every entry against the case, then clears the log and updates
// with --yes, checking the one result's outcome and the studio's summary; the list's JSON is kept
// so a refusal can be compared with it.
TEST_P(StudioTest, ListShowsWhatTheWindowShowsAndUpdateDoesWhatTheWindowDoes) {
    const StudioCase& c = GetParam();
    const std::string simulate = std::string("--simulate=") + c.scenario;
    ASSERT_EQ(Run({"list", "--json", simulate}), 0) << err;
    json list = Json();
    // ASSERT ends the case when the count differs, so the loop below never indexes past the list.
    ASSERT_EQ(list["entries"].size(), c.entries.size()) << out;
    for (size_t i = 0; i < c.entries.size(); ++i) {
        const json& e = list["entries"][i];
        // Each failure inside the loop is labelled with the entry's text.
        SCOPED_TRACE(e["text"].get<std::string>());
        EXPECT_EQ(e["entry"], i);
        // An entry can be updated exactly when the case gives it an empty refusal kind.
        EXPECT_EQ(e["update_possible"], std::string(c.entries[i]).empty());
        if (std::string(c.entries[i]).empty()) {
            EXPECT_TRUE(e["refusal"].is_null());
            EXPECT_TRUE(e["new_firmware"]["major"].is_number());
            EXPECT_TRUE(e["current_firmware"]["version"].is_string());
            EXPECT_TRUE(e["connection_type"].is_number());
        } else {
            EXPECT_EQ(e["refusal_kind"], c.entries[i]);
            EXPECT_FALSE(e["refusal"].get<std::string>().empty());
        }
    }
    // The emulated studio writes a summary line only for an update a unit took, so none may appear
    // after list.
    EXPECT_TRUE(Summaries().empty()) << "list wrote to a unit";

    // Removes list's log so the summaries read after update come from update alone.
    ClearLog();
    std::vector<std::string> args{"update", "--yes", "--json", simulate};
    args.insert(args.end(), c.update.begin(), c.update.end());
    EXPECT_EQ(Run(args), c.exit) << err;
    json update = Json();
    // Every case updates a single entry, so exactly one result is expected.
    ASSERT_EQ(update["results"].size(), 1u) << out;
    const json& r = update["results"][0];
    EXPECT_EQ(r["outcome"], c.outcome) << r.dump(2);
    EXPECT_EQ(update["exit_code"], c.exit);
    const std::vector<std::string> summaries = Summaries();
    // A numeric bytes field marks the download cases; for them the summary text is searched for
    // anywhere in the log next to a power-cycle line, rather than in a single summary line.
    const bool download = r["bytes"].is_number();
    // An empty expected summary means nothing may have been written, so not a single summary line
    // may appear.
    if (std::string(c.summary).empty()) {
        EXPECT_TRUE(summaries.empty()) << summaries[0];
    } else if (download) {
        EXPECT_NE(Log().find("Simulated studio: power cycle: " + std::string()), std::string::npos);
        EXPECT_NE(Log().find(c.summary), std::string::npos) << Log();
    } else {
        // Otherwise exactly one unit took exactly one update, and its summary holds the expected
        // text, for fails-mid-update "830 packets written and 0 verified".
        ASSERT_EQ(summaries.size(), 1u) << Log();
        EXPECT_NE(summaries[0].find(c.summary), std::string::npos) << summaries[0];
    }
    // A refusal is the one list gave.
    if (r["outcome"] == "refused") {
        // The result's entry index picks the list entry whose refusal text must match.
        const int entry = r["entry"];
        EXPECT_EQ(r["failure"], list["entries"][size_t(entry)]["refusal"]);
    }
    // A completed update wrote and verified every packet, 1660 of 1660 for the default studio.
    if (r["outcome"] == "updated" && r["packets"].is_number()) {
        EXPECT_EQ(r["packets_written"], r["packets"]);
        EXPECT_EQ(r["packets_verified"], r["packets"]);
    }
}

// One case per scenario and argument set; a scenario that repeats (two-units, va-vovuz-network,
// do-zaz-down, orvex8-blank-serial) differs by --unit or --allow-reinstall. Exit 1 goes with
// outcomes refused and failed, exit 0 with updated and up-to-date.
const std::vector<StudioCase> kStudios = {
    {"default", {""}, {}, 0, "updated", "Orvex 16 on \"Studio A\", firmware 28 -> 31, 1660 packets written and 1660 verified"},
    {"bank2-running", {""}, {}, 0, "updated", "firmware 28 -> 31"},
    {"din", {""}, {}, 0, "updated", "firmware 28 -> 31, 1660 packets written and 1660 verified"},
    {"two-units", {"", "", ""}, {"--unit", "1"}, 0, "updated", "DI-ZO in Orvex 16 on \"Studio A\", firmware 14 -> 15"},
    {"two-units", {"", "", ""}, {"--unit", "2"}, 0, "updated", "Orvex 8 on \"Studio C\", firmware 26 -> 28"},
    {"di-zo", {"", ""}, {"--unit", "1"}, 0, "updated", "DI-ZO in Orvex 16"},
    {"vi-rizo", {"", ""}, {"--unit", "1"}, 0, "updated", "VI-RIZO in Orvex 8 on \"Studio B\", firmware 5 -> 6"},
    // The card takes its firmware only through its own port on the network: over MIDI the
    // window cannot make it the target, and nothing is written.
    {"va-vovuz", {"", ""}, {"--unit", "1"}, 1, "failed", ""},
    {"va-vovuz-network", {"", ""}, {}, 0, "updated", "Orvex 16 on the network (VA-VOVUZ-1), firmware 28 -> 31"},
    {"va-vovuz-network", {"", ""}, {"--unit", "1"}, 0, "updated", "VA-VOVUZ in Orvex 16 on the network (VA-VOVUZ-1), firmware 1.1 -> 1.2"},
    // The card's download goes through its USB driver: the studio reports what it boots.
    {"do-zaz", {"", ""}, {"--unit", "1"}, 0, "updated", "its DO-ZAZ card boots firmware 10"},
    {"do-zaz-down", {"do-zaz-down", ""}, {}, 1, "refused", ""},
    {"do-zaz-down", {"do-zaz-down", ""}, {"--unit", "1"}, 0, "updated", "its DO-ZAZ card boots firmware 5.30"},
    {"do-zaz-first", {"", "do-zaz-first"}, {"--unit", "1"}, 1, "refused", ""},
    {"orvex16-blank-serial", {"serial-number"}, {}, 1, "refused", ""},
    // The unit runs the image's version already: nothing is written unless asked.
    {"orvex8-blank-serial", {""}, {}, 0, "up-to-date", ""},
    {"orvex8-blank-serial", {""}, {"--allow-reinstall"}, 0, "updated", "Orvex 8 on \"Studio B\", firmware 28 -> 28"},
    {"adapter", {""}, {}, 0, "updated", "Orvex 16 on adapter card 1, firmware 28 -> 31"},
    {"adapter-two-cards", {"", "", ""}, {"--unit", "2"}, 0, "updated", "on adapter card 2"},
    {"adapter-r20", {"adapter-firmware"}, {}, 1, "refused", ""},
    {"adapter-r22", {"adapter-firmware"}, {}, 1, "refused", ""},
    {"adapter-r23", {"adapter-firmware"}, {}, 1, "refused", ""},
    {"fails-mid-update", {""}, {}, 1, "failed", "firmware 28 -> 28 (bank 1); update not completed, 830 packets written and 0 verified"},
};

// Names each instance from its scenario and index, so the first two-units case at index 3 becomes
// two_units_3; the index keeps repeated scenarios apart, and dashes are replaced because test
// names take only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Studios, StudioTest, ::testing::ValuesIn(kStudios),
                         [](const ::testing::TestParamInfo<StudioCase>& info) {
                             std::string name = std::string(info.param.scenario) + "_" + std::to_string(info.index);
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

// ---- what the update says beyond its outcome --------------------------------------------------

TEST_F(OrvexctlTest, AFailedUpdateReportsTheStepsOwnTextAndWhereItStopped) {
    // The scenario stops the write half-way: 830 of 1660 packets written, none verified, exit 1.
    EXPECT_EQ(Run({"update", "--yes", "--json", "--simulate=fails-mid-update"}), 1);
    const json r = Json()["results"][0];
    // The failure carries the step's own text, its blank line included.
    EXPECT_EQ(r["failure"], "Wait for Write Firmware Packet Failed!\n\nPGMERR");
    EXPECT_EQ(r["message"], "Updating the Firmware on the Orvex FAILED!");
    EXPECT_EQ(r["packets"], 1660);
    EXPECT_EQ(r["packets_written"], 830);
    EXPECT_EQ(r["packets_verified"], 0);
    EXPECT_EQ(r["old_firmware"], "28");
    EXPECT_TRUE(r["seconds"].is_number());
}

TEST_F(OrvexctlTest, ProgressGoesAsPlainLinesOrRedrawnOnATerminalAndTheSummaryNamesTheFigures) {
    // Without --json the confirmation and progress go to err and the result line to out; bare
    // --simulate reports the same studio as the default case (Orvex 16, firmware 28 -> 31, 1660
    // packets).
    ASSERT_EQ(Run({"update", "--yes", "--simulate"}), 0) << err;
    // With --yes the question is printed together with its answer instead of being asked.
    EXPECT_NE(err.find("About to program the Orvex 16 connected via Studio A Out with Firmware Version 31: yes (--yes)"),
              std::string::npos);
    for (const char* phase : {"erase ", "write ", "verify "}) EXPECT_NE(err.find(phase), std::string::npos) << phase;
    // The half-way count appears, so progress is reported during the write and not only at its
    // ends.
    EXPECT_NE(err.find("830/1660 packets"), std::string::npos) << err;
    EXPECT_NE(err.find("kB/s"), std::string::npos);
    EXPECT_NE(err.find(" left"), std::string::npos);
    // Without a terminal each progress report is a plain line, with no escape sequences.
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << "no terminal: no cursor movement";
    EXPECT_NE(out.find("[0] Orvex 16 connected via Studio A Out: updated, firmware 28 -> 31, 1660 packets written and "
                       "1660 verified, "),
              std::string::npos)
        << out;

    // Drives the progress board directly, with a console marked as a terminal, to see how a
    // finished row is redrawn.
    cli::Console console;
    std::string drawn;
    console.err = [&](const std::string& s) { drawn += s; };
    console.out = [](const std::string&) {};
    console.terminal = true;
    cli::ProgressBoard board(console);
    const size_t row = board.AddRow("[0] unit");
    board.Report(row, {cli::Phase::kWrite, 0, 100, 0});
    board.Finish(row, "updated");
    // On a terminal the row is rewritten in place: ESC[1A moves up one line, \r goes to its start,
    // ESC[K clears it, then the label and the result are drawn again.
    EXPECT_NE(drawn.find("\x1b[1A\r\x1b[K[0] unit  updated"), std::string::npos) << drawn;
}

// ---- the terminal's answers --------------------------------------------------------------------

TEST_F(OrvexctlTest, WithNobodyToAskAndNoYesNothingIsTouched) {
    // No terminal and no --yes: update ends with exit 1 and an error naming --yes, even though the
    // serial number is given.
    EXPECT_EQ(Run({"update", "--json", "--simulate=orvex16-blank-serial", "--serial", "2612150123"}), 1);
    EXPECT_NE(Json()["error"].get<std::string>().find("--yes"), std::string::npos);
    // The log file not existing shows the studio was never opened.
    EXPECT_FALSE(std::ifstream(dir / "OrvexUpdate.log").good()) << "the window was not even opened";
}

TEST_F(OrvexctlTest, ATerminalConfirmsAndTypesTheSerialNumberWithTheDialogsRules) {
    terminal = true;
    // "n" declines the confirmation: the outcome is cancelled, the exit 1, and no unit reports an
    // update.
    typed = {"n"};
    EXPECT_EQ(Run({"update", "--json", "--simulate"}), 1);
    EXPECT_EQ(Json()["results"][0]["outcome"], "cancelled");
    EXPECT_NE(err.find("About to program the Orvex 16 connected via Studio A Out with Firmware Version 31? [y/N]"),
              std::string::npos);
    EXPECT_TRUE(Summaries().empty());

    // A week of 54 is refused by the dialog and asked again; the number then belongs to the unit.
    ClearLog();
    // Answers in order: a number the dialog refuses, a valid one, then "y" for the confirmation;
    // all three must be consumed.
    typed = {"2612540001", "2612150123", "y"};
    EXPECT_EQ(Run({"update", "--json", "--simulate=orvex16-blank-serial"}), 0) << err;
    EXPECT_EQ(Json()["results"][0]["outcome"], "updated");
    EXPECT_NE(err.find("Invalid Serial Number!"), std::string::npos);
    EXPECT_TRUE(typed.empty());
    // The studio reports the unit now boots bank 2 with the new firmware and the typed number.
    EXPECT_NE(Log().find("boots bank 2, firmware 31, serial 2612150123"), std::string::npos) << Log();

    // Typing nothing stops: the unit keeps its blank serial number and nothing else is written.
    ClearLog();
    // An empty line ends the serial-number prompt; the result is the serial-number refusal, with a
    // hint naming --serial.
    typed = {""};
    EXPECT_EQ(Run({"update", "--json", "--simulate=orvex16-blank-serial"}), 1);
    EXPECT_EQ(Json()["results"][0]["refusal_kind"], "serial-number");
    EXPECT_NE(Json()["results"][0]["hint"].get<std::string>().find("--serial"), std::string::npos);
    EXPECT_NE(Log().find("boots bank 1, firmware 28, serial blank"), std::string::npos) << Log();
}

TEST_F(OrvexctlTest, SerialFromTheCommandLineIsTypedOnceWithTheDialogsRules) {
    struct Row {
        const char* serial;
        int exit;
        const char* failure;
    };
    // Rows: a valid ten-digit number; a ten-digit number the dialog refuses; eleven digits, cut to
    // the first ten; nine digits, refused. Each run starts from a cleared log.
    for (const Row& row : {Row{"2612150123", 0, ""}, Row{"2612000001", 1, "Invalid Serial Number!"},
                           Row{"26121501234", 0, ""}, Row{"261215012", 1, "Invalid Serial Number!"}}) {
        SCOPED_TRACE(row.serial);
        ClearLog();
        EXPECT_EQ(Run({"update", "--yes", "--json", "--simulate=orvex16-blank-serial", "--serial", row.serial}), row.exit);
        const json r = Json()["results"][0];
        if (row.exit == 0) {
            // Typing past the tenth character submits the ten, as the field does.
            EXPECT_NE(Log().find("serial 2612150123"), std::string::npos);
        } else {
            EXPECT_EQ(r["refusal_kind"], "serial-number");
            EXPECT_NE(err.find(row.failure), std::string::npos) << err;
            // A refused number leaves the unit's serial blank.
            EXPECT_NE(Log().find("serial blank"), std::string::npos);
        }
    }
}

// Two Orvex 16 with blank serial numbers on MIDI ports of one name (identical
// interfaces), firmware 28 and 27. The first is left, the second gets a typed
// serial number: the number and the image go into the second alone, and its
// result line names it by what it ran.
TEST_F(OrvexctlTest, TwinsOnPortsOfOneNameTakeOnlyTheirOwnSerialNumberAndImage) {
    // Two units on ports both named "Twin", serial blank, firmware lists [28, 28] and [27, 27]; an
    // erase of 300 ms and no time per packet keep the real-clock run short.
    WriteFile("twins.toml", "[times]\nerase_ms = 300\npacket_ms = 0\n"
                            "[[unit]]\nport = \"Twin\"\nfirmware = [28, 28]\nserial = \"blank\"\n"
                            "[[unit]]\nport = \"Twin\"\nfirmware = [27, 27]\nserial = \"blank\"\n");
    // The workers are processes of their own on the real clock: so is their parent here.
    plat::UseVirtualClock(false);
    terminal = true;
    // --yes answers the confirmations, but serial numbers are still typed: "" leaves the first
    // unit, the number goes to the second.
    typed = {"", "2612150077"};
    // Exit 1 because one of the two units ends refused.
    EXPECT_EQ(Run({"update", "--all", "--yes", "--json", "--simulate=" + (dir / "twins.toml")}), 1) << err;
    EXPECT_TRUE(typed.empty());
    const json j = Json();
    ASSERT_EQ(j["results"].size(), 2u) << out;
    const json& left = j["results"][0];
    const json& typedFor = j["results"][1];
    EXPECT_EQ(left["outcome"], "refused") << left.dump(2);
    EXPECT_EQ(left["refusal_kind"], "serial-number");
    // running_revision tells the units apart: 28 is the one left, 27 the one typed for.
    EXPECT_EQ(left["identity"]["running_revision"], 28);
    EXPECT_EQ(typedFor["outcome"], "updated") << typedFor.dump(2);
    EXPECT_EQ(typedFor["old_firmware"], "27");
    EXPECT_EQ(typedFor["new_firmware"], "31");
    EXPECT_NE(left["identity"]["link"], typedFor["identity"]["link"]);
    // The studio's own word: only the second unit took the number and the image.
    const std::string log = Log();
    EXPECT_NE(log.find("boots bank 2, firmware 31, serial 2612150077"), std::string::npos) << log;
    // No summary from firmware 28, and no unit boots the new image with a blank serial.
    EXPECT_EQ(log.find("firmware 28 -> 31"), std::string::npos) << log;
    EXPECT_EQ(log.find("boots bank 2, firmware 31, serial blank"), std::string::npos) << log;
    for (const std::string& summary : Summaries()) EXPECT_NE(summary.find("firmware 27 -> 31"), std::string::npos) << summary;
    EXPECT_EQ(Summaries().size(), 1u) << log;
}

// ---- info ------------------------------------------------------------------------------------

TEST_F(OrvexctlTest, InfoReadsNamesAsTheRuleDoesAndLoadsAsTheWindowDoes) {
    struct Row {
        std::string file;
        int exit;
        int device;
        const char* version;
        const char* pcb;
        long size;
        const char* released;
    };
    // 5000 bytes under a real name; the path row loads this file, so its size comes back as 5000
    // instead of an embedded image's.
    WriteFile("OV8031B.BIN", std::string(5000, 'x'));
    // Rows by bare name or by path; rows with exit 1 have only their error and recognised flag
    // checked.
    const std::vector<Row> rows = {
        {"OVF031B.BIN", 0, 38, "31", "B", 212392, "2014-01-01"},
        {"XCDNT0102NC.BIN", 0, 21, "1.2", "NC", 340884, "2017-02-17"},
        {"XCUSB5V30.BIN", 0, 50, "5", "NC", 47616, "2011-07-10"},
        {dir / "OV8031B.BIN", 0, 39, "31", "B", 5000, "2014-01-01"},
        {"ovf031b.bin", 1, 0, "", "", 0, ""},
        {"OVF131B.BIN", 1, 0, "", "", 0, ""},
        {"OV8028X.BIN", 1, 0, "", "", 0, ""},
        {dir / "no/OVF031B.BIN", 1, 0, "", "", 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        EXPECT_EQ(Run({"info", row.file, "--json"}), row.exit) << err;
        const json j = Json();
        EXPECT_EQ(j["exit_code"], row.exit);
        if (row.exit == 1) {
            // Of the refused rows, OV8028X.BIN and the path into a missing directory are
            // recognised names that fail later; the others are not recognised and give the fixed
            // DeviceID error.
            const bool named = row.file.find("OV8028X") != std::string::npos || row.file.find("/no/") != std::string::npos;
            if (!named) EXPECT_EQ(j["error"], "Unable to determine DeviceID from File Name");
            EXPECT_EQ(j["recognised"], named);
            continue;
        }
        if (row.exit != 0) continue;
        EXPECT_EQ(j["device_id"], row.device);
        EXPECT_EQ(j["version"], row.version);
        EXPECT_EQ(j["pcb"], row.pcb);
        EXPECT_EQ(j["size"], row.size);
        EXPECT_EQ(j["release_date_iso"], row.released);
        // A leading '/' marks a path, loaded from the file, which also reports its file date; bare
        // names load embedded images.
        EXPECT_EQ(j["source"], row.file[0] == '/' ? "file" : "embedded");
        if (row.file[0] == '/') {
            EXPECT_TRUE(j["file_date_iso"].is_string());
        }
    }
}

// ---- usage, scenarios, no unit -----------------------------------------------------------------

TEST_F(OrvexctlTest, BadUsageAndUnreadableScenariosEndWithTwoBeforeAnythingIsTouched) {
    // Each list is a usage error: nothing, an unknown command, a unit that is not a number, --unit
    // together with --all, info without a file, an option list does not take, and --image without
    // a value.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{},
                                               {"frobnicate"},
                                               {"update", "--unit", "x"},
                                               {"update", "--unit", "1", "--all"},
                                               {"info"},
                                               {"list", "--yes"},
                                               {"update", "--image"}}) {
        SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
        EXPECT_EQ(Run(args), 2);
        EXPECT_NE(err.find("usage: orvexctl"), std::string::npos);
    }
    // A scenario with an unknown key on its third line: the error names file, line and key path,
    // and the log is never created.
    WriteFile("bad.toml", "[[unit]]\nmodel = \"Orvex 16\"\nwattage = 40\n");
    EXPECT_EQ(Run({"update", "--yes", "--simulate=" + (dir / "bad.toml")}), 2);
    EXPECT_NE(err.find("bad.toml:3: unit[1].wattage"), std::string::npos) << err;
    EXPECT_FALSE(std::ifstream(dir / "OrvexUpdate.log").good());
    // With --json a script gets an answer it can parse: the same reason and code.
    EXPECT_EQ(Run({"list", "--json", "--simulate=" + (dir / "bad.toml")}), 2);
    EXPECT_EQ(Json()["command"], "list");
    EXPECT_NE(Json()["error"].get<std::string>().find("bad.toml:3: unit[1].wattage"), std::string::npos) << out;
    EXPECT_EQ(Json()["exit_code"], 2);
    // A usage error with --json also answers in JSON, naming the command, with code 2.
    EXPECT_EQ(Run({"update", "--json", "--unit", "x"}), 2);
    EXPECT_EQ(Json()["command"], "update");
    EXPECT_EQ(Json()["exit_code"], 2);
    // A unit number past the end of the list is also exit 2, and the message gives the list's
    // size; the default studio has one entry.
    EXPECT_EQ(Run({"update", "--yes", "--unit", "5", "--simulate"}), 2);
    EXPECT_NE(err.find("there is no entry 5: the list has 1 entry"), std::string::npos) << err;
}

TEST_F(OrvexctlTest, AStudioWithoutAListedModelIsNoUnit) {
    // The studio's only unit has a model that is not in the list, so list and update both end with
    // exit 3.
    WriteFile("tavi.toml", "[[unit]]\nmodel = \"Tavi\"\n");
    EXPECT_EQ(Run({"list", "--json", "--simulate=" + (dir / "tavi.toml")}), 3);
    EXPECT_EQ(Json()["error"], "No Orvex Found!");
    EXPECT_EQ(Run({"update", "--yes", "--json", "--simulate=" + (dir / "tavi.toml")}), 3);
    EXPECT_EQ(Json()["exit_code"], 3);
}

}  // namespace
