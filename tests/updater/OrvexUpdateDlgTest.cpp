/*
 * Tests the update window, COrvexUpdateDlg, and its serial-number dialog on a RecorderSurface that
 * records boxes, texts, fonts, visibility, list entries, child dialogs and posted commands.
 * DialogTest builds adapter and remote factories from lists of fake connections and counts how
 * many unit objects were made and closed. RefreshTest feeds the same units to both paths, with a
 * fake adapter control, to cover the refresh, image choice and serial entry. ProgrammingTest
 * drives a ScriptedUnit on the virtual clock through the erase, write, verify and completion
 * sequence and its status waits. Most tests call OnInitDialog first, since it locates the unit,
 * fills the list and shows the first entry, and read the log afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <utility>

#include "common/Log.h"
#include "platform/posix/PosixSystem.h"
#include "resources/resource.h"
#include "tests/support/EmbeddedImages.h"
#include "tests/support/FakeUnits.h"
#include "tests/support/RecorderSurface.h"
#include "tests/support/TempDir.h"
#include "updater/FirmwareRules.h"
#include "updater/OrvexUpdateDlg.h"

namespace {

// Written in binary mode so the bytes on disk are exactly the given text.
void WriteFileText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class DialogTest : public ::testing::Test {
protected:
    TempDir dir;
    ChangeDir cd{dir.path};
    RecorderSurface surface;
    // adapterMade and remoteMade count factory calls; closes is shared by every fake unit made
    // here, which adds to it when closed.
    int adapterMade = 0, remoteMade = 0, closes = 0;

    void SetUp() override {
        // Gives the system menu its About text; one test below replaces it with an empty string.
        plat::posix::SetString(IDS_ABOUTBOX, IDS_ABOUTBOX_TEXT);
        InstallEmbeddedImages();
    }
    void TearDown() override {
        orvex::LogClose();
        plat::posix::ResetFacts();
    }
    std::string Log() {
        orvex::LogClose();
        return ReadFileText(dir / "OrvexUpdate.log");
    }
    // Each factory captures its connection list by value, so every call makes a fresh fake with
    // the same connections.
    UnitControlFactories Factories(std::vector<FakeConnection> adapter, std::vector<FakeConnection> remote) {
        UnitControlFactories f;
        f.adapter = [this, adapter] {
            ++adapterMade;
            auto u = std::make_unique<FakeUnits>(adapter);
            u->closes = &closes;
            return u;
        };
        f.remote = [this, remote] {
            ++remoteMade;
            auto u = std::make_unique<FakeUnits>(remote);
            u->closes = &closes;
            return u;
        };
        f.usbCard = FakeUsbCardAccess;
        return f;
    }
};

TEST_F(DialogTest, NoImplementationFindsAUnit) {
    COrvexUpdateDlg dlg("", UnitControlFactories{});
    EXPECT_TRUE(dlg.OnInitDialog(surface));
    // The fixed furniture comes first.
    EXPECT_TRUE(surface.acceptsFiles);
    EXPECT_EQ(surface.background, IDB_BACKGROUND);
    EXPECT_EQ(surface.icon, IDR_MAINFRAME);
    ASSERT_EQ(surface.systemMenu.size(), 1u);
    // Command 0x10 is the About item; SystemCommandsSixteenToThirtyOneOpenTheAboutBox shows the
    // whole range 0x10 to 0x1F opens the about box.
    EXPECT_EQ(surface.systemMenu[0].first, 0x10u);
    EXPECT_EQ(surface.systemMenu[0].second, "&About Orvex Firmware Update...");

    ASSERT_EQ(surface.boxes.size(), 1u);
    EXPECT_EQ(surface.boxes[0].text, "Unable to locate an Orvex!");
    EXPECT_EQ(surface.boxes[0].caption, "Orvex Firmware Update");
    EXPECT_EQ(surface.boxes[0].type, plat::mb::Ok);
    EXPECT_TRUE(surface.ended);
    EXPECT_EQ(surface.endResult, 0);
    EXPECT_EQ(dlg.MixerIF(), nullptr);
    // The wait cursor shown during the search must be popped as often as it was pushed, even when
    // no unit is found.
    EXPECT_EQ(plat::posix::Facts().waitCursorDepth, 0) << "cursor restored";
    std::string log = Log();
    // The adapter path is tried and logged before the failure box is shown.
    EXPECT_LT(log.find("Trying to locate Orvex using Tarsel"), log.find("Unable to locate an Orvex!"));
}

TEST_F(DialogTest, EmptySystemMenuStringAddsNoItem) {
    plat::posix::SetString(IDS_ABOUTBOX, "");
    COrvexUpdateDlg dlg("", UnitControlFactories{});
    dlg.OnInitDialog(surface);
    EXPECT_TRUE(surface.systemMenu.empty());
}

TEST_F(DialogTest, AdapterWithNoConnectionsFallsBackToTheRemotePath) {
    // The adapter factory yields no connections and the remote one yields a single default
    // connection, so both paths are made and the remote one is used.
    COrvexUpdateDlg dlg("", Factories({}, {{}}));
    dlg.OnInitDialog(surface);
    EXPECT_EQ(adapterMade, 1);
    EXPECT_EQ(remoteMade, 1);
    EXPECT_FALSE(surface.ended);
    ASSERT_EQ(surface.list.size(), 1u);
    std::string log = Log();
    EXPECT_NE(log.find("Found Orvex Using Tarsel. Number Of Connections: 0"), std::string::npos);
    EXPECT_NE(log.find("Found Orvex MIDI/IrDA. Number Of Connections: 1"), std::string::npos);
    EXPECT_NE(log.find("Found Orvex 16 connected via Port 1"), std::string::npos);
    // Ready view with bold notices.
    for (int id = IDC_NOTICE1; id <= IDC_CONGRATULATIONS; ++id) {
        EXPECT_EQ(surface.fonts[id].face, "Tahoma");
        EXPECT_EQ(surface.fonts[id].height, 13);
        EXPECT_EQ(surface.fonts[id].weight, 700);
    }
    EXPECT_TRUE(surface.visible[IDC_UPDATE]);
    EXPECT_FALSE(surface.visible[plat::kIdOk]);

    // Closing the window closes and frees the unit-control object.
    dlg.OnDestroy();
    // The fake counts one close, and MixerIF then returns null, so the unit object is gone.
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(dlg.MixerIF(), nullptr);
}

TEST_F(DialogTest, ShiftAndControlSkipTheAdapter) {
    // Only with both keys held is the adapter path skipped: its log line is absent and the remote
    // factory is used.
    plat::posix::Facts().shiftDown = plat::posix::Facts().controlDown = true;
    COrvexUpdateDlg dlg("", Factories({{}}, {{}}));
    dlg.OnInitDialog(surface);
    EXPECT_EQ(remoteMade, 1);
    std::string log = Log();
    EXPECT_NE(log.find("User is pressing CONTROL+SHIFT: Ignoring Tarsel Card"), std::string::npos);
    EXPECT_EQ(log.find("Trying to locate Orvex using Tarsel"), std::string::npos);
}

TEST_F(DialogTest, ListEntriesFollowTheUnitAndCardRules) {
    // Device 128 is listed under its description with no card entry, which makes it a plain
    // neighbour in the cases below.
    FakeConnection relay{128, "Harken Relay 4x4 connected via Port 2"};
    struct Case {
        const char* what;
        std::vector<FakeConnection> units;
        std::vector<std::string> entries;
        std::vector<uint32_t> words;
        std::vector<std::string> logged;
    } cases[] = {
        {"two units, the first with a VA-VOVUZ card",
         {{38, "Orvex 16 connected via Port 1", 21}, relay},
         {"Orvex 16 connected via Port 1", "VA-VOVUZ in Orvex 16 connected via Port 1",
          "Harken Relay 4x4 connected via Port 2"},
         {0, 0x10000, 1},
         {"Found VA-VOVUZ in Orvex 16 connected via Port 1"}},
        {"Tavi and Orvex(n) are not listed", {{49, "Tavi"}, {96, "Orvex(n)"}, relay},
         {"Harken Relay 4x4 connected via Port 2"}, {2}, {}},
        {"VI-RIZO through the adapter card is not listed", {{38, "U", 19, orvex::kConnectionAdapter}}, {"U"}, {0}, {}},
        {"VI-RIZO over MIDI", {{38, "U", 19, orvex::kConnectionMidi, 28}}, {"U", "VI-RIZO in U"}, {0, 0x10000}, {}},
        {"VI-RIZO with firmware 18", {{38, "U", 19, orvex::kConnectionMidi, 18}}, {"U"}, {0}, {}},
        {"DI-ZO with firmware 21", {{39, "U", 24, orvex::kConnectionMidi, 21}}, {"U"}, {0}, {}},
        {"DI-ZO with firmware 31", {{39, "U", 24, orvex::kConnectionMidi, 31}}, {"U", "DI-ZO in U"}, {0, 0x10000},
         {"Found DI-ZO in U"}},
        {"DU-RA and VA-VO are only logged", {{38, "U", 20}, {38, "V", 25}}, {"U", "V"}, {0, 1},
         {"Found DU-RA in U", "Found VA-VO in V"}},
        {"DO-ZAZ over MIDI without card access",
         {{.deviceID = 38, .description = "U", .xslot = 50, .type = orvex::kConnectionMidi, .usbCard = false}}, {"U"},
         {0}, {"Found DO-ZAZ in U"}},
        {"DO-ZAZ over MIDI with card access", {{38, "U", 50, orvex::kConnectionMidi}}, {"U", "DO-ZAZ in U"},
         {0, 0x10000}, {"Found DO-ZAZ in U"}},
        {"failed description skips the unit", {{38, "U", 0, 3, 28, 0, true}, relay},
         {"Harken Relay 4x4 connected via Port 2"}, {1}, {}},
    };
    for (const Case& c : cases) {
        RecorderSurface s;
        std::filesystem::remove(dir / "OrvexUpdate.log");
        COrvexUpdateDlg dlg("", Factories({}, c.units));
        dlg.OnInitDialog(s);
        EXPECT_EQ(s.list, c.entries) << c.what;
        ASSERT_EQ(s.listData.size(), c.entries.size()) << c.what;
        // Each entry's item data is its own list index; ListItem maps that index to the word
        // telling what the entry is. In the first case the words {0, 0x10000, 1} are unit 0, the
        // card in unit 0 and unit 1.
        for (size_t i = 0; i < c.words.size(); ++i) {
            EXPECT_EQ(s.listData[i], i) << c.what;
            // In the case with two unlisted units the relay still gets word 2, its index among the
            // connections, not its place in the list.
            EXPECT_EQ(dlg.ListItem(static_cast<int>(i)), c.words[i]) << c.what;
        }
        EXPECT_EQ(s.selection, 0) << c.what;
        std::string log = Log();
        for (const std::string& line : c.logged) {
            size_t times = 0;
            // Counts occurrences, so a line logged twice by the refresh fails as surely as a
            // missing one.
            for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++times;
            EXPECT_EQ(times, 1u) << c.what << ": " << line;
        }
    }
}

TEST_F(DialogTest, DoZazLockoutIsShownAndTheCardIsNotListed) {
    // An adapter connection whose card reports the lockout: the box is shown, the unit entry
    // stays, the card gets no entry and the window stays open.
    COrvexUpdateDlg dlg("", Factories({{38, "U", 50, orvex::kConnectionAdapter, 28, 1}}, {}));
    dlg.OnInitDialog(surface);
    ASSERT_EQ(surface.boxes.size(), 1u);
    EXPECT_EQ(surface.boxes[0].text,
              "DO-ZAZ causing Front Panel Lockout!\n\nIf the DO-ZAZ is connected to a computer,\nthe Orvex cannot be "
              "connected via Tarsel or MIDI!");
    EXPECT_EQ(surface.boxes[0].type, plat::mb::Ok | plat::mb::IconError);
    EXPECT_EQ(surface.list.size(), 1u);
    EXPECT_FALSE(surface.ended);
    EXPECT_NE(Log().find("DO-ZAZ causing Front Panel Lockout!"), std::string::npos);
}

TEST_F(DialogTest, UnitsThatCannotBeListedEndTheWindowWithNoOrvexFound) {
    FakeConnection undescribed{38, "U"};
    undescribed.describeFails = true;
    // One device that is never listed, and two units whose descriptions cannot be read; both leave
    // the list empty.
    const std::vector<FakeConnection> cases[] = {{{49, "Tavi"}}, {undescribed, undescribed}};
    for (const std::vector<FakeConnection>& units : cases) {
        SCOPED_TRACE(units.size());
        RecorderSurface s;
        std::filesystem::remove(dir / "OrvexUpdate.log");
        COrvexUpdateDlg dlg("", Factories({}, units));
        dlg.OnInitDialog(s);
        ASSERT_EQ(s.boxes.size(), 1u);
        EXPECT_EQ(s.boxes[0].text, "No Orvex Found!");
        EXPECT_EQ(s.boxes[0].caption, "Orvex Firmware Update");
        EXPECT_TRUE(s.ended);
        EXPECT_EQ(dlg.GetOutcome(), COrvexUpdateDlg::Outcome::kRefused);
        const std::string log = Log();
        EXPECT_NE(log.find("No Orvex Found!"), std::string::npos);
        // No unit may be reported as found when none could be listed.
        EXPECT_EQ(log.find("Found U"), std::string::npos);
    }
}

TEST_F(DialogTest, TheListStopsAtSixteenEntries) {
    // Twelve units with a card each would make 24 entries; the list stops at 16. Entry 15 is the
    // card of unit 7, hence 0x10007, and unit 8 is only logged.
    std::vector<FakeConnection> units(12, FakeConnection{38, "U", 21});
    COrvexUpdateDlg dlg("", Factories({}, units));
    dlg.OnInitDialog(surface);
    EXPECT_EQ(surface.list.size(), 16u);
    EXPECT_EQ(dlg.ListItem(15), 0x10007u);
    EXPECT_NE(Log().find("Unit list full: U not listed"), std::string::npos);
}

// A description longer than the window's buffers is cut to them: 259
// characters in the list (card entries included), 255 as the unit's.
TEST_F(DialogTest, LongDescriptionsAreCutToTheirBuffers) {
    const std::string longText(400, 'd');
    COrvexUpdateDlg dlg("", Factories({}, {FakeConnection{38, longText, 21}}));
    dlg.OnInitDialog(surface);
    ASSERT_EQ(surface.list.size(), 2u);
    EXPECT_EQ(surface.list[0], longText.substr(0, 259));
    // The card prefix is 12 characters, so 247 characters of the description fit in 259.
    EXPECT_EQ(surface.list[1], "VA-VOVUZ in " + longText.substr(0, 259 - 12));
    EXPECT_EQ(std::string(dlg.UnitDescription()), longText.substr(0, 255));
}

TEST_F(DialogTest, ViewsShowTheirControlSets) {
    COrvexUpdateDlg dlg("", Factories({}, {{}}));
    dlg.OnInitDialog(surface);
    const int controls[] = {IDC_NOTICE1, IDC_NOTICE2,     IDC_NOTICE3, IDC_DONT_INTERRUPT, IDC_PROGRAMMING,
                            IDC_PROGRESS, IDC_CONGRATULATIONS, plat::kIdCancel, IDC_UPDATE, plat::kIdOk};
    // Rows are views 0 to 2: the ready view with notices, Cancel and Update; the view with the
    // do-not-interrupt text, status line and progress bar; and the finished view with the
    // congratulations and OK.
    const bool shown[3][10] = {
        {1, 1, 1, 0, 0, 0, 0, 1, 1, 0},
        {0, 0, 0, 1, 1, 1, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0, 1, 0, 0, 1},
    };
    for (int view = 0; view < 3; ++view) {
        dlg.SetView(view);
        for (int i = 0; i < 10; ++i) EXPECT_EQ(surface.visible[controls[i]], shown[view][i]) << view << " " << i;
    }
    auto before = surface.visible;
    // Views outside 0 to 2 must change nothing on the surface.
    dlg.SetView(3);
    dlg.SetView(-1);
    EXPECT_EQ(surface.visible, before);
}

TEST_F(DialogTest, SystemCommandsSixteenToThirtyOneOpenTheAboutBox) {
    COrvexUpdateDlg dlg("", Factories({}, {{}}));
    dlg.OnInitDialog(surface);
    // Each of the 16 commands opens one about box; the About item is only the first of the range.
    for (unsigned cmd = 0x10; cmd <= 0x1F; ++cmd) EXPECT_TRUE(dlg.OnSysCommand(cmd)) << cmd;
    EXPECT_EQ(surface.childDialogs, std::vector<int>(16, IDD_ABOUTBOX));
    // Commands below 0x10, above 0x1F and the standard close and minimize commands return false
    // and open no box.
    for (unsigned cmd : {0x0u, 0x20u, 0xF060u, 0xF020u}) EXPECT_FALSE(dlg.OnSysCommand(cmd)) << cmd;
    EXPECT_EQ(surface.childDialogs.size(), 16u);
}

TEST_F(DialogTest, NoticesAreBlueAndLabelsTransparent) {
    COrvexUpdateDlg dlg("", UnitControlFactories{});
    for (int id = IDC_NOTICE1; id <= IDC_CONGRATULATIONS; ++id) {
        // The notices are drawn in blue on a transparent background.
        EXPECT_TRUE(dlg.GetControlColours(id).blueText) << id;
        EXPECT_TRUE(dlg.GetControlColours(id).transparent) << id;
    }
    for (int id : {-1, IDC_SERIAL, IDC_PCBREV, IDC_CURRENT_VERSION, IDC_CURRENT_DATE, IDC_NEW_VERSION, IDC_NEW_DATE,
                   IDC_ALT_VERSION, IDC_ALT_DATE, IDC_ALT_VERSION_LABEL, IDC_ALT_DATE_LABEL, IDC_MANUFACTURE_DATE}) {
        EXPECT_FALSE(dlg.GetControlColours(id).blueText) << id;
        EXPECT_TRUE(dlg.GetControlColours(id).transparent) << id;
    }
    // The list, bar and buttons are drawn with neither blue text nor a transparent background.
    for (int id : {IDC_UNITS, IDC_PROGRESS, IDC_UPDATE, plat::kIdOk, plat::kIdCancel}) {
        EXPECT_FALSE(dlg.GetControlColours(id).blueText) << id;
        EXPECT_FALSE(dlg.GetControlColours(id).transparent) << id;
    }
}

TEST_F(DialogTest, CloseAndCancelEndTheWindow) {
    for (int id : {plat::kIdOk, plat::kIdCancel}) {
        RecorderSurface s;
        COrvexUpdateDlg dlg("", Factories({}, {{}}));
        dlg.OnInitDialog(s);
        dlg.OnCommand(id, 0);
        EXPECT_TRUE(s.ended);
        // The window's result is the id of the button that closed it.
        EXPECT_EQ(s.endResult, id);
    }
}

}  // namespace

// ---- the refresh, serial entry and programming against scripted units ----------

namespace {

class RefreshTest : public DialogTest {
protected:
    // Both factories make the same units, and made points at the most recent one, valid only while
    // the dialog owns it.
    UnitControlFactories Units(std::vector<FakeConnection> units, FakeUnits** made = nullptr) {
        UnitControlFactories f;
        f.remote = [units, made] {
            auto u = std::make_unique<FakeUnits>(units);
            if (made) *made = u.get();
            return u;
        };
        f.adapter = [units, made] {
            auto u = std::make_unique<FakeUnits>(units);
            if (made) *made = u.get();
            return u;
        };
        // Gives the refresh the adapter model and firmware the Tarsel check compares.
        f.adapterControl = FakeAdapterControl;
        return f;
    }
};

TEST_F(RefreshTest, TheTarselFirmwareMustSuitTheUnitsFirmware) {
    struct Case {
        uint8_t unit;
        uint32_t model, adapter;
        // In the table: model 36 needs revision 20 with unit firmware 5 and 22 with firmware 12;
        // model 37 needs 23 or higher with firmware 28; model 40 is not checked.
        const char* refusal;  // start of the box text, null when the unit is shown
    } cases[] = {
        {9, 36, 0, nullptr},
        {12, 36, 22, nullptr},
        {5, 37, 21, nullptr},
        {5, 40, 0, nullptr},  // Tarsel-X: not checked
        {5, 36, 22, "The Tarsel Firmware MUST be Revision 20 to function with"},
        {12, 36, 21, "The Tarsel Firmware MUST be Revision 22 to function with"},
        {28, 37, 22, "The Tarsel Firmware MUST be Revision 23 or higher"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.unit) << " " << c.model << " " << c.adapter);
        orvex::LogClose();
        std::filesystem::remove(dir / "OrvexUpdate.log");
        RecorderSurface s;
        FakeConnection unit;
        unit.type = orvex::kConnectionAdapter;
        unit.firmware = c.unit;
        unit.adapterModel = c.model;
        unit.adapterFirmware = c.adapter;
        COrvexUpdateDlg dlg("", Units({unit}));
        dlg.OnInitDialog(s);
        EXPECT_EQ(s.ended, c.refusal != nullptr);
        if (!c.refusal) {
            EXPECT_TRUE(s.boxes.empty());
            continue;
        }
        ASSERT_EQ(s.boxes.size(), 1u);
        // rfind with position 0 only matches at the start, so this checks that the box text begins
        // with the expected refusal.
        EXPECT_EQ(s.boxes[0].text.rfind(c.refusal, 0), 0u) << s.boxes[0].text;
        EXPECT_EQ(s.boxes[0].caption, "Orvex Firmware Update");
        EXPECT_EQ(s.boxes[0].type, plat::mb::Ok | plat::mb::IconWarning);
        const std::string log = Log();
        // The invalid adapter firmware is logged before the failure of the refresh it causes.
        EXPECT_LT(log.find("Tarsel Firmware Invalid!"), log.find("UpdateSelectedConnection Failed!"));
    }
}

TEST_F(RefreshTest, AFailedPrepareEndsTheWindowWithoutABox) {
    FakeUnits* made = nullptr;
    UnitControlFactories f = Units({{}}, &made);
    auto remote = f.remote;
    f.adapter = nullptr;
    // Wraps the remote factory so the failing prepare status is set on the fake after the inner
    // factory has made it and stored it in made.
    f.remote = [remote, &made] {
        auto u = remote();
        made->prepareStatus = orvex::kStatusFailure;
        return u;
    };
    COrvexUpdateDlg dlg("", f);
    dlg.OnInitDialog(surface);
    EXPECT_TRUE(surface.ended);
    EXPECT_TRUE(surface.boxes.empty());
    EXPECT_NE(Log().find("m_pMixerIF->PrepareForProgramming: FAILED!"), std::string::npos);
}

TEST_F(RefreshTest, NoImageForTheBoardEndsTheWindow) {
    FakeConnection unit;
    unit.xslot = 24;  // DI-ZO on PCB A: no image
    unit.xslotPcb = 1;
    COrvexUpdateDlg dlg("", Units({unit}));
    dlg.OnInitDialog(surface);
    ASSERT_FALSE(surface.ended);
    // Selecting entry 1, the card, makes the dialog look for an image for that board; none exists,
    // so the window ends with a warning.
    surface.selection = 1;
    dlg.OnCommand(IDC_UNITS, plat::kCbnSelChange);
    EXPECT_TRUE(surface.ended);
    ASSERT_EQ(surface.boxes.size(), 1u);
    EXPECT_EQ(surface.boxes[0].text, "Unable to determine New Firmware Version!");
    EXPECT_EQ(surface.boxes[0].type, plat::mb::Ok | plat::mb::IconWarning);
    const std::string log = Log();
    EXPECT_NE(log.find("OnSelChangeModel"), std::string::npos);
    EXPECT_NE(log.find("Unable to determine New Firmware Version!"), std::string::npos);
}

// The second pass either takes the right number or is cancelled, which ends the window.
TEST_F(RefreshTest, ASerialOfAnotherDeviceIsAskedForAgainUntilItMatchesOrTheUserCancels) {
    // An empty second entry means the second serial dialog is answered with Cancel.
    for (const char* second : {"2612150123", ""}) {
        SCOPED_TRACE(second);
        orvex::LogClose();
        std::filesystem::remove(dir / "OrvexUpdate.log");
        RecorderSurface s;
        FakeConnection unit;
        unit.serial = 0x27C0F001;  // a valid Orvex 8 number read from an Orvex 16
        FakeUnits* made = nullptr;
        // Each script runs on one child dialog in the order they are opened: the first types a
        // number that does not fit the device, the second the right number or nothing.
        for (std::string typed : {"2712150001", second}) {
            s.childScripts.push_back([typed](plat::IDialogHandler& d, RecorderSurface& child) {
                child.texts[IDC_SERIAL_EDIT] = typed;
                d.OnCommand(typed.empty() ? plat::kIdCancel : plat::kIdOk, 0);
            });
        }
        COrvexUpdateDlg dlg("", Units({unit}, &made));
        dlg.OnInitDialog(s);
        ASSERT_EQ(s.boxes.size(), 2u);
        for (const RecordedBox& b : s.boxes) {
            EXPECT_EQ(b.text, "Serial Number does not match Device ID!");
            EXPECT_EQ(b.type, plat::mb::Ok | plat::mb::IconWarning);
        }
        EXPECT_EQ(s.childDialogs.size(), 2u);
        if (*second) {
            EXPECT_FALSE(s.ended);
            // After the starting value, only the number that matches the device is written.
            EXPECT_EQ(made->serialsWritten, (std::vector<uint32_t>{0x27C0F001, kFakeOrvex16Serial}));
            EXPECT_EQ(s.texts[IDC_SERIAL], "2612150123");
        } else {
            EXPECT_TRUE(s.ended);
            EXPECT_EQ(dlg.GetOutcome(), COrvexUpdateDlg::Outcome::kCancelled);
            EXPECT_EQ(made->serialsWritten, (std::vector<uint32_t>{0x27C0F001}));
            // A cancelled entry leaves the serial field empty rather than showing the unread
            // number.
            EXPECT_EQ(s.texts[IDC_SERIAL], "") << "no serial is shown";
            EXPECT_NE(Log().find("Invalid Serial Number. User Pressed Cancel."), std::string::npos);
        }
    }
}

TEST_F(RefreshTest, SerialEntryFailuresEndTheWindow) {
    struct Case {
        const char* what;
        uint32_t writeStatus;
        uint8_t statusAfter;
        std::string box;  // empty: none
        std::string logged;
    } cases[] = {
        {"cancel", 0, 0, "", "Invalid Serial Number. User Pressed Cancel."},
        {"write refused", orvex::kStatusFailure, 0, "", "EnterSerialNumber: the serial number was not written [1]"},
        // An argument out of range: nothing was written, and a unit with nothing to
        // store would pass the wait as finished.
        {"write out of range", orvex::kStatusOutOfRange, 0, "",
         "EnterSerialNumber: the serial number was not written [2]"},
        {"store never settles", 0, orvex::kProgPIP, "Wait for WriteSerialNumber Failed!\n\nTIMEOUT",
         "Wait for WriteSerialNumber Failed!\n\nTIMEOUT"},
        {"store fails", 0, orvex::kProgPGMERR, "Wait for WriteSerialNumber Failed!\n\nPGMERR",
         "Wait for WriteSerialNumber Failed!\n\nPGMERR"},
        {"store damaged", 0, orvex::kProgTXERR, "Wait for WriteSerialNumber Failed!\n\nTXERR",
         "Wait for WriteSerialNumber Failed!\n\nTXERR"},
    };
    // Timed waits run on the virtual clock, so the timeout case can be measured with
    // plat::ClockMicros.
    plat::UseVirtualClock(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        orvex::LogClose();
        std::filesystem::remove(dir / "OrvexUpdate.log");
        RecorderSurface s;
        FakeConnection unit;
        // A zero serial makes the refresh ask for a number; statusAfter is what the unit reports
        // while storing it.
        unit.serial = 0;
        unit.status = c.statusAfter;
        FakeUnits* made = nullptr;
        UnitControlFactories f = Units({unit}, &made);
        auto remote = f.remote;
        f.adapter = nullptr;
        // Sets the status returned by the serial write on the fake the inner factory has just
        // made.
        f.remote = [remote, &made, &c] {
            auto u = remote();
            made->writeSerialStatus = c.writeStatus;
            return u;
        };
        s.childScripts.push_back([&c](plat::IDialogHandler& d, RecorderSurface& child) {
            child.texts[IDC_SERIAL_EDIT] = "2612150123";
            d.OnCommand(std::string(c.what) == "cancel" ? plat::kIdCancel : plat::kIdOk, 0);
        });
        COrvexUpdateDlg dlg("", f);
        const uint64_t start = plat::ClockMicros();
        dlg.OnInitDialog(s);
        EXPECT_TRUE(s.ended);
        EXPECT_EQ(dlg.GetOutcome(), std::string(c.what) == "cancel" ? COrvexUpdateDlg::Outcome::kCancelled
                                                                     : COrvexUpdateDlg::Outcome::kFailed);
        if (c.box.empty()) {
            EXPECT_TRUE(s.boxes.empty());
        } else {
            ASSERT_EQ(s.boxes.size(), 1u);
            EXPECT_EQ(s.boxes[0].text, c.box);
            EXPECT_EQ(s.boxes[0].caption, "Orvex Firmware Update");
            EXPECT_EQ(s.boxes[0].type, plat::mb::Ok);
            EXPECT_EQ(s.texts[IDC_PROGRAMMING], "Writing Serial Number... Please wait...");
        }
        // A store that stays in progress must give up just after its 1000 ms limit and within 100
        // ms of it.
        if (c.statusAfter == orvex::kProgPIP) {
            const double ms = double(plat::ClockMicros() - start) / 1000;
            EXPECT_GT(ms, 1000);
            EXPECT_LT(ms, 1100);
        }
        if (!c.logged.empty()) {
            EXPECT_NE(Log().find(c.logged), std::string::npos);
        }
    }
    plat::UseVirtualClock(false);
}

TEST_F(RefreshTest, ImageNamesThatDoNotFitTheTableArePassedOver) {
    // 18 names: one too long for its slot, and two past the table's sixteen.
    static const unsigned char kByte[] = {0};
    // A 20-character name is too long for its slot and passed over; the 15 generated names and
    // OVF031B.BIN fill the 16 slots, so OVF032B.BIN is the one that no longer fits.
    std::vector<std::string> names = {"AAAAAAAAAAAAAAAA.BIN"};
    for (int i = 0; i < 15; ++i) names.push_back("XCFW0" + std::to_string(10 + i) + "A.BIN");
    names.push_back("OVF031B.BIN");
    names.push_back("OVF032B.BIN");
    std::vector<plat::RawResource> table;
    // Each entry holds c_str pointers into names, which outlives the dialog in this test.
    for (const std::string& n : names) table.push_back({n.c_str(), kByte, 1});
    plat::posix::SetRawResources(table.data(), unsigned(table.size()));
    COrvexUpdateDlg dlg("", Units({{}}));
    dlg.OnInitDialog(surface);
    EXPECT_EQ(dlg.ResourceNameCount(), 16);
    EXPECT_EQ(std::string(dlg.ResourceName(15)), "OVF031B.BIN");
    // Of the accepted names only OVF031B.BIN is chosen as the image for the default unit.
    EXPECT_EQ(std::string(dlg.FirmwareFile()), "OVF031B.BIN");
    const std::string log = Log();
    EXPECT_NE(log.find("Embedded image name too long: AAAAAAAAAAAAAAAA.BIN not used"), std::string::npos);
    EXPECT_NE(log.find("Embedded image table full: OVF032B.BIN not used"), std::string::npos);
}

// Past the release-date table a new version has no date: an embedded image
// shows "Unknown", a user's file keeps the date of the file.
TEST_F(RefreshTest, ANewVersionPastTheDateTableShowsUnknownOrTheFilesDate) {
    static const unsigned char kByte[] = {0};
    const plat::RawResource table[] = {{"OVF040B.BIN", kByte, 1}};
    plat::posix::SetRawResources(table, 1);
    COrvexUpdateDlg embedded("", Units({{}}));
    embedded.OnInitDialog(surface);
    ASSERT_FALSE(surface.ended);
    EXPECT_EQ(surface.texts[IDC_NEW_VERSION], "40");
    EXPECT_EQ(surface.texts[IDC_NEW_DATE], "Unknown");

    const std::string path = dir / "OVF045B.BIN";
    // The date is read before and after writing the file, so the check holds if the day changes in
    // between.
    const std::string before = rules::FormatDate(plat::GetLocalTime());
    WriteFileText(path, "x");
    RecorderSurface s;
    COrvexUpdateDlg named(path.c_str(), Units({{}}));
    named.OnInitDialog(s);
    const std::string after = rules::FormatDate(plat::GetLocalTime());
    ASSERT_FALSE(s.ended);
    EXPECT_EQ(s.texts[IDC_NEW_VERSION], "45");
    EXPECT_TRUE(s.texts[IDC_NEW_DATE] == before || s.texts[IDC_NEW_DATE] == after)
        << s.texts[IDC_NEW_DATE] << ": the file was written just now";
}

class ProgrammingTest : public DialogTest {
protected:
    ScriptedUnit* unit = nullptr;
    std::unique_ptr<COrvexUpdateDlg> dlg;

    void SetUp() override {
        DialogTest::SetUp();
        // Every programming test runs on the virtual clock, so the status waits are timed without
        // real waiting.
        plat::UseVirtualClock(true);
    }
    void TearDown() override {
        // The dialog is destroyed before the clock is reset, so its unit is closed first.
        if (dlg) dlg->OnDestroy();
        plat::UseVirtualClock(false);
        DialogTest::TearDown();
    }
    // arrange runs on the scripted unit as soon as it is made, before the dialog uses it; unit
    // keeps a pointer to it for the checks.
    void Open(const std::function<void(ScriptedUnit&)>& arrange, FakeConnection c = {}) {
        UnitControlFactories f;
        f.remote = [this, arrange, c] {
            auto u = std::make_unique<ScriptedUnit>(std::vector<FakeConnection>{c});
            unit = u.get();
            arrange(*u);
            return u;
        };
        f.usbCard = FakeUsbCardAccess;
        dlg = std::make_unique<COrvexUpdateDlg>("", f);
        dlg->OnInitDialog(surface);
        // An ASSERT in a helper only leaves the helper; the caller goes on with whatever Open set
        // up.
        ASSERT_FALSE(surface.ended);
    }
};

// Each failure shows its text under the status line of its stage.
TEST_F(ProgrammingTest, EveryFailingStepHasItsTextThenTheCancelAndTheFailureBox) {
    const std::string erasing = "Erasing Alternate Firmware...", writing = "Programming Firmware...",
                      verifying = "Verifying Firmware...";
    struct Case {
        std::string fail;
        uint32_t at;
        uint8_t flags;  // erase, packet or verify status
        std::string text;
        bool logged;
        // A reference to one of the three status strings above, which outlive the table.
        const std::string& stage;
    } cases[] = {
        {"SelectXSlotFirmware", 0, 0, "ProgramEEPROM: SelectXSlotFirmware Failed!\n", true, erasing},
        {"SelectAlternateBank", 0, 0, "ProgramEEPROM: SelectAlternateBank Failed!\n", true, erasing},
        // Logged as "ProgramEEPROM: WaitForResponse Failed!", a line of its own.
        {"WaitForResponse", 0, 0, "ProgramEEPROM: WaitForResponse Failed!\n", true, erasing},
        // An erase that never started must not pass its wait as finished.
        {"EraseAlternateBank", 0, 0, "ProgramEEPROM: EraseAlternateBank Failed!\n", true, erasing},
        {"erase status", 0, orvex::kProgPGMERR, "Wait for Erase EEPROM Failed!\n\nPGMERR", true, erasing},
        {"erase status", 0, orvex::kProgTXERR, "Wait for Erase EEPROM Failed!\n\nTXERR", true, erasing},
        {"erase status", 0, orvex::kProgPIP, "Wait for Erase EEPROM Failed!\n\nTIMEOUT", true, erasing},
        {"WriteFirmwarePacket", 7, 0, "WriteFirmwarePacket Failed!", false, writing},
        {"packet status", 1659, orvex::kProgTXERR, "Wait for Write Firmware Packet Failed!\n\nTXERR", true, writing},
        {"packet status", 3, orvex::kProgPIP, "Wait for Write Firmware Packet Failed!\n\nTIMEOUT", true, writing},
        {"packet status", 4, orvex::kProgPAKRDY, "Wait for Write Firmware Packet Failed!\n\nTIMEOUT", true, writing},
        {"RequestVerifyPacket", 0, 0, "RequestVerifyPacket Failed!", false, verifying},
        {"verify status", 9, orvex::kProgPGMERR | orvex::kProgTXERR, "Wait for Verify Packet Failed!\n\nPGMERR\nTXERR",
         true, verifying},
        {"verify status", 10, orvex::kProgPAKRDY | orvex::kProgPIP, "Wait for Verify Packet Failed!\n\nPIP\nPAKRDY",
         true, verifying},
        {"verify status", 11, orvex::kProgPIP, "Wait for Verify Packet Failed!\n\nTIMEOUT", true, verifying},
        {"ReadVerifyPacket", 12, 0, "ReadVerifyPacket Failed!", false, verifying},
        {"compare", 1659, 0, "Firmware Verify Failed!", false, verifying},
        {"SetProgrammingComplete", 0, 0, "SetProgrammingComplete Failed!", true, verifying},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Each case gets a fresh dialog and clock: TearDown destroys the previous dialog and SetUp
        // turns the virtual clock on again.
        TearDown();
        orvex::LogClose();
        std::filesystem::remove(dir / "OrvexUpdate.log");
        surface = RecorderSurface{};
        SetUp();
        Open([&c](ScriptedUnit& u) {
            u.fail = c.fail;
            u.failAt = c.at;
            // Only the erase case changes the erase status; packet and verify statuses take the
            // flags, and the verify status becomes PAKRDY outside the verify cases so that stage
            // passes.
            if (c.fail == "erase status") u.eraseStatus = c.flags;
            u.packetStatus = u.verifyStatus = c.flags;
            if (c.fail != "verify status") u.verifyStatus = orvex::kProgPAKRDY;
        });
        dlg->OnUpdate();
        // The first box is the confirmation, the second the step's failure text and the third the
        // overall failure.
        ASSERT_EQ(surface.boxes.size(), 3u);
        EXPECT_EQ(surface.boxes[1].text, c.text);
        EXPECT_EQ(surface.boxes[1].caption, "Orvex Firmware Update");
        EXPECT_EQ(surface.boxes[1].type, plat::mb::Ok);
        EXPECT_EQ(surface.boxes[2].text, "Updating the Firmware on the Orvex FAILED!");
        // Each failure cancels the programming on the unit exactly once.
        EXPECT_EQ(unit->cancels, 1u);
        EXPECT_EQ(surface.texts[IDC_PROGRAMMING], c.stage);
        EXPECT_TRUE(surface.visible[IDC_UPDATE]);
        EXPECT_EQ(dlg->GetOutcome(), COrvexUpdateDlg::Outcome::kFailed);
        const std::string log = Log();
        // Some failure texts are shown but not logged; logged tells which.
        EXPECT_EQ(log.find(c.text) != std::string::npos, c.logged) << log;
    }
}

// The status line names each stage as it begins, and only then.
TEST_F(ProgrammingTest, TheStatusLineNamesEachStage) {
    Open([](ScriptedUnit&) {});
    // Clears the record of texts set during OnInitDialog, so only texts set by the update are
    // counted.
    surface.textsSet.clear();
    dlg->OnUpdate();
    ASSERT_TRUE(surface.visible[IDC_CONGRATULATIONS]);
    EXPECT_EQ(dlg->GetOutcome(), COrvexUpdateDlg::Outcome::kUpdated);
    std::vector<std::string> lines;
    for (const auto& [id, text] : surface.textsSet)
        if (id == IDC_PROGRAMMING) lines.push_back(text);
    EXPECT_EQ(lines, (std::vector<std::string>{"Erasing Alternate Firmware...", "Programming Firmware...",
                                               "Verifying Firmware..."}));
}

// A register 9 that cannot be read leaves only bit 7 to write: the bit that
// chooses the completion command is what the step is for.
TEST_F(ProgrammingTest, AVaVovuzCardSkipsTheBankAndSetsBitSevenOfRegisterNine) {
    for (bool readable : {true, false}) {
        SCOPED_TRACE(readable ? "register 9 read" : "register 9 unreadable");
        TearDown();
        surface = RecorderSurface{};
        SetUp();
        FakeConnection c;
        c.xslot = 21;
        c.xslotSerial = 0x15146007;  // 15 17 06 0007
        Open(
            [readable](ScriptedUnit& u) {
                // With register 9 read as 0x05, setting bit 7 gives 0x85; when the read fails the
                // value written is 0x80.
                u.register9 = 0x05;
                if (!readable) u.fail = "GetRegister";
            },
            c);
        surface.selection = 1;
        dlg->OnSelChangeModel();
        // Choosing the card entry selects the card's embedded image.
        ASSERT_EQ(std::string(dlg->FirmwareFile()), "XCDNT0102NC.BIN");
        dlg->OnUpdate();
        EXPECT_TRUE(surface.visible[IDC_CONGRATULATIONS]);
        EXPECT_EQ(unit->register9, readable ? 0x85 : 0x80);
        EXPECT_EQ(unit->calls, (std::vector<std::string>{"card", "EraseAlternateBank", "SetRegister 9",
                                                         "SetProgrammingComplete"}))
            << "no bank to choose; bit 7 after the verify, right before completion";
        // The bank receives 2664 packets of 128 bytes, the size of the card image.
        EXPECT_EQ(unit->bank.size(), 2664u * 128);
    }
}

// The target chooses how an image is written; an image made for another
// target is refused after the load, before the confirmation, and nothing
// reaches the unit. The user may then drop the right file.
TEST_F(ProgrammingTest, AnImageGoesOnlyIntoTheTargetItWasMadeFor) {
    using Calls = std::vector<std::string>;
    struct Case {
        uint8_t card;
        int entry;
        const char* file;
        bool refused;
        Calls calls;  // when written
        int downloads;
    } cases[] = {
        {21, 0, "XCDNT0102NC.BIN", true, {}, 0},
        {21, 1, "OVF031B.BIN", true, {}, 0},
        {50, 0, "XCUSB10V00.BIN", true, {}, 0},
        {50, 1, "OVF031B.BIN", true, {}, 0},
        {24, 1, "XCMA006B.BIN", true, {}, 0},
        {21, 0, "OVF031B.BIN", false, {"unit", "SelectAlternateBank", "EraseAlternateBank", "SetProgrammingComplete"}, 0},
        {21, 1, "XCDNT0102NC.BIN", false, {"card", "EraseAlternateBank", "SetRegister 9", "SetProgrammingComplete"}, 0},
        {24, 1, "XCHD015B.BIN", false, {"card", "SelectAlternateBank", "EraseAlternateBank", "SetProgrammingComplete"},
         0},
        {50, 1, "XCUSB10V00.BIN", false, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.card) << " entry " << c.entry << " " << c.file);
        TearDown();
        orvex::LogClose();
        std::filesystem::remove(dir / "OrvexUpdate.log");
        surface = RecorderSurface{};
        SetUp();
        FakeConnection unit38;
        unit38.xslot = c.card;
        unit38.xslotFirmware = 14;
        unit38.xslotPcb = 2;
        unit38.xslotSerial = 0x15146007;  // a VA-VOVUZ number; the others are not asked for
        Open([](ScriptedUnit&) {}, unit38);
        surface.selection = c.entry;
        dlg->OnSelChangeModel();
        ASSERT_FALSE(surface.ended);
        const std::string path = dir / c.file;
        // Each dropped file holds 5000 bytes, whatever its name says.
        WriteFileText(path, std::string(5000, 'x'));
        dlg->OnDropFiles({path});
        // Boxes from the drop are cleared, so only those from Update are checked.
        surface.boxes.clear();
        dlg->OnUpdate();
        EXPECT_EQ(unit->calls, c.calls);
        EXPECT_EQ(unit->usbCard.downloads, c.downloads);
        if (!c.refused) {
            EXPECT_TRUE(surface.visible[IDC_CONGRATULATIONS]);
            continue;
        }
        ASSERT_EQ(surface.boxes.size(), 1u) << "no confirmation";
        EXPECT_EQ(surface.boxes[0].text, "The firmware file '" + path + "' is not for the " + dlg->UnitDescription() +
                                             "!\n\nNothing has been written.");
        EXPECT_EQ(surface.boxes[0].caption, "Orvex Firmware Update");
        EXPECT_EQ(surface.boxes[0].type, plat::mb::Ok | plat::mb::IconWarning);
        EXPECT_TRUE(surface.visible[IDC_UPDATE]) << "Ready view";
        EXPECT_EQ(dlg->GetOutcome(), COrvexUpdateDlg::Outcome::kRefused);
        char line[160];
        // The log line names the image's device and the target's device in two-digit hex.
        std::snprintf(line, sizeof line, "] is for Device [%02x], the selected target is Device [%02x]: nothing written",
                      dlg->NewDeviceID(), dlg->TargetDeviceID());
        EXPECT_NE(Log().find("OnUpdate: [" + path + line), std::string::npos);
    }
}

// The refresh's waits on the unit let window messages through: Update, or
// another entry, chosen while an entry is being read is taken once it is shown.
// Run in the middle, Update would write the unit's image into the card.
TEST_F(ProgrammingTest, WhatTheUserChoosesDuringARefreshIsTakenAfterIt) {
    for (bool another : {false, true}) {
        SCOPED_TRACE(another ? "another entry, then Update" : "Update");
        TearDown();
        surface = RecorderSurface{};
        SetUp();
        FakeConnection c;
        c.xslot = 21;
        c.xslotSerial = 0x15146007;
        Open([](ScriptedUnit&) {}, c);
        bool once = false;
        // Runs inside the refresh's prepare, once: the About, the selection and Update arrive
        // while an entry is still being read.
        unit->onPrepare = [&] {
            if (std::exchange(once, true)) return;
            EXPECT_TRUE(dlg->OnSysCommand(COrvexUpdateDlg::kAboutCommand));
            if (another) {
                surface.selection = 0;
                dlg->OnCommand(IDC_UNITS, plat::kCbnSelChange);
            }
            dlg->OnCommand(IDC_UPDATE, 0);
            EXPECT_TRUE(unit->calls.empty()) << "nothing written during the refresh";
        };
        surface.selection = 1;
        dlg->OnCommand(IDC_UNITS, plat::kCbnSelChange);
        EXPECT_TRUE(surface.childDialogs.empty()) << "no about box during the refresh";
        // With no second selection the card entry stays chosen; with one, the unit entry replaces
        // it.
        EXPECT_EQ(dlg->XSlotSelected(), !another);
        EXPECT_EQ(std::string(dlg->FirmwareFile()), another ? "OVF031B.BIN" : "XCDNT0102NC.BIN");
        // Only Update is posted for later; the selection change is taken when the refresh ends, so
        // no command is left for it.
        ASSERT_EQ(surface.postedCommands, std::vector<int>{IDC_UPDATE});
        dlg->OnCommand(surface.postedCommands[0], 0);
        EXPECT_TRUE(surface.visible[IDC_CONGRATULATIONS]);
        EXPECT_EQ(unit->calls.front(), another ? "unit" : "card");
        // 1660 packets of 128 bytes are the unit image and 2664 the card image, so the bank size
        // tells which image was written.
        EXPECT_EQ(unit->bank.size(), (another ? 1660u : 2664u) * 128);
    }
}

// Even when called by itself, the sequence takes the bank and the completion
// from the target, not from the image's name.
TEST_F(ProgrammingTest, TheBankAndTheCompletionFollowTheTarget) {
    FakeConnection c;
    c.xslot = 21;
    Open([](ScriptedUnit&) {}, c);
    const std::string path = dir / "XCDNT0102NC.BIN";
    WriteFileText(path, "x");
    dlg->OnDropFiles({path});
    // The image's name gives device 21, yet the target is still the unit entry, so the unit's bank
    // sequence is used.
    ASSERT_EQ(dlg->NewDeviceID(), 21);
    EXPECT_TRUE(dlg->ProgramEEPROM());
    EXPECT_EQ(unit->calls, (std::vector<std::string>{"unit", "SelectAlternateBank", "EraseAlternateBank",
                                                     "SetProgrammingComplete"}));
}

TEST_F(ProgrammingTest, TheWindowRefusesTheUsersActionsWhileItWrites) {
    Open([](ScriptedUnit&) {}, FakeConnection{38, "U", 24, orvex::kConnectionMidi, 28, 0, false, kFakeOrvex16Serial,
                                              2, 28, 0, 14, 2});
    ASSERT_EQ(surface.list.size(), 2u);
    int tries = 0;
    // On the 101st pump, during the writing, the user tries another entry, Cancel, a dropped file
    // and the about box; each must be refused.
    surface.onPump = [&] {
        if (tries++ != 100) return;
        surface.selection = 1;
        dlg->OnCommand(IDC_UNITS, plat::kCbnSelChange);
        dlg->OnCommand(plat::kIdCancel, 0);
        dlg->OnDropFiles({dir / "OVF028A.BIN"});
        // The about box would hold up the waits until they time out.
        EXPECT_TRUE(dlg->OnSysCommand(COrvexUpdateDlg::kAboutCommand));
    };
    dlg->OnUpdate();
    EXPECT_GT(tries, 100);
    EXPECT_TRUE(surface.visible[IDC_CONGRATULATIONS]);
    EXPECT_FALSE(surface.ended);
    // The list is put back on the entry being written.
    EXPECT_EQ(surface.selection, 0) << "the list shows the entry being written";
    EXPECT_TRUE(surface.childDialogs.empty()) << "no about box";
    EXPECT_FALSE(dlg->XSlotSelected());
    // The refused selection never reaches the selection handler, so it logs nothing.
    EXPECT_EQ(Log().find("OnSelChangeModel"), std::string::npos);
}

TEST(StatusWait, FlagsAndTheirNames) {
    struct Case {
        uint8_t flags;
        const char* names;
    } cases[] = {{0x00, ""},
                 {0x01, "\nPIP"},
                 {0x06, "\nPGMERR\nTXERR"},
                 {0x08, "\nPAKRDY"},
                 {0x10, ""},
                 {0x20, "\nTIMEOUT"},
                 {0xFF, "\nPIP\nPGMERR\nTXERR\nPAKRDY\nTIMEOUT"}};
    for (const Case& c : cases) {
        std::string text = "Wait!\n";
        COrvexUpdateDlg::AppendStatusFlags(text, c.flags);
        EXPECT_EQ(text, std::string("Wait!\n") + c.names) << int(c.flags);
    }
}

TEST_F(ProgrammingTest, TheStatusWaitEndsByModeAndLimit) {
    struct Case {
        uint8_t status;
        bool verify;
        uint8_t answer;
        bool timesOut;
    } cases[] = {
        {0x00, false, 0x00, false}, {0x80, false, 0x00, false},  // the running-bank bit is not a flag
        {0x08, false, 0x20, true},  {0x01, false, 0x20, true},   {0x02, false, 0x02, false},
        {0x05, false, 0x05, false}, {0x08, true, 0x08, false},   {0x09, true, 0x09, false},
        {0x00, true, 0x20, true},   {0x01, true, 0x20, true},    {0x12, true, 0x12, false},
        {0x10, false, 0x20, true},
    };
    Open([](ScriptedUnit&) {});
    for (const Case& c : cases) {
        unit->Cur().status = c.status;
        const uint64_t start = plat::ClockMicros();
        EXPECT_EQ(dlg->WaitForProgrammingStatus(1000, c.verify, false), c.answer) << int(c.status) << c.verify;
        const double ms = double(plat::ClockMicros() - start) / 1000;
        // A timeout must end just past its 1000 ms limit; any other answer must come within 1 ms.
        if (c.timesOut) {
            EXPECT_GT(ms, 1000);
            EXPECT_LT(ms, 1010);
        } else {
            EXPECT_LT(ms, 1);
        }
    }
    // A status that cannot be read is not a finished unit, in either mode: the wait runs to its limit.
    unit->fail = "GetProgrammingStatus";
    for (bool verify : {false, true}) {
        unit->Cur().status = verify ? orvex::kProgPAKRDY : 0;
        const uint64_t start = plat::ClockMicros();
        EXPECT_EQ(dlg->WaitForProgrammingStatus(1000, verify, false), 0x20) << verify;
        EXPECT_GT(plat::ClockMicros() - start, 1000000u);
    }
    // No four fresh answers: TIMEOUT at once, without reading the status.
    unit->fail = "WaitForResponse";
    unit->Cur().status = 0;
    EXPECT_EQ(dlg->WaitForProgrammingStatus(1000, false, false), 0x20);
    // The bar counts tenths of a second; a range of 40 is full after 4 s.
    surface.progressPositions.clear();
    unit->fail.clear();
    unit->Cur().status = orvex::kProgPIP;
    // 12000 ms of waiting is 120 tenths, so the bar starts at 0, ends at 120 and never moves by
    // more than one step.
    EXPECT_EQ(dlg->WaitForProgrammingStatus(12000, false, true), 0x20);
    ASSERT_FALSE(surface.progressPositions.empty());
    EXPECT_EQ(surface.progressPositions.front(), 0);
    EXPECT_EQ(surface.progressPositions.back(), 120);
    for (size_t i = 1; i < surface.progressPositions.size(); ++i)
        EXPECT_LE(surface.progressPositions[i] - surface.progressPositions[i - 1], 1);
}

}  // namespace

#include "updater/GetSerialNumberDlg.h"

namespace {

// The field holds ten characters; typing an eleventh submits the number as if OK were pressed, an
// invalid number gives a warning box and keeps the dialog open, and only a valid one sets
// SerialNumber.
TEST(SerialNumberDialog, TakesTenCharactersAndSubmitsOnTheEleventh) {
    struct Case {
        const char* text;
        int command, notify;
        bool ends;
        int result;
    } cases[] = {
        {"2612150123", plat::kIdOk, 0, true, plat::kIdOk},
        {"2612150123", IDC_SERIAL_EDIT, plat::kEnMaxText, true, plat::kIdOk},  // typing an eleventh digit
        {"2612150000", IDC_SERIAL_EDIT, plat::kEnMaxText, false, 0},
        {"261215012", plat::kIdOk, 0, false, 0},
        {"", plat::kIdCancel, 0, true, plat::kIdCancel},
        {"2612150123", IDC_SERIAL_EDIT, 0x0300, false, 0},  // another notification of the field
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CGetSerialNumberDlg dlg;
        RecorderSurface s;
        dlg.OnInitDialog(s);
        EXPECT_EQ(s.textLimits[IDC_SERIAL_EDIT], 10);
        s.texts[IDC_SERIAL_EDIT] = c.text;
        dlg.OnCommand(c.command, c.notify);
        EXPECT_EQ(s.ended, c.ends);
        if (c.ends) {
            EXPECT_EQ(s.endResult, c.result);
        }
        // The unrelated notification neither ends the dialog nor shows a box.
        if (!c.ends && c.notify != 0x0300) {
            ASSERT_EQ(s.boxes.size(), 1u);
            EXPECT_EQ(s.boxes[0].text, "Invalid Serial Number!");
            EXPECT_EQ(s.boxes[0].type, plat::mb::Ok | plat::mb::IconWarning);
        }
        if (c.result == plat::kIdOk) {
            EXPECT_EQ(dlg.SerialNumber(), kFakeOrvex16Serial);
        }
    }
}

}  // namespace
