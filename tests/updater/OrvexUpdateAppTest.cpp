/*
 * Runs the update application end to end against the POSIX platform fakes. Each test rewrites
 * plat::posix::Facts, starts COrvexUpdateApp with a window runner that drives the dialog on a
 * RecorderSurface, and then reads the log written into a fresh temporary directory. Message boxes
 * go through an answerer installed in SetUp that records each box and gives the default answer.
 * TearDown removes that answerer, closes the log and resets the facts, so one test's state does
 * not reach the next. The start-up checks, the power check, the final exit line, automatic
 * answering, unattended exit codes and image naming on the command line are covered.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "common/Log.h"
#include "platform/posix/PosixSystem.h"
#include "resources/resource.h"
#include "tests/support/EmbeddedImages.h"
#include "tests/support/FakeUnits.h"
#include "tests/support/RecorderSurface.h"
#include "tests/support/TempDir.h"
#include "updater/OrvexUpdateApp.h"

namespace {

struct Box {
    std::string text, caption;
    unsigned type;
};

class AppTest : public ::testing::Test {
protected:
    TempDir dir;
    // Declared after dir, so the temporary directory exists before the working directory moves
    // into it; the relative log name then resolves inside dir, where Log() reads it.
    ChangeDir cd{dir.path};
    std::vector<Box> boxes;
    // Counts how many times the app reached the window runner; zero means a start-up check ended
    // the run first.
    int windows = 0;

    void SetUp() override {
        // Records each box as it is shown and returns plat::DefaultAnswer, so the run goes on as
        // if the user accepted the default button.
        plat::SetMessageBoxAnswerer([this](const std::string& text, const std::string& caption, unsigned type) {
            boxes.push_back({text, caption, type});
            return plat::DefaultAnswer(type);
        });
    }
    void TearDown() override {
        plat::SetMessageBoxAnswerer(nullptr);
        orvex::LogClose();
        plat::posix::ResetFacts();
    }
    int Run() {
        // The runner stands in for the modal window: it initialises the dialog on a recording
        // surface, destroys it at once, and hands the surface's end result back as the window's
        // result.
        COrvexUpdateApp app(UnitControlFactories{}, [this](COrvexUpdateDlg& dlg) {
            ++windows;
            RecorderSurface surface;
            dlg.OnInitDialog(surface);
            dlg.OnDestroy();
            return surface.endResult;
        });
        return app.Run();
    }
    std::string Log() {
        // The log is closed before the file is read, so the text read back is the whole log and
        // later writes open it again.
        orvex::LogClose();
        return ReadFileText(dir / "OrvexUpdate.log");
    }
};

TEST_F(AppTest, StartUpChecksEndTheProcessEarlyWithoutTheExitLine) {
    struct Case {
        const char* what;
        void (*arrange)(plat::posix::SystemFacts&);
        std::string box, caption;
        unsigned type;
        std::string logged;
    } cases[] = {
        {"sockets", [](auto& f) { f.socketsOk = false; }, "Windows Sockets 1.1 could not be initialized.",
         "Orvex Firmware Update", plat::mb::Ok | plat::mb::IconError, ""},
        {"version query", [](auto& f) { f.versionOk = false; }, "GetVersionEx Failed!", "",
         plat::mb::Ok | plat::mb::IconWarning, ""},
        {"Windows 98", [](auto& f) { f.version.platformId = plat::kPlatformWindows; },
         "Orvex Firmware Update does not support this operating system.", "", plat::mb::Ok | plat::mb::IconWarning,
         "Terminating: Unsupported Operating System."},
        {"battery", [](auto& f) { f.power.acLineStatus = 0; },
         "This computer must be connected to AC power to update firmware.", "On Battery Power",
         plat::mb::Ok | plat::mb::IconError, "Terminating: On Battery Power"},
    };
    // Every case starts from default facts, no boxes, no windows and no log file, then changes the
    // one fact under test.
    for (const Case& c : cases) {
        plat::posix::ResetFacts();
        boxes.clear();
        windows = 0;
        std::filesystem::remove(dir / "OrvexUpdate.log");
        c.arrange(plat::posix::Facts());
        EXPECT_NE(Run(), 0) << c.what;
        EXPECT_EQ(windows, 0) << c.what;
        ASSERT_EQ(boxes.size(), 1u) << c.what;
        EXPECT_EQ(boxes[0].text, c.box);
        EXPECT_EQ(boxes[0].caption, c.caption);
        EXPECT_EQ(boxes[0].type, c.type);
        std::string log = Log();
        // The build line must sit at character offset 20 of the log in every case, including runs
        // that stop before the window.
        EXPECT_EQ(log.find("OrvexUpdate Built: Dec 21 2017 14:34:42"), 20u) << c.what;
        if (!c.logged.empty()) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << c.what;
        }
        // An early stop must not write the exit line that a normal run ends with.
        EXPECT_EQ(log.find("Exiting"), std::string::npos) << c.what;
    }
}

TEST_F(AppTest, OnlyAnOfflineAcLineStopsTheProgram) {
    // Both a connected status (1) and an unknown one (255) let the run reach the window; only the
    // offline status in the previous test stops it.
    for (uint8_t ac : {1, 255}) {
        plat::posix::ResetFacts();
        plat::posix::Facts().power.acLineStatus = ac;
        windows = 0;
        EXPECT_EQ(Run(), 0);
        EXPECT_EQ(windows, 1) << int(ac);
    }
    plat::posix::ResetFacts();
    // A failed power query is logged with its error code but does not stop the program.
    plat::posix::Facts().powerOk = false;
    EXPECT_EQ(Run(), 0);
    EXPECT_NE(Log().find("GetSystemPowerStatus FAILED! [00000032]"), std::string::npos);
}

TEST_F(AppTest, ARunEndsWithTheExitLineAfterTheWindow) {
    EXPECT_EQ(Run(), 0);
    std::string log = Log();
    EXPECT_EQ(log.find("OrvexUpdate Built: Dec 21 2017 14:34:42"), 20u);
    // The exit block is " Exiting", a newline, 77 asterisks and a newline.
    size_t exiting = log.find(" Exiting\n" + std::string(77, '*') + "\n");
    ASSERT_NE(exiting, std::string::npos);
    // 9 characters of " Exiting\n" plus 77 asterisks plus 1 newline: the block must end exactly at
    // the log's last character.
    EXPECT_EQ(exiting + 9 + 77 + 1, log.size()) << "exit line is last";
    EXPECT_LT(log.find("Unable to locate an Orvex!"), exiting);
}

TEST_F(AppTest, TheLogCanBeUnopenableAndTheProgramStillEndsCleanly) {
    // A directory under the log's name makes the log file impossible to open as a file.
    std::filesystem::create_directory(dir / "OrvexUpdate.log");
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(windows, 1);
}

TEST_F(AppTest, AutoAnswerFlagAnswersAndLogsEveryBox) {
    // No recording answerer here: with -autoanswer the boxes must be answered by the app itself
    // and logged.
    plat::SetMessageBoxAnswerer(nullptr);
    plat::posix::Facts().args = {"-autoanswer"};
    EXPECT_EQ(Run(), 0);
    plat::SetMessageBoxAnswerer(nullptr);
    EXPECT_NE(Log().find("Message box answered automatically [Orvex Firmware Update] Unable to locate an Orvex! -> 1"),
              std::string::npos);
}

// The window as its message loop runs it: commands posted to it arrive in turn.
int RunPostedCommands(COrvexUpdateDlg& dlg, std::vector<std::string>* calls) {
    RecorderSurface surface;
    dlg.OnInitDialog(surface);
    for (size_t i = 0; i < surface.postedCommands.size() && !surface.ended; ++i)
        dlg.OnCommand(surface.postedCommands[i], 0);
    // The unit's call list is copied before OnDestroy, because destroying the window frees the
    // unit-control object.
    if (auto* unit = dynamic_cast<ScriptedUnit*>(dlg.MixerIF())) *calls = unit->calls;
    dlg.OnDestroy();
    return surface.endResult;
}

// An unattended run tells its outcome in its exit code, and writes only the
// image it was given: one named on the command line that cannot be used is
// not replaced by an embedded one.
TEST_F(AppTest, AnUnattendedRunsExitCodeTellsItsOutcome) {
    InstallEmbeddedImages();
    // Points temporary-file locations at dir for this test; undone by unsetenv at its end.
    setenv("TMPDIR", dir.path.c_str(), 1);
    // Named relative to the working directory: a path beginning with '/' would be a flag.
    std::ofstream(dir / "XCDNT0102NC.BIN") << "the card's image";
    // A file whose name does not follow the image naming rule, so the app cannot tell what it is
    // for.
    std::ofstream(dir / "firmware.bin") << "a name the rule cannot read";
    const std::string unattended[] = {"-autoanswer", "-autoupdate"};
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* fail;  // the unit operation that fails, or ""
        bool unit;
        bool cancel;  // the confirmation is answered with Cancel
        int code;
        const char* outcome;
        bool written;
    } cases[] = {
        {"updated", {}, "", true, false, 0, "succeeded", true},
        {"write fails", {}, "SetProgrammingComplete", true, false, 1, "failed", true},
        {"another device's image", {"XCDNT0102NC.BIN"}, "", true, false, 1, "was refused", false},
        {"named image missing", {"OVF031B.BIN"}, "", true, false, 1, "was refused", false},
        {"named image unreadable", {"firmware.bin"}, "", true, false, 1, "was refused", false},
        {"no unit", {}, "", false, false, 1, "was refused", false},
        {"cancelled", {"-autoupdate"}, "", true, true, 1, "was cancelled", false},
        // Without -autoupdate nobody presses Update: the missing file gives way as ever, and the code is 0.
        {"not unattended", {"-autoanswer", "OVF031B.BIN"}, "", true, false, 0, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        orvex::LogClose();
        std::filesystem::remove(dir / "OrvexUpdate.log");
        std::vector<std::string> args = c.args;
        // Cases with no arguments, or whose first argument is an image name, run with both
        // unattended flags prepended; cases that start with a flag bring their own.
        if (c.args.empty() || c.args[0][0] != '-') args.insert(args.begin(), std::begin(unattended), std::end(unattended));
        plat::posix::Facts().args = args;
        plat::SetMessageBoxAnswerer([&c](const std::string&, const std::string&, unsigned type) {
            // The low four bits of the type select the button set, so only an OK/Cancel
            // confirmation is cancelled; every other box gets its default answer.
            return c.cancel && (type & 0xF) == plat::mb::OkCancel ? plat::id::Cancel : plat::DefaultAnswer(type);
        });
        UnitControlFactories factories;
        if (c.unit)
            factories.remote = [&c] {
                // Each unit has one default connection; fail names the operation the scripted unit
                // fails, empty for none.
                auto unit = std::make_unique<ScriptedUnit>(std::vector<FakeConnection>{{}});
                unit->fail = c.fail;
                return unit;
            };
        std::vector<std::string> calls;
        COrvexUpdateApp app(factories, [&calls](COrvexUpdateDlg& dlg) { return RunPostedCommands(dlg, &calls); });
        EXPECT_EQ(app.Run(), c.code);
        // The erase is the first step that changes the unit, so a count of one shows the image was
        // written and zero shows nothing reached it.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "EraseAlternateBank"), c.written ? 1 : 0);
        const std::string log = Log();
        if (c.outcome) {
            EXPECT_NE(log.find("Automatic: the update " + std::string(c.outcome) + ", exit code " +
                               std::to_string(c.code)),
                      std::string::npos)
                << log;
        } else {
            EXPECT_EQ(log.find("Automatic:"), std::string::npos);
        }
    }
    unsetenv("TMPDIR");
}

// Arguments starting with '-' or '/' are flags, a lone "-" included; an empty argument is skipped;
// the first remaining one is the image, even a path with backslashes.
TEST(CommandLine, TheFirstNonFlagArgumentNamesTheImage) {
    struct Case {
        std::vector<std::string> args;
        std::string file;
    } cases[] = {
        {{}, ""},
        {{"-autoanswer", "/x", "-"}, ""},
        {{"/flag", "first.bin", "second.bin"}, "first.bin"},
        {{"C:\\images\\OVF031B.BIN"}, "C:\\images\\OVF031B.BIN"},
        {{"", "a.bin"}, "a.bin"},
    };
    for (const Case& c : cases) EXPECT_EQ(COrvexUpdateApp::FirmwareFileFromArgs(c.args), c.file);
}

}  // namespace
