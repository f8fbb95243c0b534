// The main window through the real remote path: COrvexRemote over the MIDI
// transport and the virtual MIDI system, emulated units from the simulated
// studio's scenarios, the embedded images of the real build, virtual time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>

#include "common/Log.h"
#include "common/Szdd.h"
#include "platform/posix/PosixSystem.h"
#include "resources/resource.h"
#include "sim/studio/Studio.h"
#include "tests/support/EmbeddedImages.h"
#include "tests/support/RecorderSurface.h"
#include "tests/support/TempDir.h"
#include "tests/support/BankImage.h"
#include "transport/OrvexMIDI.h"
#include "unitcontrol/OrvexRemote.h"
#include "updater/OrvexUpdateDlg.h"
#include "updater/ProgramMain.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A file whose size the system gives as 4,096 bytes while reading it gives a few.
constexpr const char* kShortReadFile = "/sys/kernel/uevent_seqnum";

// Reads the whole file into bytes; a file that cannot be opened gives an empty vector.
Bytes ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}
// Reads a named image from ORVEX_RAW_IMAGE_DIR, so it can be compared with what a unit's flash
// holds or copied to a user file.
Bytes RawImage(const std::string& name) { return ReadBytes(std::string(ORVEX_RAW_IMAGE_DIR) + "/" + name); }

// Creates or truncates `path` and writes the bytes unchanged; the tests use it to make user image
// files in the test directory.
void WriteBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Drives the update window the way the program runs it, with the simulated studio behind the real
// remote and MIDI path, inside a fresh temporary directory.
class MidiStudioTest : public ::testing::Test {
protected:
    TempDir dir;
    ChangeDir cd{dir.path};
    // Records what the window shows: list entries, texts, visibility, fonts, its own boxes,
    // progress ranges and positions, child dialogs, and whether the window ended.
    RecorderSurface surface;
    std::unique_ptr<sim::Studio> studio;
    std::unique_ptr<COrvexUpdateDlg> dlg;
    // Every box, owned by the window or not, in order; answered from `answers`.
    std::vector<RecordedBox> boxes;
    // Scripted answers are taken front first, one per box; once the queue is empty, each box gets
    // plat::DefaultAnswer for its type.
    std::deque<int> answers;

    void SetUp() override {
        plat::UseVirtualClock(true);
        InstallEmbeddedImages();
        plat::posix::SetString(IDS_ABOUTBOX, IDS_ABOUTBOX_TEXT);
        setenv("TMPDIR", dir.path.c_str(), 1);
        // The answerer sees every box, including those not raised through the window's surface,
        // and records each one in `boxes` before answering it.
        plat::SetMessageBoxAnswerer([this](const std::string& text, const std::string& caption, unsigned type) {
            boxes.push_back({text, caption, type});
            if (answers.empty()) return plat::DefaultAnswer(type);
            int a = answers.front();
            answers.pop_front();
            return a;
        });
    }
    // Tests that loop over cases call TearDown and SetUp themselves, so this must leave the
    // fixture reusable. After dlg.reset the next call skips OnDestroy, and `surface` is not reset
    // here, which is why those loops assign a new RecorderSurface.
    void TearDown() override {
        if (dlg) dlg->OnDestroy();
        dlg.reset();
        studio.reset();
        plat::SetMessageBoxAnswerer(nullptr);
        orvex::LogClose();
        plat::posix::ResetFacts();
        unsetenv("TMPDIR");
    }
    // Uses EXPECT rather than ASSERT because it returns a value; a scenario that fails to load is
    // reported and returned as loaded so far.
    static sim::Scenario Scenario(const std::string& name) {
        sim::Scenario s;
        std::string error;
        EXPECT_TRUE(sim::LoadScenario(name, &s, &error)) << error;
        return s;
    }
    // The studio is installed before the window is built, so the refresh in OnInitDialog finds the
    // units. An empty `commandLineFile` means no file was named, and the embedded images are used.
    void Open(const sim::Scenario& scenario, const std::string& commandLineFile = "",
              UnitControlFactories factories = ProgramFactories()) {
        studio = std::make_unique<sim::Studio>(scenario);
        studio->Install();
        dlg = std::make_unique<COrvexUpdateDlg>(commandLineFile.c_str(), std::move(factories));
        dlg->OnInitDialog(surface);
    }
    // Sets the list's selection, then sends the selection-change notice the list would send; the
    // window then reads `surface.selection`.
    void Select(int entry) {
        surface.selection = entry;
        dlg->OnCommand(IDC_UNITS, plat::kCbnSelChange);
    }
    sim::OrvexUnit& Unit(size_t i = 0) { return studio->Unit(i); }
    // Closes the log, then reads OrvexUpdate.log whole from the test directory; a test may call
    // this more than once.
    std::string Log() {
        orvex::LogClose();
        return ReadFileText(dir / "OrvexUpdate.log");
    }
    bool Shown(int id) { return surface.visible[id]; }
    std::string Text(int id) { return surface.texts[id]; }
};

TEST_F(MidiStudioTest, TheDefaultStudioIsShownAndUpdatedAndBootsTheNewImage) {
    Open(Scenario("default"));
    ASSERT_FALSE(surface.ended);
    EXPECT_EQ(surface.list, (std::vector<std::string>{"Orvex 16 connected via Studio A Out"}));
    EXPECT_EQ(Text(IDC_SERIAL), "2612150123");
    EXPECT_EQ(Text(IDC_MANUFACTURE_DATE), "Apr 09, 2012");  // week 15: day 99
    EXPECT_EQ(Text(IDC_PCBREV), "B");
    EXPECT_EQ(Text(IDC_CURRENT_VERSION), "28");
    EXPECT_EQ(Text(IDC_CURRENT_DATE), "Apr 17, 2013");
    EXPECT_EQ(Text(IDC_ALT_VERSION), "28");
    EXPECT_EQ(Text(IDC_ALT_DATE), "Apr 17, 2013");
    EXPECT_EQ(Text(IDC_NEW_VERSION), "31");
    EXPECT_EQ(Text(IDC_NEW_DATE), "Jan 01, 2014");
    EXPECT_EQ(std::string(dlg->FirmwareFile()), "OVF031B.BIN");
    EXPECT_EQ(surface.fonts[IDC_SERIAL].weight, 700);
    EXPECT_TRUE(Shown(IDC_UPDATE));
    // Snapshot of the running bank, index 0, taken before the update to prove it is left as it
    // was.
    const Bytes running = Unit().Flash(false, 0);

    // The Update button's command. Its one box is the confirmation, and the empty answer queue
    // gives it the default answer, which lets the update go on.
    dlg->OnCommand(IDC_UPDATE, 0);
    ASSERT_EQ(surface.boxes.size(), 1u);
    EXPECT_EQ(surface.boxes[0].text, "About to program the Orvex 16 connected via Studio A Out with Firmware Version 31");
    EXPECT_EQ(surface.boxes[0].caption, "Firmware Update Confirmation");
    EXPECT_EQ(surface.boxes[0].type, plat::mb::OkCancel | plat::mb::DefButton2 | plat::mb::IconWarning);
    EXPECT_TRUE(Shown(IDC_CONGRATULATIONS)) << "Done view";
    EXPECT_TRUE(Shown(plat::kIdOk));
    EXPECT_FALSE(Shown(IDC_UPDATE));
    EXPECT_EQ(Text(IDC_PROGRAMMING), "Verifying Firmware...");

    const Bytes image = RawImage("OVF031B.BIN");
    ASSERT_EQ(image.size(), 212392u);
    // Index 1 is the bank the log calls bank 2; it must hold the image as Written lays it into a
    // bank of that size.
    EXPECT_TRUE(Unit().Flash(false, 1) == Written(image, Unit().Flash(false, 1).size())) << "bank 2 holds the image";
    EXPECT_TRUE(Unit().Flash(false, 0) == running) << "the running bank is untouched";
    EXPECT_EQ(Unit().LastUpdate().written, 1660u);
    EXPECT_EQ(Unit().LastUpdate().readBack, 1660u);
    // The embedded image is expanded to a file for the load, and that file must be gone after a
    // successful update.
    EXPECT_FALSE(std::filesystem::exists(dir / "OVF031B.BIN")) << "the expanded image is removed";

    studio->PowerCycleAndReport();
    EXPECT_EQ(Unit().RunningBank(), 1);
    EXPECT_EQ(Unit().RunningRevision(false), 31);
    ASSERT_EQ(studio->Summaries().size(), 1u);
    EXPECT_EQ(studio->Summaries()[0].find("Orvex 16 on \"Studio A\", firmware 28 -> 31, 1660 packets written and 1660 "
                                          "verified"),
              0u)
        << studio->Summaries()[0];

    // The lines must appear in this order. Each search starts where the previous line was found,
    // so a line found only before its predecessor fails the test.
    const std::string log = Log();
    const char* order[] = {"Found Orvex MIDI/IrDA. Number Of Connections: 1",
                           "Found Orvex 16 connected via Studio A Out",
                           "SerialNumber: 2612150123",
                           "Bank 1 is Active",
                           "Current Firmware: 28",
                           "Found [OVF031B.BIN] for Device [26]",
                           "New Firmware: 31 OVF031B.BIN",
                           "OnUpdate",
                           "About to program the Orvex 16 connected via Studio A Out with Firmware Version 31",
                           "ProgramEEPROM",
                           "Erasing Alternate Firmware",
                           "SelectXSlotFirmware 0",
                           "SelectAlternateBank",
                           "Start Erase",
                           "Erase Complete",
                           "Programming 1660 Packets",
                           "Verifying 1660 Packets",
                           "Verify Complete",
                           "EEPROM Programming Success",
                           "Simulated studio: power cycle: Orvex 16 on \"Studio A\" boots bank 2, firmware 31"};
    size_t at = 0;
    for (const char* line : order) {
        size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << log;
        at = found;
    }
}

// Bank indices are 0-based here: a unit running index 1 gets the image in index 0 and boots index
// 0 after the power cycle.
TEST_F(MidiStudioTest, AUnitRunningBankTwoIsWrittenInBankOneAndCompletedWithCommandEight) {
    Open(Scenario("bank2-running"));
    EXPECT_EQ(Text(IDC_CURRENT_VERSION), "28");
    EXPECT_EQ(Text(IDC_ALT_VERSION), "26");
    EXPECT_EQ(Text(IDC_ALT_DATE), "Feb 01, 2012");
    // The running bank, index 1, must come through the update byte for byte.
    const Bytes running = Unit().Flash(false, 1);
    dlg->OnUpdate();
    EXPECT_TRUE(Shown(IDC_CONGRATULATIONS));
    EXPECT_TRUE(Unit().Flash(false, 0) == Written(RawImage("OVF031B.BIN"), running.size()));
    EXPECT_TRUE(Unit().Flash(false, 1) == running);
    studio->PowerCycleAndReport();
    EXPECT_EQ(Unit().RunningBank(), 0);
    EXPECT_EQ(Unit().RunningRevision(false), 31);
    const std::string log = Log();
    EXPECT_NE(log.find("Bank 2 is Active"), std::string::npos);
    EXPECT_NE(log.find("Active Bank is 2, Selecting Bank 1"), std::string::npos);
}

// A card entry: the unit's other bank fields are hidden, the serial is empty, and the card's own
// versions and image are shown.
TEST_F(MidiStudioTest, ACardEntryShowsTheCardAndItsImageGoesIntoTheCard) {
    Open(Scenario("di-zo"));
    ASSERT_EQ(surface.list.size(), 2u);
    EXPECT_EQ(surface.list[1], "DI-ZO in Orvex 16 connected via Studio A Out");
    EXPECT_TRUE(Shown(IDC_ALT_VERSION));
    Select(1);
    EXPECT_TRUE(dlg->XSlotSelected());
    EXPECT_EQ(std::string(dlg->UnitDescription()), "DI-ZO in Orvex 16 connected via Studio A Out");
    for (int id : {IDC_ALT_VERSION_LABEL, IDC_ALT_VERSION, IDC_ALT_DATE, IDC_ALT_DATE_LABEL})
        EXPECT_FALSE(Shown(id)) << id;
    EXPECT_EQ(Text(IDC_SERIAL), "");
    EXPECT_EQ(Text(IDC_CURRENT_VERSION), "13");
    EXPECT_EQ(Text(IDC_CURRENT_DATE), "Dec 20, 2017");
    EXPECT_EQ(Text(IDC_NEW_VERSION), "15");
    EXPECT_EQ(Text(IDC_NEW_DATE), "Feb 07, 2018");
    EXPECT_EQ(std::string(dlg->FirmwareFile()), "XCHD015B.BIN");
    // Both unit banks are captured, because a card update must leave the unit's flash as it was.
    const Bytes unitBanks[2] = {Unit().Flash(false, 0), Unit().Flash(false, 1)};

    dlg->OnUpdate();
    ASSERT_FALSE(surface.boxes.empty());
    EXPECT_EQ(surface.boxes[0].text, "About to program the DI-ZO in Orvex 16 connected via Studio A Out with Firmware "
                                     "Version 15");
    EXPECT_TRUE(Shown(IDC_CONGRATULATIONS));
    EXPECT_TRUE(Unit().Flash(false, 0) == unitBanks[0]);
    EXPECT_TRUE(Unit().Flash(false, 1) == unitBanks[1]);
    studio->PowerCycleAndReport();
    // After the power cycle the card runs 15 and the unit still runs 28.
    EXPECT_EQ(Unit().RunningRevision(true), 15);
    EXPECT_EQ(Unit().RunningRevision(false), 28);
    EXPECT_NE(Log().find("SelectXSlotFirmware 1"), std::string::npos);

    // And back to the unit: its other bank is shown again.
    Select(0);
    EXPECT_FALSE(dlg->XSlotSelected());
    EXPECT_TRUE(Shown(IDC_ALT_VERSION));
    EXPECT_EQ(Text(IDC_NEW_VERSION), "31");
}

// Over MIDI a VA-VOVUZ card is listed and shown, but Update fails at card selection; entry 0 still
// updates over the same link.
TEST_F(MidiStudioTest, AVaVovuzCardOverMidiIsShownButCannotBeTargetedThere) {
    Open(Scenario("va-vovuz"));
    ASSERT_EQ(surface.list.size(), 2u);
    Select(1);
    EXPECT_EQ(Text(IDC_SERIAL), "1517060007");
    EXPECT_EQ(Text(IDC_CURRENT_VERSION), "1");
    EXPECT_EQ(Text(IDC_CURRENT_DATE), "Feb 17, 2017");
    EXPECT_EQ(Text(IDC_NEW_VERSION), "1.2");
    EXPECT_EQ(Text(IDC_NEW_DATE), "Feb 17, 2017");
    EXPECT_EQ(Text(IDC_PCBREV), "NC");
    // The card is addressed by its own network transport only.
    dlg->OnUpdate();
    // Three boxes: the confirmation, the failing step's text, and the window's final failure box.
    ASSERT_EQ(surface.boxes.size(), 3u);
    EXPECT_EQ(surface.boxes[1].text, "ProgramEEPROM: SelectXSlotFirmware Failed!\n");
    EXPECT_FALSE(Unit().LastUpdate().started);

    // The converter itself is updated over MIDI like any other.
    Select(0);
    dlg->OnUpdate();
    EXPECT_TRUE(Shown(IDC_CONGRATULATIONS));
    studio->PowerCycleAndReport();
    EXPECT_EQ(Unit().RunningRevision(false), 31);
}

TEST_F(MidiStudioTest, CancelAtTheConfirmationLeavesTheUnitUntouched) {
    Open(Scenario("default"));
    const Bytes banks[2] = {Unit().Flash(false, 0), Unit().Flash(false, 1)};
    // The confirmation gets Cancel from the queue, so the window returns to Ready without starting
    // ProgramEEPROM.
    answers = {plat::id::Cancel};
    dlg->OnUpdate();
    ASSERT_EQ(surface.boxes.size(), 1u);
    EXPECT_TRUE(Shown(IDC_UPDATE)) << "Ready view";
    EXPECT_FALSE(Unit().LastUpdate().started);
    EXPECT_TRUE(Unit().Flash(false, 0) == banks[0]);
    EXPECT_TRUE(Unit().Flash(false, 1) == banks[1]);
    EXPECT_EQ(Log().find("ProgramEEPROM"), std::string::npos);
}

// A failure anywhere in the sequence: the Part's two boxes, the cancel, the
// Ready view again, and a unit that still boots its old firmware.
TEST_F(MidiStudioTest, FailuresMidUpdateLeaveTheUnitBootingItsOldFirmware) {
    // Each case is a fault at a packet index with the prefix of the step's failure text. A power
    // loss at packet 500 is reported like a failed packet wait, without the PGMERR line.
    struct Case {
        const char* what;
        sim::FaultSpec fault;
        std::string text;
    } cases[] = {
        {"programming error", {sim::FaultSpec::kFailPacket, 830}, "Wait for Write Firmware Packet Failed!\n\nPGMERR"},
        {"wrong read-back", {sim::FaultSpec::kCorruptReadBack, 17}, "Firmware Verify Failed!"},
        {"power loss", {sim::FaultSpec::kPowerLoss, 500}, "Wait for Write Firmware Packet Failed!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts again from a fresh fixture: TearDown and SetUp rebuild the studio and
        // window, and the surface is replaced by hand.
        TearDown();
        SetUp();
        surface = RecorderSurface{};
        sim::Scenario s = Scenario("default");
        s.units[0].fault = c.fault;
        Open(s);
        const Bytes running = Unit().Flash(false, 0);
        dlg->OnUpdate();
        ASSERT_EQ(surface.boxes.size(), 3u);
        // rfind with position 0 matches only at the start, so this checks that the box text begins
        // with the expected text.
        EXPECT_EQ(surface.boxes[1].text.rfind(c.text, 0), 0u) << surface.boxes[1].text;
        EXPECT_EQ(surface.boxes[1].caption, "Orvex Firmware Update");
        EXPECT_EQ(surface.boxes[1].type, plat::mb::Ok);
        EXPECT_EQ(surface.boxes[2].text, "Updating the Firmware on the Orvex FAILED!");
        EXPECT_EQ(surface.boxes[2].caption, "EEPROM Programming Failure");
        EXPECT_EQ(surface.boxes[2].type, plat::mb::Ok | plat::mb::IconWarning);
        EXPECT_TRUE(Shown(IDC_UPDATE)) << "Ready view again";
        EXPECT_FALSE(Unit().LastUpdate().completed);
        // Writes go to the other bank, so after any of these faults the running bank is unchanged,
        // and the unit boots bank 0 with 28.
        EXPECT_TRUE(Unit().Flash(false, 0) == running);
        studio->PowerCycleAndReport();
        EXPECT_EQ(Unit().RunningBank(), 0);
        EXPECT_EQ(Unit().RunningRevision(false), 28);
    }
}

TEST_F(MidiStudioTest, AUnitThatFallsSilentFailsItsWaits) {
    // Silent before the update: the first status answers never come (500 ms).
    Open(Scenario("default"));
    // The unit goes silent before Update, so the first status wait fails after its 500 ms, before
    // any erase.
    Unit().SetSilent(true);
    dlg->OnUpdate();
    ASSERT_EQ(surface.boxes.size(), 3u);
    EXPECT_EQ(surface.boxes[1].text, "ProgramEEPROM: WaitForResponse Failed!\n");
    EXPECT_FALSE(Unit().LastUpdate().started) << "nothing was erased";
    EXPECT_NE(Log().find("ProgramEEPROM: WaitForResponse Failed!\n"), std::string::npos);

    // Silent after packet 100: that packet's wait ends after its second.
    TearDown();
    SetUp();
    surface = RecorderSurface{};
    Open(Scenario("default"));
    uint64_t silentAt = 0, boxAt = 0;
    // Called while the window pumps its messages: once 100 packets are written, the unit goes
    // silent and the virtual time is noted.
    surface.onPump = [&] {
        if (!silentAt && Unit().LastUpdate().written >= 100) {
            Unit().SetSilent(true);
            silentAt = plat::ClockMicros();
        }
    };
    // This answerer replaces the fixture's, so `boxes` stays empty for this part. It notes the
    // time of the first box after the silence began.
    plat::SetMessageBoxAnswerer([&](const std::string&, const std::string&, unsigned type) {
        if (!boxAt && silentAt) boxAt = plat::ClockMicros();
        return plat::DefaultAnswer(type);
    });
    dlg->OnUpdate();
    ASSERT_EQ(surface.boxes.size(), 3u);
    EXPECT_EQ(surface.boxes[1].text, "Wait for Write Firmware Packet Failed!\n\nTIMEOUT");
    // The packet's wait fails about 1000 ms after the silence, with 60 ms of slack either way.
    EXPECT_NEAR(double(boxAt - silentAt) / 1e3, 1000.0, 60.0);
}

TEST_F(MidiStudioTest, AnEraseThatOutlastsTwelveSecondsTimesOut) {
    sim::Scenario s = Scenario("default");
    // 13 s of erase is longer than the 12 s erase wait, so the wait times out before the erase
    // ends.
    s.eraseMicros = 13'000'000;
    Open(s);
    const uint64_t start = plat::ClockMicros();
    dlg->OnUpdate();
    ASSERT_GE(surface.boxes.size(), 2u);
    EXPECT_EQ(surface.boxes[1].text, "Wait for Erase EEPROM Failed!\n\nTIMEOUT");
    const double seconds = double(plat::ClockMicros() - start) / 1e6;
    EXPECT_GT(seconds, 12.0);
    EXPECT_LT(seconds, 12.5);
    // The bar fills in 4 s and stays full.
    ASSERT_FALSE(surface.progressRanges.empty());
    // The erase range is 0 to 40, in tenths of a second for 4 s. Positions go on climbing past 40
    // while the wait runs, reaching at least 120 near the 12 s timeout.
    EXPECT_EQ(surface.progressRanges[0], std::make_pair(0, 40));
    int highest = 0;
    for (int pos : surface.progressPositions) highest = std::max(highest, pos);
    EXPECT_GE(highest, 120);
}

TEST_F(MidiStudioTest, TheProgressBarFollowsEraseWriteAndVerify) {
    Open(Scenario("default"));
    dlg->OnUpdate();
    // One range for each phase: 40 tenths for the erase, then 1660 packets to write and 1660 to
    // verify.
    ASSERT_EQ(surface.progressRanges.size(), 3u);
    EXPECT_EQ(surface.progressRanges[0], std::make_pair(0, 40));
    EXPECT_EQ(surface.progressRanges[1], std::make_pair(0, 1660));
    EXPECT_EQ(surface.progressRanges[2], std::make_pair(0, 1660));
    // During the 4 s erase the position climbs in tenths of a second.
    std::vector<int> erase;
    // Erase positions are collected until the first drop, where the write phase starts its bar
    // again.
    for (int pos : surface.progressPositions) {
        if (!erase.empty() && pos < erase.back()) break;
        erase.push_back(pos);
    }
    EXPECT_GE(erase.back(), 39);
    EXPECT_LE(erase.back(), 41);
    // Position 1659 is reported exactly twice over the write and verify phases.
    EXPECT_EQ(std::count(surface.progressPositions.begin(), surface.progressPositions.end(), 1659), 2);
}

TEST_F(MidiStudioTest, ABlankOrvex16SerialIsAskedForWrittenAndKept) {
    // Without a child script the serial dialog is left empty and cancelled, so the first refresh
    // ends the window.
    Open(Scenario("orvex16-blank-serial"));
    // No dialog was scripted yet: the first refresh asked, got an empty field and was cancelled.
    EXPECT_TRUE(surface.ended);
    EXPECT_NE(Log().find("Invalid Serial Number. User Pressed Cancel."), std::string::npos);

    TearDown();
    SetUp();
    surface = RecorderSurface{};
    // Runs when the serial-entry child dialog opens: an entry that is too short and an entry with
    // week 54 are each refused with a box and keep the dialog open, and the third entry is
    // accepted.
    surface.childScripts.push_back([this](plat::IDialogHandler& d, RecorderSurface& child) {
        EXPECT_EQ(child.textLimits[IDC_SERIAL_EDIT], 10);
        // The notices the serial entry shows already have the font they keep for the whole run.
        for (int id = IDC_NOTICE1; id <= IDC_CONGRATULATIONS; ++id) EXPECT_EQ(surface.fonts[id].weight, 700) << id;
        child.texts[IDC_SERIAL_EDIT] = "26121";  // too short
        d.OnCommand(plat::kIdOk, 0);
        child.texts[IDC_SERIAL_EDIT] = "2612540001";  // week 54
        d.OnCommand(plat::kIdOk, 0);
        EXPECT_FALSE(child.ended);
        child.texts[IDC_SERIAL_EDIT] = "2612150123";
        d.OnCommand(plat::kIdOk, 0);
    });
    Open(Scenario("orvex16-blank-serial"));
    ASSERT_FALSE(surface.ended);
    // Exactly one child dialog opens, and the two refused entries give the two child boxes.
    EXPECT_EQ(surface.childDialogs, std::vector<int>{IDD_SERIALNUMBER});
    ASSERT_EQ(surface.childBoxes.size(), 2u);
    for (const RecordedBox& b : surface.childBoxes) {
        EXPECT_EQ(b.text, "Invalid Serial Number!");
        EXPECT_EQ(b.caption, "Orvex Firmware Update");
        EXPECT_EQ(b.type, plat::mb::Ok | plat::mb::IconWarning);
    }
    EXPECT_EQ(Text(IDC_SERIAL), "2612150123");
    EXPECT_EQ(Text(IDC_PROGRAMMING), "Writing Serial Number Complete...");
    EXPECT_TRUE(Shown(IDC_UPDATE)) << "Ready view";
    // Stored by the unit: it survives a power cycle.
    Unit().PowerCycle(plat::ClockMicros());
    EXPECT_EQ(Unit().Register(12), 15);
    EXPECT_EQ(Unit().Register(13), 12);
    EXPECT_EQ(Unit().Register(14), 123);
    EXPECT_NE(Log().find("SerialNumber: 2612150123"), std::string::npos);
}

TEST_F(MidiStudioTest, AnotherModelsSerialIsRefusedByTheUnitControlAndEndsTheWindow) {
    // A serial number from another model is refused by COrvexRemote, not by the entry dialog, and
    // that refusal ends the window.
    surface.childScripts.push_back([](plat::IDialogHandler& d, RecorderSurface& child) {
        child.texts[IDC_SERIAL_EDIT] = "2712150001";  // an Orvex 8's
        d.OnCommand(plat::kIdOk, 0);
    });
    Open(Scenario("orvex16-blank-serial"));
    EXPECT_TRUE(surface.ended);
    ASSERT_FALSE(surface.boxes.empty());
    EXPECT_EQ(surface.boxes.back().text, "WriteSerialNumber: SerialNumber Model does not match PID!");
    EXPECT_EQ(surface.boxes.back().caption, "COrvexRemote");
    EXPECT_EQ(Unit().Register(12), 0) << "nothing written";
}

// The emulated unit takes the typed number late, never, or fails to store it.
TEST_F(MidiStudioTest, ASlowOrRefusingSerialStoreIsWaitedForOrEndsTheWindow) {
    // `delay` holds back the unit's serial store, and kNever means it never comes; `boxes` lists
    // each box after the entry dialog as caption, colon and text; `logged` is the line the log
    // must hold when the window ends.
    struct Case {
        const char* what;
        uint64_t delay;
        bool storeFails;
        bool ended;
        std::vector<std::string> boxes;  // caption: text, every box after the entry dialog
        const char* logged;
    } cases[] = {
        {"slow", 2'000'000, false, false, {}, nullptr},
        {"refuses", sim::OrvexUnit::kNever, false, true, {"COrvexRemote: WriteSerialNumber Timeout!"},
         "WriteSerialNumber: Timeout! (MAX_SN_RETIRES)"},
        {"store fails", 0, true, true, {"Orvex Firmware Update: Wait for WriteSerialNumber Failed!\n\nPGMERR"},
         "Wait for WriteSerialNumber Failed!\n\nPGMERR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        surface = RecorderSurface{};
        boxes.clear();
        surface.childScripts.push_back([](plat::IDialogHandler& d, RecorderSurface& child) {
            child.texts[IDC_SERIAL_EDIT] = "2612150123";
            d.OnCommand(plat::kIdOk, 0);
        });
        // The studio and window are built by hand rather than through Open, so the serial-store
        // delay and failure are set after Install and before OnInitDialog, whose refresh writes
        // the serial.
        studio = std::make_unique<sim::Studio>(Scenario("orvex16-blank-serial"));
        studio->Install();
        Unit().DelaySerialWrites(c.delay);
        Unit().FailSerialStore(c.storeFails);
        dlg = std::make_unique<COrvexUpdateDlg>("", ProgramFactories());
        dlg->OnInitDialog(surface);
        EXPECT_EQ(surface.ended, c.ended);
        // The unit-control class's box reaches the window with its own caption.
        std::vector<std::string> shown;
        for (const RecordedBox& b : surface.boxes) shown.push_back(b.caption + ": " + b.text);
        EXPECT_EQ(shown, c.boxes);
        // Only the window's own boxes, with the caption "Orvex Firmware Update", must be plain Ok
        // boxes.
        for (const RecordedBox& b : surface.boxes)
            if (b.caption == "Orvex Firmware Update") EXPECT_EQ(b.type, plat::mb::Ok) << "the window's own box";
        Unit().PowerCycle(plat::ClockMicros());
        if (!c.ended) {
            EXPECT_EQ(Text(IDC_SERIAL), "2612150123");
            EXPECT_EQ(Text(IDC_PROGRAMMING), "Writing Serial Number Complete...");
            EXPECT_TRUE(Shown(IDC_UPDATE)) << "Ready view";
            EXPECT_EQ(Unit().Register(12), 15) << "stored";
            EXPECT_EQ(Unit().Register(14), 123);
        } else {
            EXPECT_EQ(Text(IDC_PROGRAMMING), "Writing Serial Number... Please wait...");
            EXPECT_EQ(Unit().Register(12), 0) << "nothing stored";
            EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
        }
    }
}

TEST_F(MidiStudioTest, AnOrvex8WithABlankSerialIsShownEmptyWithoutAsking) {
    // A blank serial on an Orvex 8 opens no entry dialog: serial and date stay empty, and the
    // window carries on.
    Open(Scenario("orvex8-blank-serial"));
    ASSERT_FALSE(surface.ended);
    EXPECT_TRUE(surface.childDialogs.empty());
    EXPECT_EQ(Text(IDC_SERIAL), "");
    EXPECT_EQ(Text(IDC_MANUFACTURE_DATE), "");
    EXPECT_EQ(Text(IDC_PCBREV), "A");
    EXPECT_EQ(std::string(dlg->FirmwareFile()), "OV8028A.BIN");
}

TEST_F(MidiStudioTest, ADoZazAheadOfAnOldUnitIsTakenBackToFiveThirtyFirst) {
    Open(Scenario("do-zaz-down"));
    ASSERT_FALSE(surface.ended);
    ASSERT_EQ(surface.list, (std::vector<std::string>{"Orvex 16 connected via Studio A Out",
                                                      "DO-ZAZ in Orvex 16 connected via Studio A Out"}));
    // At Open the window warns about the card's revision and selects the card entry with the 5.30
    // image itself.
    ASSERT_FALSE(surface.boxes.empty());
    EXPECT_EQ(surface.boxes[0].text.rfind("The DO-ZAZ firmware MUST be revision 5.30 or lower", 0), 0u);
    EXPECT_EQ(surface.boxes[0].type, plat::mb::Ok | plat::mb::IconWarning);
    EXPECT_EQ(surface.selection, 1);
    EXPECT_TRUE(dlg->XSlotSelected());
    EXPECT_EQ(std::string(dlg->FirmwareFile()), "XCUSB5V30.BIN");
    EXPECT_EQ(Text(IDC_NEW_VERSION), "5");
    EXPECT_EQ(Text(IDC_CURRENT_VERSION), "10");
    EXPECT_NE(Log().find("MIDI: DO-ZAZ firmware 6 or higher!"), std::string::npos);

    surface.progressRanges.clear();
    // An unattended run's picture of the download comes once, with the bar half way.
    std::vector<int> pictured;
    // The observer notes the bar position each time the Programming view is reported without a
    // view change; exactly one such report comes, between half and three quarters of 47,616.
    dlg->SetViewObserver([&](plat::IDialogSurface&, int view, bool changed) {
        if (!changed && view == COrvexUpdateDlg::kViewProgramming) pictured.push_back(surface.progressPositions.back());
    });
    dlg->OnUpdate();
    EXPECT_TRUE(Shown(IDC_CONGRATULATIONS));
    ASSERT_EQ(pictured.size(), 1u);
    EXPECT_GE(pictured[0], 47616 / 2);
    EXPECT_LT(pictured[0], 47616 * 3 / 4);
    // The progress ranges were cleared before Update, so one range means the card download used a
    // single 0 to 47,616 bar with no erase or verify phase.
    ASSERT_EQ(surface.progressRanges.size(), 1u);
    EXPECT_EQ(surface.progressRanges[0], std::make_pair(0, 47616));
    EXPECT_EQ(surface.progressPositions.back(), 47616);
    // The card is written through the unit, but the unit's own flash update never starts.
    EXPECT_FALSE(Unit().LastUpdate().started) << "nothing reaches the converter itself";
    EXPECT_NE(Log().find("ProgramEEPROM DO-ZAZ Success!"), std::string::npos);
    studio->PowerCycleAndReport();
    EXPECT_EQ(Unit().RunningRevision(true), 5);
    EXPECT_EQ(Unit().Register(20), 30);
}

TEST_F(MidiStudioTest, ADoZazOnACurrentUnitTakesTheCurrentImageOrSaysItFailed) {
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "download fails" : "download succeeds");
        TearDown();
        SetUp();
        surface = RecorderSurface{};
        sim::Scenario s = Scenario("do-zaz");
        // This case makes the card's download fail at 20,000; the other case lets it succeed.
        if (fails) s.units[0].fault = {sim::FaultSpec::kDownloadFails, 20'000};
        Open(s);
        ASSERT_EQ(surface.list.size(), 2u);
        Select(1);
        EXPECT_EQ(std::string(dlg->FirmwareFile()), "XCUSB10V00.BIN");
        EXPECT_EQ(Text(IDC_CURRENT_VERSION), "5");
        EXPECT_EQ(Text(IDC_NEW_VERSION), "10");
        EXPECT_EQ(Text(IDC_NEW_DATE), "Sep 24, 2012");
        surface.boxes.clear();
        dlg->OnUpdate();
        studio->PowerCycleAndReport();
        if (!fails) {
            EXPECT_TRUE(Shown(IDC_CONGRATULATIONS));
            // A successful card update shows only the confirmation box; a failed one adds one
            // failure box, and the card keeps revision 5.
            EXPECT_EQ(surface.boxes.size(), 1u);
            EXPECT_EQ(Unit().RunningRevision(true), 10);
            continue;
        }
        ASSERT_EQ(surface.boxes.size(), 2u);
        EXPECT_EQ(surface.boxes[1].text, "DO-ZAZ Firmware Update Failed!");
        EXPECT_EQ(surface.boxes[1].caption, "EEPROM Programming Failure");
        EXPECT_EQ(surface.boxes[1].type, plat::mb::Ok | plat::mb::IconWarning);
        EXPECT_TRUE(Shown(IDC_UPDATE));
        EXPECT_EQ(Unit().RunningRevision(true), 5) << "the card keeps its firmware";
    }
}

TEST_F(MidiStudioTest, ADoZazCannotBeUpdatedBeforeItsOldUnit) {
    Open(Scenario("do-zaz-first"));
    ASSERT_FALSE(surface.ended);
    EXPECT_TRUE(surface.boxes.empty());
    // Selecting the card while the unit still needs its update gives one box and moves the
    // selection back to the unit, with the unit's image.
    Select(1);
    ASSERT_EQ(surface.boxes.size(), 1u);
    EXPECT_EQ(surface.boxes[0].text,
              "You must upgrade the Orvex firmware before the DO-ZAZ firmware.\n\nThe Orvex is automatically being "
              "selected.\n");
    EXPECT_EQ(surface.selection, 0);
    EXPECT_FALSE(dlg->XSlotSelected());
    EXPECT_EQ(std::string(dlg->FirmwareFile()), "OVF031B.BIN");
    EXPECT_NE(Log().find("MIDI: Cannot upgrade DO-ZAZ firmware first!"), std::string::npos);
}

TEST_F(MidiStudioTest, ADoZazThatMustGoBackButHasNoDriverAccessEndsTheWindow) {
    UnitControlFactories f = ProgramFactories();
    // The remote is built without its USB card transport, so the card that must go back cannot be
    // reached.
    f.remote = [] {
        orvex::COrvexRemote::Transports t = orvex::DefaultRemoteTransports();
        t.usbCard = nullptr;  // no USB driver on this computer
        return std::make_unique<orvex::COrvexRemote>(std::move(t));
    };
    Open(Scenario("do-zaz-down"), "", f);
    EXPECT_EQ(surface.list.size(), 1u);
    EXPECT_TRUE(surface.ended);
    // Only the warning that the card must go back is shown; the list keeps only the unit, and the
    // window ends.
    EXPECT_EQ(surface.boxes.size(), 1u) << "the DOWN text, then nothing is offered";
    EXPECT_FALSE(Unit().LastUpdate().started);
}

// An image made for another target than the selected one never reaches the
// unit: without a bank chosen for it, its erase would land on the bank the
// unit runs. Unit and card boot what they ran, unless the user then drops the
// right file, which goes in.
TEST_F(MidiStudioTest, AnImageForAnotherTargetIsRefusedAndTheUnitStaysBootable) {
    // `entry` is selected before the drop when it is not 0; `commandLine` names the file at Open
    // instead of dropping it; `then` is a right file dropped after the refusal, to show that the
    // window still updates.
    struct Case {
        const char* scenario;
        int entry;
        const char* file;
        bool commandLine;
        const char* then;  // the file dropped next, when one is
    } cases[] = {
        {"va-vovuz", 0, "XCDNT0102NC.BIN", false, "OVF031B.BIN"},  // the card's image, the converter selected
        {"va-vovuz-network", 1, "OVF031B.BIN", false, nullptr},    // the converter's image, the card selected
        {"default", 0, "XCUSB10V00.BIN", true, nullptr},           // a DO-ZAZ image, no DO-ZAZ there
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        TearDown();
        SetUp();
        surface = RecorderSurface{};
        const std::string path = dir / c.file;
        WriteBytes(path, RawImage(c.file));
        Open(Scenario(c.scenario), c.commandLine ? path : "");
        ASSERT_FALSE(surface.ended) << Log();
        if (c.entry) Select(c.entry);
        if (!c.commandLine) dlg->OnDropFiles({path});
        // All four banks, the unit's two and the card's two, are captured, because a refused file
        // must change none of them.
        const Bytes banks[4] = {Unit().Flash(false, 0), Unit().Flash(false, 1), Unit().Flash(true, 0),
                                Unit().Flash(true, 1)};
        const uint8_t card = Unit().RunningRevision(true);
        surface.boxes.clear();
        dlg->OnUpdate();
        // The refusal is the only box, and it comes before any confirmation.
        ASSERT_EQ(surface.boxes.size(), 1u) << "the refusal, no confirmation";
        EXPECT_EQ(surface.boxes[0].text, "The firmware file '" + path + "' is not for the " + dlg->UnitDescription() +
                                             "!\n\nNothing has been written.");
        EXPECT_TRUE(Shown(IDC_UPDATE)) << "Ready view";
        EXPECT_FALSE(Unit().LastUpdate().started);
        EXPECT_TRUE(Unit().Flash(false, 0) == banks[0] && Unit().Flash(false, 1) == banks[1]);
        EXPECT_TRUE(Unit().Flash(true, 0) == banks[2] && Unit().Flash(true, 1) == banks[3]);
        if (c.then) {
            const std::string right = dir / c.then;
            WriteBytes(right, RawImage(c.then));
            dlg->OnDropFiles({right});
            dlg->OnUpdate();
            EXPECT_TRUE(Shown(IDC_CONGRATULATIONS));
        }
        studio->PowerCycleAndReport();
        // Only the case that drops a right file changes what boots: bank index 1 with 31. The
        // card's revision stays as it was in every case.
        EXPECT_EQ(Unit().RunningRevision(false), c.then ? 31 : 28);
        EXPECT_EQ(Unit().RunningBank(), c.then ? 1 : 0);
        EXPECT_EQ(Unit().RunningRevision(true), card);
    }
}

TEST_F(MidiStudioTest, AnImageFileOnTheCommandLineIsWrittenAsItIs) {
    Bytes image = RawImage("OVF031B.BIN");
    // The image is cut to 100,000 bytes and one byte is flipped; the window writes these bytes as
    // they are, without checking their content.
    image.resize(100'000);
    image[5000] ^= 0x5A;
    const std::string path = dir / "OVF031B.BIN";
    WriteBytes(path, image);
    Open(Scenario("default"), path);
    ASSERT_FALSE(surface.ended);
    EXPECT_TRUE(dlg->FileSpecified());
    EXPECT_EQ(std::string(dlg->FirmwareFile()), path);
    EXPECT_EQ(Text(IDC_NEW_VERSION), "31");
    EXPECT_EQ(Text(IDC_NEW_DATE), "Jan 01, 2014") << "a version below 39 takes the release date";

    dlg->OnUpdate();
    EXPECT_EQ(surface.boxes[0].caption, path) << "the confirmation names the file";
    EXPECT_TRUE(Shown(IDC_CONGRATULATIONS));
    EXPECT_TRUE(Unit().Flash(false, 1) == Written(image, Unit().Flash(false, 1).size()));
    // 782 matches 100,000 bytes rounded up to 128-byte packets, just as 1660 matches the full
    // 212,392-byte image.
    EXPECT_EQ(Unit().LastUpdate().written, 782u);
    // A file named on the command line stays in place after the update, unlike the expanded
    // embedded image.
    EXPECT_TRUE(std::filesystem::exists(path)) << "a user's file is never removed";
}

TEST_F(MidiStudioTest, UserImageFilesThatCannotServe) {
    // `texts` is every box expected at Open, in order; `ends` says whether the window closes.
    struct Case {
        const char* what;
        std::string file;
        bool create;
        std::vector<std::string> texts;
        bool ends;
    } cases[] = {
        {"missing", "OVF031B.BIN", false,
         {"Unable to open file '" + dir / "OVF031B.BIN" +
          "' specified on the command line!\n\nReverting to default firmware."},
         false},
        {"name not recognised", "firmware.bin", true,
         {"Unable to determine DeviceID from File Name", "Unable to determine New Firmware Version!"}, true},
        {"lower-case name", "ovf031b.bin", true,
         {"Unable to determine DeviceID from File Name", "Unable to determine New Firmware Version!"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        surface = RecorderSurface{};
        if (c.create) WriteBytes(dir / c.file, Bytes(1000, 1));
        Open(Scenario("default"), dir / c.file);
        ASSERT_EQ(surface.boxes.size(), c.texts.size());
        for (size_t i = 0; i < c.texts.size(); ++i) {
            EXPECT_EQ(surface.boxes[i].text, c.texts[i]);
            EXPECT_EQ(surface.boxes[i].caption, "Orvex Firmware Update");
        }
        EXPECT_EQ(surface.ended, c.ends);
        if (!c.ends) {
            EXPECT_EQ(std::string(dlg->FirmwareFile()), "OVF031B.BIN") << "embedded image chosen";
        }
    }
}

TEST_F(MidiStudioTest, LoadFailuresReturnToTheReadyViewWithTheirBoxes) {
    struct Case {
        const char* what;
        // `arrange` runs after Open, so the file was good when the window chose it and changes
        // only before Update. An empty `text` skips the text check, and an empty `caption` matches
        // any caption because the check is for a prefix.
        std::function<void(const std::string&)> arrange;
        std::string text, caption;
    } cases[] = {
        {"empty file", [](const std::string& p) { WriteBytes(p, {}); }, "Unable to get Firmware file size!", ""},
        {"too big for memory",
         [](const std::string& p) { std::filesystem::resize_file((WriteBytes(p, {1}), p), 0xFFFFFF00ull); },
         "Unable to allocate enough RAM to load the Firmware!", "Out of Memory"},
        {"gone before the update", [](const std::string& p) { std::filesystem::remove(p); }, "", "CreateFile Failure!"},
        // The system says 4,096 bytes; reading them gives a few.
        {"short read",
         [](const std::string& p) {
             std::filesystem::remove(p);
             std::filesystem::create_symlink(kShortReadFile, p);
         },
         "Unable to read Firmware into Memory!", "Orvex Firmware Update"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The short read needs this system file; where it does not exist, that case is skipped
        // with a message instead of failing.
        if (std::string(c.what) == "short read" && !std::filesystem::exists(kShortReadFile)) {
            std::printf("no %s here: the short read is not tried\n", kShortReadFile);
            continue;
        }
        TearDown();
        SetUp();
        surface = RecorderSurface{};
        const std::string path = dir / "OVF031B.BIN";
        WriteBytes(path, RawImage("OVF031B.BIN"));
        Open(Scenario("default"), path);
        c.arrange(path);
        surface.boxes.clear();
        dlg->OnUpdate();
        ASSERT_EQ(surface.boxes.size(), 1u);
        if (!c.text.empty()) {
            EXPECT_EQ(surface.boxes[0].text, c.text);
        }
        EXPECT_EQ(surface.boxes[0].caption.rfind(c.caption, 0), 0u) << surface.boxes[0].caption;
        EXPECT_EQ(surface.boxes[0].type & plat::mb::IconWarning, plat::mb::IconWarning);
        EXPECT_TRUE(Shown(IDC_UPDATE));
        EXPECT_FALSE(Unit().LastUpdate().started);
        // Every load failure returns to Ready with the unit untouched, and the window's outcome is
        // kFailed.
        EXPECT_EQ(dlg->GetOutcome(), COrvexUpdateDlg::Outcome::kFailed);
    }
}

// The embedded image is expanded to the temporary directory for the load; a
// load that fails there removes it as well.
TEST_F(MidiStudioTest, TheExpandedImageIsRemovedWhenItsLoadFails) {
    const uint8_t none = 0;
    // An SZDD archive of zero bytes replaces the embedded table, so the expanded image exists but
    // is empty.
    const std::vector<uint8_t> empty = orvex::SzddCompress(&none, 0, 'N');
    const plat::RawResource table[] = {{"OVF031B.BIN", empty.data(), unsigned(empty.size())}};
    plat::posix::SetRawResources(table, 1);
    Open(Scenario("default"));
    ASSERT_EQ(std::string(dlg->FirmwareFile()), "OVF031B.BIN");
    dlg->OnUpdate();
    ASSERT_EQ(surface.boxes.size(), 1u);
    EXPECT_EQ(surface.boxes[0].text, "Unable to get Firmware file size!") << "the expanded file was opened";
    // A failed load removes the expanded file just as a successful update does.
    EXPECT_FALSE(std::filesystem::exists(dir / "OVF031B.BIN"));
    EXPECT_FALSE(Unit().LastUpdate().started);
}

// A file's name is read alike when it is chosen and when it is loaded, without
// its extension: a dot never stands for the board revision, and a name refused
// when dropped is refused again at Update and never written.
TEST_F(MidiStudioTest, ADroppedNameTheRuleCannotReadIsNeverWritten) {
    for (const char* name : {"OVF031.BIN", "firmware.bin"}) {
        SCOPED_TRACE(name);
        TearDown();
        SetUp();
        surface = RecorderSurface{};
        Open(Scenario("default"));
        const std::string path = dir / name;
        WriteBytes(path, RawImage("OVF031B.BIN"));
        dlg->OnDropFiles({path});
        dlg->OnUpdate();
        // One refusal comes at the drop and one at Update, both with the same text, and no
        // confirmation is shown.
        ASSERT_EQ(surface.boxes.size(), 2u) << "no confirmation";
        for (const RecordedBox& b : surface.boxes) {
            EXPECT_EQ(b.text, "Unable to determine DeviceID from File Name");
            EXPECT_EQ(b.caption, "Orvex Firmware Update");
        }
        EXPECT_TRUE(Shown(IDC_UPDATE));
        EXPECT_FALSE(Unit().LastUpdate().started);
        EXPECT_EQ(dlg->GetOutcome(), COrvexUpdateDlg::Outcome::kFailed);
    }
}

TEST_F(MidiStudioTest, ADroppedFileTakesOverUntilAnotherIsDropped) {
    Open(Scenario("default"));
    const std::string first = dir / "OVF028A.BIN", second = dir / "XCDNT0102NC.BIN";
    WriteBytes(first, RawImage("OVF028A.BIN"));
    WriteBytes(second, RawImage("XCDNT0102NC.BIN"));
    // Only the first file of a drop is taken; `second` is listed first here.
    dlg->OnDropFiles({second, first});
    EXPECT_EQ(std::string(dlg->FirmwareFile()), second) << "only the first dropped file";
    // The version is shown as the name gives it until the next refresh; the refresh below splits
    // it to "1.2".
    EXPECT_EQ(Text(IDC_NEW_VERSION), "102") << "unsplit until the next refresh";
    // The file's own date until the next refresh.
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The file was just written, so its own date falls in the current local month.
    EXPECT_EQ(Text(IDC_NEW_DATE).substr(0, 3), kMonths[plat::GetLocalTime().month - 1]);
    Select(0);
    EXPECT_EQ(Text(IDC_NEW_VERSION), "1.2");
    // After the refresh the date comes from the selected target's table instead of the file's own
    // date.
    EXPECT_EQ(Text(IDC_NEW_DATE), "Feb 25, 2005") << "the date comes from the selected target's table";

    // An image for another board is refused before anything is written, naming both.
    surface.boxes.clear();
    dlg->OnDropFiles({first});
    dlg->OnUpdate();
    EXPECT_TRUE(Shown(IDC_UPDATE));
    EXPECT_FALSE(Unit().LastUpdate().started);
    ASSERT_EQ(surface.boxes.size(), 1u);
    // The PCB letter comes from the file name: the same bytes named OVF028B.BIN are accepted below
    // and written into bank index 1.
    EXPECT_EQ(surface.boxes[0].text, "The firmware file 'OVF028A.BIN' is for PCB A, the Orvex 16 connected via Studio A "
                                     "Out has PCB B.\n\nNothing has been written.");
    EXPECT_EQ(dlg->GetOutcome(), COrvexUpdateDlg::Outcome::kRefused);

    const std::string board = dir / "OVF028B.BIN";
    WriteBytes(board, RawImage("OVF028A.BIN"));
    dlg->OnDropFiles({board});
    dlg->OnUpdate();
    EXPECT_TRUE(Shown(IDC_CONGRATULATIONS));
    EXPECT_TRUE(Unit().Flash(false, 1) == Written(RawImage("OVF028A.BIN"), Unit().Flash(false, 1).size()));
    const std::string log = Log();
    EXPECT_NE(log.find("OnDropFiles: " + second), std::string::npos);
    // The first drop logged only the file it took, so `first` appears once in the log, from its
    // own later drop.
    EXPECT_EQ(log.find("OnDropFiles: " + first + "\n"), log.rfind("OnDropFiles: " + first + "\n"));

    // A dropped file that cannot be opened: the command-line text, then the embedded images.
    surface.boxes.clear();
    // A dropped file that cannot be opened gets the command-line warning and clears FileSpecified,
    // so the next refresh picks the embedded image.
    dlg->OnDropFiles({dir / "OVF031B.BIN"});
    ASSERT_EQ(surface.boxes.size(), 1u);
    EXPECT_EQ(surface.boxes[0].text, "Unable to open file '" + dir / "OVF031B.BIN" +
                                         "' specified on the command line!\n\nReverting to default firmware.");
    EXPECT_FALSE(dlg->FileSpecified());
    Select(0);
    EXPECT_EQ(std::string(dlg->FirmwareFile()), "OVF031B.BIN");
}

}  // namespace

namespace {

// A read-back answer lost on the cable: the unit is lost and selected again,
// and nothing but the packet's own answer may count as read back, even when
// the packet is zeros and an empty verify buffer would compare equal.
TEST_F(MidiStudioTest, OnlyAPacketsOwnAnswerCountsAsItsReadBack) {
    for (bool zeros : {false, true}) {
        SCOPED_TRACE(zeros ? "packet of zeros" : "packet of image bytes");
        TearDown();
        SetUp();
        surface = RecorderSurface{};
        Bytes image = RawImage("OVF031B.BIN");
        image.resize(20'000);
        // From 0x800 on the image is zeros, so the dropped packet's data matches an empty verify
        // buffer.
        if (zeros) std::fill(image.begin() + 0x800, image.end(), 0);
        WriteBytes(dir / "OVF031B.BIN", image);
        Open(Scenario("default"), dir / "OVF031B.BIN");
        // The unit drops its answer to read-back packet 20.
        Unit().DropReadBackAnswer(20);
        // The driver takes 20 ms to accept that read-back's request: the silence
        // the link measures from its request is longer than the wait's, so the
        // unit is lost and selected again while the wait still runs.
        bool slowed = false;
        surface.onPump = [&] {
            // When the third range, verify, has begun and the bar stands at 20, outgoing long
            // messages are stalled for 20,000 µs, which is 20 ms.
            if (!slowed && surface.progressRanges.size() == 3 && surface.progressPositions.back() == 20) {
                slowed = true;
                studio->Midi().StallCalls(sim::VirtualMidi::Call::OutLongMsg, -1, 0, 1, 20'000);
            }
        };
        dlg->OnUpdate();
        EXPECT_TRUE(slowed);
        ASSERT_EQ(surface.boxes.size(), 3u);
        // Either way the packet's verify wait times out; no other answer is taken as packet 20's
        // read-back.
        EXPECT_EQ(surface.boxes[1].text, "Wait for Verify Packet Failed!\n\nTIMEOUT");
        EXPECT_FALSE(Unit().LastUpdate().completed);
        EXPECT_TRUE(Shown(IDC_UPDATE));
    }
}

}  // namespace

namespace {

// The network path: the unit behind its VA-VOVUZ card, found through the
// DNS-SD stand-in and reached over real UDP on loopback.
TEST_F(MidiStudioTest, AUnitAndItsVaVovuzCardAreUpdatedOverTheNetwork) {
    Open(Scenario("va-vovuz-network"));
    ASSERT_FALSE(surface.ended) << Log();
    // Units found over the network show their address in the entry, and the card is listed under
    // its unit.
    ASSERT_EQ(surface.list, (std::vector<std::string>{"Orvex 16 connected via Velun (127.0.0.2)",
                                                      "VA-VOVUZ in Orvex 16 connected via Velun (127.0.0.2)"}));
    dlg->OnUpdate();
    EXPECT_TRUE(Shown(IDC_CONGRATULATIONS)) << Log();
    // The unit takes the same 1660 packets as over MIDI; the card's update below takes 2664 and is
    // marked as a card update.
    EXPECT_EQ(Unit().LastUpdate().written, 1660u);

    Select(1);
    EXPECT_EQ(Text(IDC_SERIAL), "1517060008");
    EXPECT_EQ(Text(IDC_NEW_VERSION), "1.2");
    dlg->OnUpdate();
    EXPECT_TRUE(Shown(IDC_CONGRATULATIONS)) << Log();
    EXPECT_TRUE(Unit().LastUpdate().card);
    EXPECT_EQ(Unit().LastUpdate().written, 2664u);

    studio->PowerCycleAndReport();
    EXPECT_EQ(Unit().RunningRevision(false), 31);
    EXPECT_EQ(Unit().RunningRevision(true), 1);
    EXPECT_EQ(Unit().Register(20), 2);
    const std::string log = Log();
    EXPECT_NE(log.find("SelectXSlotFirmware 1"), std::string::npos);
    // After the card is selected, no SelectAlternateBank follows, since the card has one bank.
    EXPECT_EQ(log.find("SelectAlternateBank", log.find("SelectXSlotFirmware 1")), std::string::npos)
        << "the card keeps one bank";
}

}  // namespace

namespace {

// The adapter path: the converter behind a Tarsel card, through the card's
// mixer driver and device requests.
TEST_F(MidiStudioTest, AUnitBehindAnAdapterCardIsShownAndUpdated) {
    Open(Scenario("adapter-two-cards"));
    ASSERT_FALSE(surface.ended) << Log();
    // Two adapter cards give three entries: a unit and its DI-ZO card on one adapter, and an Orvex
    // 8 on the other.
    EXPECT_EQ(surface.list, (std::vector<std::string>{"Orvex 16 on Pelk Tarsel-X in PCI Slot 3",
                                                      "DI-ZO in Orvex 16 on Pelk Tarsel-X in PCI Slot 3",
                                                      "Orvex 8 on Pelk Tarsel-XR at Bus 2, Device 0"}));
    EXPECT_EQ(Text(IDC_SERIAL), "2612150151");
    dlg->OnUpdate();
    EXPECT_TRUE(Shown(IDC_CONGRATULATIONS)) << Log();
    EXPECT_EQ(Unit(0).LastUpdate().written, 1660u);

    Select(2);
    EXPECT_EQ(std::string(dlg->FirmwareFile()), "OV8028A.BIN");
    dlg->OnUpdate();
    EXPECT_TRUE(Shown(IDC_CONGRATULATIONS)) << Log();
    studio->PowerCycleAndReport();
    EXPECT_EQ(Unit(0).RunningRevision(false), 31);
    // The second unit got the same revision 28 it ran, written into its other bank, so it now
    // boots bank index 1.
    EXPECT_EQ(Unit(1).RunningRevision(false), 28);
    EXPECT_EQ(Unit(1).RunningBank(), 1);
    EXPECT_NE(Log().find("Found Orvex Using Tarsel. Number Of Connections: 2"), std::string::npos);
}

TEST_F(MidiStudioTest, AnAdapterWhoseFirmwareDoesNotSuitTheUnitEndsTheWindow) {
    struct Case {
        const char* scenario;
        const char* text;
    } cases[] = {
        {"adapter-r20", "The Tarsel Firmware MUST be Revision 20 to function with"},
        {"adapter-r22", "The Tarsel Firmware MUST be Revision 22 to function with"},
        {"adapter-r23", "The Tarsel Firmware MUST be Revision 23 or higher"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        TearDown();
        SetUp();
        surface = RecorderSurface{};
        Open(Scenario(c.scenario));
        EXPECT_TRUE(surface.ended);
        // Each unsuitable adapter revision gives one box whose text starts with the required
        // revision, and the window ends without writing.
        ASSERT_EQ(surface.boxes.size(), 1u) << Log();
        EXPECT_EQ(surface.boxes[0].text.rfind(c.text, 0), 0u) << surface.boxes[0].text;
        EXPECT_EQ(surface.boxes[0].caption, "Orvex Firmware Update");
        EXPECT_NE(Log().find("Tarsel Firmware Invalid!"), std::string::npos);
        EXPECT_FALSE(Unit().LastUpdate().started);
    }
}

TEST_F(MidiStudioTest, ShiftAndControlHeldSkipTheAdapterCard) {
    sim::Scenario s = Scenario("adapter");
    sim::Scenario midi = Scenario("default");
    s.units.push_back(midi.units[0]);
    // Holding both keys skips the adapter card, so only the MIDI unit that was added to the
    // scenario is listed; TearDown resets these facts.
    plat::posix::Facts().shiftDown = plat::posix::Facts().controlDown = true;
    Open(s);
    ASSERT_FALSE(surface.ended) << Log();
    EXPECT_EQ(surface.list, (std::vector<std::string>{"Orvex 16 connected via Studio A Out"}));
    EXPECT_NE(Log().find("User is pressing CONTROL+SHIFT: Ignoring Tarsel Card"), std::string::npos);
}

}  // namespace
