// OrvexUpdate as a user meets it, under Wine: the program's own start-up in
// simulation mode, the real dialogs and message boxes, driven from a second
// thread the way a person would (selecting, clicking, typing, dropping a
// file), against the emulated studio of a scenario. Real clock.
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include "platform/win32/Win32Names.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/Log.h"
#include "platform/Dialog.h"
#include "resources/resource.h"
#include "sim/FirmwareImage.h"
#include "sim/network/StraySender.h"
#include "sim/network/VelunCard.h"
#include "updater/ProgramMain.h"

namespace {

std::string Cwd() {
    char buf[MAX_PATH] = {};
    GetCurrentDirectoryA(MAX_PATH, buf);
    return buf;
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::string WindowText(HWND h) {
    char buf[1024] = {};
    GetWindowTextA(h, buf, sizeof buf);
    return buf;
}

// Device times short enough for a suite, the link unpaced.
const char* const kFastTimes = "[times]\nerase_ms = 300\npacket_ms = 0\nserial_store_ms = 20\n";

// What the user's hands do, from a thread of their own. Every wait has a
// bound; a step that does not come fails the test and the run is wound up.
class Driver {
public:
    // Bound in milliseconds for every wait that is not given one. Until polls every 20 ms, so
    // 90,000 ms allows about 4,500 checks before the step is counted as failed.
    static constexpr int kWaitMs = 90'000;

    // A top-level dialog of this process with the given caption (or any message box).
    HWND WaitWindow(const std::string& caption, int ms = kWaitMs) {
        // Stays null when the wait times out, or when an earlier wait has already failed, because
        // Until then returns without calling the predicate. Callers test for null and return.
        HWND found = nullptr;
        Until(ms, "window \"" + caption + "\"", [&] {
            found = Find(caption);
            return found != nullptr;
        });
        return found;
    }
    // A message box: the dialog that is neither the main window nor the serial dialog.
    HWND WaitBox(int ms = kWaitMs) {
        HWND found = nullptr;
        Until(ms, "a message box", [&] {
            found = nullptr;
            // Collect writes only on a match and stops the enumeration there. The first visible
            // message box of the UI thread is taken.
            EnumThreadWindows(uiThread, Collect, reinterpret_cast<LPARAM>(&found));
            return found != nullptr;
        });
        return found;
    }
    static std::string BoxText(HWND box) {
        // 0xFFFF is the control id the system gives a message box's text. A window without such a
        // child yields an empty string rather than a failure.
        HWND text = GetDlgItem(box, 0xFFFF);
        return text ? WindowText(text) : std::string();
    }
    // Posted, not sent. The handler a button triggers may open another modal window, and a sent
    // message would keep this thread waiting for a close that only this thread can perform. Unlike
    // Click, no control handle goes in lParam.
    void Answer(HWND box, int button) { PostMessageA(box, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0); }
    void WaitGone(HWND window, int ms = kWaitMs) {
        // A hidden window counts as gone, as well as a destroyed one. Either way Collect and Match
        // no longer see it, so the next WaitBox cannot return this same box.
        Until(ms, "a window to close", [&] { return !IsWindow(window) || !IsWindowVisible(window); });
    }
    // The main window in a view, told by the control only that view shows.
    HWND WaitView(int view, int ms = kWaitMs) {
        // Each view is told apart by a control only it shows, matching the views column of
        // kMainControls: Update is "SHH", the progress bar "HSH" and the congratulations text
        // "HHS". Any view number other than 0 or 1 waits for the congratulations text.
        const int marker = view == 0 ? IDC_UPDATE : view == 1 ? IDC_PROGRESS : IDC_CONGRATULATIONS;
        // The main window is awaited first with the same bound. If that wait timed out, the view
        // wait returns at once and the null handle is passed back.
        HWND main = WaitWindow("Orvex Firmware Update", ms);
        Until(ms, "view " + std::to_string(view),
              [&] { return main && IsWindowVisible(main) && IsWindowVisible(GetDlgItem(main, marker)); });
        return main;
    }
    void Click(HWND dialog, int id) {
        // The control's handle goes in lParam, as a real click's notification carries it. Posting
        // keeps this thread free while the handler runs a modal box.
        PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
    }
    void Select(HWND main, int entry) {
        HWND list = GetDlgItem(main, IDC_UNITS);
        // CB_SETCURSEL changes the selection without notifying the parent, so the CBN_SELCHANGE a
        // user's pick would produce is posted by hand. It is handled later on the UI thread, which
        // is why the tests poll for the new version afterwards.
        SendMessageA(list, CB_SETCURSEL, entry, 0);
        PostMessageA(main, WM_COMMAND, MAKEWPARAM(IDC_UNITS, CBN_SELCHANGE), reinterpret_cast<LPARAM>(list));
    }
    void Type(HWND edit, const std::string& keys) {
        // Characters are sent one at a time, in order, so the edit control has applied each before
        // the next and before any Text read. lParam 1 is the repeat count. The unsigned cast keeps
        // bytes above 0x7F from becoming negative.
        for (char c : keys) SendMessageA(edit, WM_CHAR, static_cast<unsigned char>(c), 1);
    }
    void Clear(HWND edit) {
        // Selects the whole text (0 to -1) so that WM_CLEAR empties the field before the next
        // Type.
        SendMessageA(edit, EM_SETSEL, 0, -1);
        SendMessageA(edit, WM_CLEAR, 0, 0);
    }
    // Files dropped on the window, as the shell hands them over.
    void Drop(HWND main, const std::vector<std::string>& paths) {
        // Layout is the DROPFILES header, then each path with its NUL, then one more NUL ending
        // the list. Two paths of 20 and 21 characters take sizeof(DROPFILES) + 1 + 21 + 22 bytes.
        size_t size = sizeof(DROPFILES) + 1;
        for (const std::string& p : paths) size += p.size() + 1;
        // GHND zeroes the block. That supplies the closing NUL and leaves fWide zero, so the names
        // are read as ANSI strings; the point and fNC fields also stay zero.
        HGLOBAL memory = GlobalAlloc(GHND, size);
        auto* drop = static_cast<DROPFILES*>(GlobalLock(memory));
        // pFiles is the offset from the header's start to the first name, which begins right after
        // the header.
        drop->pFiles = sizeof(DROPFILES);
        char* names = reinterpret_cast<char*>(drop + 1);
        for (const std::string& p : paths) {
            std::memcpy(names, p.c_str(), p.size() + 1);
            names += p.size() + 1;
        }
        GlobalUnlock(memory);
        // The handle is handed over with the posted message and is not freed here.
        PostMessageA(main, WM_DROPFILES, reinterpret_cast<WPARAM>(memory), 0);
    }
    std::string Text(HWND dialog, int id) { return WindowText(GetDlgItem(dialog, id)); }
    std::string ListEntry(HWND main, int index) {
        char buf[512] = {};
        // Copies entry index of the units combo into the buffer. For an index past the end, the
        // message writes nothing and the empty buffer makes the comparison fail.
        SendMessageA(GetDlgItem(main, IDC_UNITS), CB_GETLBTEXT, index, reinterpret_cast<LPARAM>(buf));
        return buf;
    }
    int ListCount(HWND main) { return int(SendMessageA(GetDlgItem(main, IDC_UNITS), CB_GETCOUNT, 0, 0)); }

    // Id of the thread that runs the program's dialogs. Session::Run sets it before the driving
    // thread starts, and every enumeration here searches only that thread's top-level windows.
    DWORD uiThread = 0;
    // Set by the first wait that times out. Once set, every later Until returns at once, and
    // Session::Run's driving thread calls WindUp when the user's part ends.
    std::atomic<bool> failed{false};

private:
    // A message box: a dialog of ours that is neither the main window nor the serial dialog.
    static BOOL CALLBACK Collect(HWND h, LPARAM out) {
        // Only a visible standard dialog (class #32770) is taken. It must lack the units combo
        // (the main window) and any Edit child (the serial dialog), and must have the 0xFFFF text
        // control of a message box. Returning FALSE stops the enumeration at the first such
        // window.
        char cls[64] = {};
        GetClassNameA(h, cls, sizeof cls);
        if (std::string(cls) == "#32770" && IsWindowVisible(h) && !GetDlgItem(h, IDC_UNITS) &&
            !FindWindowExA(h, nullptr, "Edit", nullptr) && GetDlgItem(h, 0xFFFF)) {
            *reinterpret_cast<HWND*>(out) = h;
            return FALSE;
        }
        return TRUE;
    }
    struct Search {
        // Points at the caller's string, which outlives the enumeration inside Find.
        const std::string* caption;
        HWND found;
    };
    static BOOL CALLBACK Match(HWND h, LPARAM p) {
        auto* s = reinterpret_cast<Search*>(p);
        if (!IsWindowVisible(h) || WindowText(h) != *s->caption) return TRUE;
        // A message box can carry the main window's caption too, as the failure test's first error
        // box does. For that caption, only a window with the units combo is taken.
        if (*s->caption == "Orvex Firmware Update" && !GetDlgItem(h, IDC_UNITS)) return TRUE;
        s->found = h;
        return FALSE;
    }
    HWND Find(const std::string& caption) {
        Search search{&caption, nullptr};
        // Searches only the UI thread's top-level windows. found stays null when none matches.
        EnumThreadWindows(uiThread, Match, reinterpret_cast<LPARAM>(&search));
        return search.found;
    }
    void Until(int ms, const std::string& what, const std::function<bool()>& done) {
        // After one failure, every wait returns at once without polling. A scenario whose step
        // never came then runs through its remaining steps quickly, and WindUp can close the
        // windows.
        if (failed) return;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            // The predicate is tested before the clock, so a condition already true returns
            // without sleeping. On timeout, the failure names the step and the bound.
            if (std::chrono::steady_clock::now() > end) {
                ADD_FAILURE() << "waited " << ms << " ms for " << what;
                failed = true;
                return;
            }
            Sleep(20);
        }
    }
};

// One run of the program: a scenario (its text, written beside the log), the
// arguments, and the user's part on a thread of its own.
class Session {
public:
    // Each session gets its own directory under the current one, named by the caller, so runs do
    // not share a scenario, images or log. An existing directory is simply reused.
    explicit Session(const std::string& name) : dir_(Cwd() + "\\" + name) {
        CreateDirectoryA(dir_.c_str(), nullptr);
        // The previous run's log is removed, so Log and Logged see only this run's lines.
        DeleteFileA((dir_ + "\\OrvexUpdate.log").c_str());
    }
    std::string Path(const std::string& file) const { return dir_ + "\\" + file; }
    void Scenario(const std::string& text) {
        // The temporary stream is flushed and closed at the end of the statement, before the
        // program can read the file.
        std::ofstream(Path("studio.toml")) << text;
        // The scenario reaches the program as a -simulate argument with a full path. That path
        // stays valid after Run changes the current directory.
        args_.push_back("-simulate=" + Path("studio.toml"));
    }
    void Arg(const std::string& arg) { args_.push_back(arg); }

    int Run(const std::function<void(Driver&)>& user) {
        // The current directory is switched to the session's for the program's run and restored
        // afterwards. The log is read back from the session directory.
        const std::string old = Cwd();
        SetCurrentDirectoryA(dir_.c_str());
        Driver driver;
        // The UI runs on this thread: RunOrvexUpdate below shows its dialogs here, while the
        // user's part runs on hands.
        driver.uiThread = GetCurrentThreadId();
        std::thread hands([&] {
            user(driver);
            // A driver that gave up leaves windows open and a modal loop running. WindUp closes
            // them, so RunOrvexUpdate can return and the join below does not hang.
            if (driver.failed) WindUp(driver);
        });
        // The main dialog is shown modally from its template through plat::DialogBoxParam. The
        // call returns once the user's part, or WindUp, has closed the windows.
        const int rc = RunOrvexUpdate(args_, [](COrvexUpdateDlg& dlg) {
            return plat::DialogBoxParam(IDD_ORVEXUPDATE_DIALOG, dlg);
        });
        // Joined only after the program returns, so the driving thread may act on windows until
        // the very end.
        hands.join();
        // The log is closed before it is read back below.
        orvex::LogClose();
        SetCurrentDirectoryA(old.c_str());
        // A missing log reads as an empty string, so every Logged check then fails and Log prints
        // nothing.
        log_ = ReadText(Path("OrvexUpdate.log"));
        return rc;
    }
    const std::string& Log() const { return log_; }
    bool Logged(const std::string& line) const { return log_.find(line) != std::string::npos; }

private:
    static BOOL CALLBACK Close(HWND h, LPARAM p) {
        // Hidden windows are skipped and do not count as open.
        if (!IsWindowVisible(h)) return TRUE;
        *reinterpret_cast<bool*>(p) = true;
        // Picks OK where a visible OK button exists, otherwise Cancel. The high word of wParam is
        // zero, which is BN_CLICKED. Each pass answers every visible window once.
        PostMessageA(h, WM_COMMAND, IsWindowVisible(GetDlgItem(h, IDOK)) ? IDOK : IDCANCEL, 0);
        return TRUE;
    }
    // A step that never came: close whatever is open so the run can end.
    static void WindUp(Driver& d) {
        // At most 200 rounds of 100 ms, about 20 s. The loop ends as soon as a pass finds no
        // visible window.
        for (int i = 0; i < 200; ++i) {
            bool open = false;
            EnumThreadWindows(d.uiThread, Close, reinterpret_cast<LPARAM>(&open));
            if (!open) return;
            Sleep(100);
        }
    }

    std::string dir_;
    std::vector<std::string> args_;
    std::string log_;
};

// One unit on port "Studio A", after the fast device times. body is appended inside that unit's
// table, so any [unit.card] or [unit.fault] section in it belongs to this unit.
std::string Unit(const std::string& body) { return std::string(kFastTimes) + "[[unit]]\nport = \"Studio A\"\n" + body; }

// Update pressed, confirmed, and the Done view reached: the common path.
void ConfirmAndFinish(Driver& d, HWND main, const std::string& confirmation) {
    // Returns early if no box appears. The Done view gets 120 s because the whole image is written
    // first. Close then ends the program.
    d.Click(main, IDC_UPDATE);
    HWND box = d.WaitBox();
    if (!box) return;
    EXPECT_EQ(Driver::BoxText(box), confirmation);
    d.Answer(box, IDOK);
    d.WaitView(2, 120'000);
    d.Click(main, IDOK);
}

TEST(EndToEnd, AnUpdateOverMidiEndsInTheDoneViewAndTheUnitBootsTheNewImage) {
    // Runs once per starting bank. The new image is expected in the other one, 3 - running: bank 1
    // gives bank 2, and bank 2 gives bank 1.
    for (uint8_t running : {1, 2}) {
        SCOPED_TRACE(running);
        Session s("update-bank" + std::to_string(running));
        s.Scenario(Unit("firmware = [28, 28]\npcb = \"B\"\nserial = \"2612150123\"\nrunning_bank = " +
                        std::to_string(running) + "\n"));
        // Filled in on the driving thread and compared only after Run, once that thread has been
        // joined.
        std::string caption;
        s.Run([&](Driver& d) {
            HWND main = d.WaitView(0);
            if (!main) return;
            EXPECT_EQ(d.ListCount(main), 1);
            EXPECT_EQ(d.ListEntry(main, 0), "Orvex 16 connected via Studio A Out");
            EXPECT_EQ(d.Text(main, IDC_SERIAL), "2612150123");
            EXPECT_EQ(d.Text(main, IDC_NEW_VERSION), "31");
            d.Click(main, IDC_UPDATE);
            HWND box = d.WaitBox();
            if (!box) return;
            caption = WindowText(box);
            EXPECT_EQ(Driver::BoxText(box),
                      "About to program the Orvex 16 connected via Studio A Out with Firmware Version 31");
            d.Answer(box, IDOK);
            // The progress view must appear first. Done then gets up to 120 s.
            d.WaitView(1);
            HWND done = d.WaitView(2, 120'000);
            // The Update button must be hidden in the Done view.
            EXPECT_FALSE(IsWindowVisible(GetDlgItem(done, IDC_UPDATE)));
            d.Click(main, IDOK);
        });
        EXPECT_EQ(caption, "Firmware Update Confirmation");
        EXPECT_TRUE(s.Logged("EEPROM Programming Success")) << s.Log();
        EXPECT_TRUE(s.Logged(running == 1 ? "Bank 1 is Active" : "Bank 2 is Active"));
        EXPECT_TRUE(s.Logged(running == 1 ? "Active Bank is 1, Selecting Bank 2" : "Active Bank is 2, Selecting Bank 1"));
        const std::string boots = "boots bank " + std::to_string(3 - running) + ", firmware 31";
        EXPECT_TRUE(s.Logged(boots)) << s.Log();
        EXPECT_TRUE(s.Logged("1660 packets written and 1660 verified"));
    }
}

TEST(EndToEnd, AnXSlotCardIsChosenInTheListAndUpdated) {
    Session s("card");
    s.Scenario(Unit("pcb = \"B\"\nserial = \"2612150125\"\n[unit.card]\nkind = \"DI-ZO\"\nfirmware = 13\npcb = \"B\"\n"));
    s.Run([](Driver& d) {
        HWND main = d.WaitView(0);
        if (!main) return;
        // The unit and its card are two entries: the card is entry 1.
        ASSERT_EQ(d.ListCount(main), 2);
        EXPECT_EQ(d.ListEntry(main, 1), "DI-ZO in Orvex 16 connected via Studio A Out");
        d.Select(main, 1);
        // The selection change is handled on the UI thread after the posted notification. The new
        // version is therefore polled for up to 100 × 20 ms = 2 s before the check.
        for (int i = 0; i < 100 && d.Text(main, IDC_NEW_VERSION) != "15"; ++i) Sleep(20);
        EXPECT_EQ(d.Text(main, IDC_NEW_VERSION), "15");
        EXPECT_EQ(d.Text(main, IDC_CURRENT_VERSION), "13");
        EXPECT_FALSE(IsWindowVisible(GetDlgItem(main, IDC_ALT_VERSION)));
        ConfirmAndFinish(d, main, "About to program the DI-ZO in Orvex 16 connected via Studio A Out with Firmware Version 15");
    });
    EXPECT_TRUE(s.Logged("OnSelChangeModel"));
    EXPECT_TRUE(s.Logged("SelectXSlotFirmware 1"));
    EXPECT_TRUE(s.Logged("its DI-ZO card boots firmware 15")) << s.Log();
    // The card update must leave the unit's own firmware as it started.
    EXPECT_TRUE(s.Logged("boots bank 1, firmware 28")) << "the converter itself is untouched";
}

TEST(EndToEnd, ABlankSerialIsTypedUntilItIsValid) {
    Session s("serial");
    s.Scenario(Unit("pcb = \"B\"\nserial = \"blank\"\n"));
    s.Run([](Driver& d) {
        HWND dialog = d.WaitWindow("Enter Orvex Serial Number");
        if (!dialog) return;
        HWND edit = GetDlgItem(dialog, IDC_SERIAL_EDIT);
        d.Type(edit, "26x12.15");  // the field takes digits only
        // Of the eight keys typed, only the six digits reach the field.
        EXPECT_EQ(d.Text(dialog, IDC_SERIAL_EDIT), "261215");
        d.Click(dialog, IDOK);
        HWND box = d.WaitBox();
        if (!box) return;
        EXPECT_EQ(Driver::BoxText(box), "Invalid Serial Number!");
        d.Answer(box, IDOK);
        // Waiting for the box to go keeps the next WaitBox from finding this same box again.
        d.WaitGone(box);
        d.Clear(edit);
        d.Type(edit, "2612540001");  // week 54
        d.Click(dialog, IDOK);
        box = d.WaitBox();
        if (!box) return;
        EXPECT_EQ(Driver::BoxText(box), "Invalid Serial Number!");
        d.Answer(box, IDOK);
        d.WaitGone(box);
        d.Clear(edit);
        d.Type(edit, "26121501239");  // the eleventh digit submits the ten before it
        // No OK click: the main window opening in its Ready view shows the serial was taken.
        HWND main = d.WaitView(0);
        if (!main) return;
        EXPECT_EQ(d.Text(main, IDC_SERIAL), "2612150123");
        EXPECT_EQ(d.Text(main, IDC_MANUFACTURE_DATE), "Apr 09, 2012");
        d.Click(main, IDCANCEL);
    });
    EXPECT_TRUE(s.Logged("SerialNumber: 2612150123")) << s.Log();
    // The unit itself must now hold the typed serial.
    EXPECT_TRUE(s.Logged("boots bank 1, firmware 28, serial 2612150123")) << "stored by the unit";
}

TEST(EndToEnd, ASerialOfAnotherModelIsRefusedAndTheWindowEnds) {
    Session s("serial-model");
    s.Scenario(Unit("pcb = \"B\"\nserial = \"blank\"\n"));
    s.Run([](Driver& d) {
        HWND dialog = d.WaitWindow("Enter Orvex Serial Number");
        if (!dialog) return;
        d.Type(GetDlgItem(dialog, IDC_SERIAL_EDIT), "2712150001");
        d.Click(dialog, IDOK);
        HWND box = d.WaitBox();
        if (!box) return;
        // Both the caption and the text of the refusal are checked. Answering it is the user's
        // last step, since the program then ends.
        EXPECT_EQ(WindowText(box), "COrvexRemote");
        EXPECT_EQ(Driver::BoxText(box), "WriteSerialNumber: SerialNumber Model does not match PID!");
        d.Answer(box, IDOK);
    });
    EXPECT_TRUE(s.Logged("UpdateSelectedConnection Failed!")) << s.Log();
    // The unit's serial must still read blank.
    EXPECT_TRUE(s.Logged("serial blank")) << "nothing was stored";
}

TEST(EndToEnd, CancelAtTheConfirmationLeavesTheUnitAsItWas) {
    Session s("cancel");
    s.Scenario(Unit("pcb = \"B\"\nserial = \"2612150123\"\n"));
    s.Run([](Driver& d) {
        HWND main = d.WaitView(0);
        if (!main) return;
        d.Click(main, IDC_UPDATE);
        HWND box = d.WaitBox();
        if (!box) return;
        d.Answer(box, IDCANCEL);
        // Cancelling the confirmation must bring the Ready view back. Cancel then ends the
        // program.
        d.WaitView(0);
        d.Click(main, IDCANCEL);
    });
    // No programming step may appear in the log.
    EXPECT_FALSE(s.Logged("ProgramEEPROM")) << s.Log();
    EXPECT_TRUE(s.Logged("boots bank 1, firmware 28"));
}

TEST(EndToEnd, AFailureMidUpdateReturnsToReadyAndTheUnitBootsItsOldFirmware) {
    Session s("failure");
    // The fault section and the log check at the end use the same count, 830.
    s.Scenario(Unit("pcb = \"B\"\nserial = \"2612150128\"\n[unit.fault]\nkind = \"fail-packet\"\nat = 830\n"));
    s.Run([](Driver& d) {
        HWND main = d.WaitView(0);
        if (!main) return;
        d.Click(main, IDC_UPDATE);
        HWND box = d.WaitBox();
        if (!box) return;
        d.Answer(box, IDOK);
        // The confirmation must be gone before the next WaitBox, which would otherwise return it
        // again. The error box then gets up to 120 s.
        d.WaitGone(box);
        box = d.WaitBox(120'000);
        if (!box) return;
        EXPECT_EQ(WindowText(box), "Orvex Firmware Update");
        EXPECT_EQ(Driver::BoxText(box), "Wait for Write Firmware Packet Failed!\n\nPGMERR");
        d.Answer(box, IDOK);
        d.WaitGone(box);
        // A second box, the failure summary, follows the first error box.
        box = d.WaitBox();
        if (!box) return;
        EXPECT_EQ(WindowText(box), "EEPROM Programming Failure");
        EXPECT_EQ(Driver::BoxText(box), "Updating the Firmware on the Orvex FAILED!");
        d.Answer(box, IDOK);
        d.WaitView(0);
        d.Click(main, IDCANCEL);
    });
    EXPECT_TRUE(s.Logged("Wait for Write Firmware Packet Failed!")) << s.Log();
    EXPECT_TRUE(s.Logged("boots bank 1, firmware 28"));
    EXPECT_TRUE(s.Logged("update not completed, 830 packets written"));
}

TEST(EndToEnd, AnImageFileOnTheCommandLineOrDroppedIsWritten) {
    // A short image of each, with the header the unit's boot loader looks for.
    // The dropped file suits the unit's board (B): one for board A is refused before it asks.
    Session s("files");
    // Each file gets the revision from its pair, minor 0, stamped into 20,000 bytes of 0x5A.
    for (const auto& [name, revision] : {std::pair{"OVF031B.BIN", 31}, {"OVF028B.BIN", 28}, {"OV8031B.BIN", 31}}) {
        std::vector<uint8_t> image(20'000, 0x5A);
        sim::StampImage(image, name, uint8_t(revision), 0);
        WriteBytes(s.Path(name), image);
    }
    s.Scenario(Unit("pcb = \"B\"\nserial = \"2612150123\"\n"));
    // The first image is given on the command line, so the New version shows 31 before any drop.
    s.Arg(s.Path("OVF031B.BIN"));
    std::string caption;
    s.Run([&](Driver& d) {
        HWND main = d.WaitView(0);
        if (!main) return;
        EXPECT_EQ(d.Text(main, IDC_NEW_VERSION), "31");
        // Of two dropped files only the first counts.
        d.Drop(main, {s.Path("OVF028B.BIN"), s.Path("OV8031B.BIN")});
        // The drop is handled on the UI thread, so the new version is polled for up to 2 s.
        for (int i = 0; i < 100 && d.Text(main, IDC_NEW_VERSION) != "28"; ++i) Sleep(20);
        EXPECT_EQ(d.Text(main, IDC_NEW_VERSION), "28");
        d.Click(main, IDC_UPDATE);
        HWND box = d.WaitBox();
        if (!box) return;
        // For a file image, the confirmation's caption is the file's path. It is checked after the
        // run.
        caption = WindowText(box);
        EXPECT_EQ(Driver::BoxText(box), "About to program the Orvex 16 connected via Studio A Out with Firmware Version 28");
        d.Answer(box, IDOK);
        d.WaitView(2);
        d.Click(main, IDOK);
    });
    EXPECT_EQ(caption, s.Path("OVF028B.BIN"));
    EXPECT_TRUE(s.Logged("OnDropFiles: " + s.Path("OVF028B.BIN"))) << s.Log();
    EXPECT_FALSE(s.Logged("OnDropFiles: " + s.Path("OV8031B.BIN")));
    EXPECT_TRUE(s.Logged("157 packets written and 157 verified"));
    EXPECT_TRUE(s.Logged("boots bank 2, firmware 28"));
    // Writing the image must not change the user's file: it keeps all 20,000 bytes.
    EXPECT_EQ(ReadBytes(s.Path("OVF028B.BIN")).size(), 20'000u) << "the user's file stays";
}

TEST(EndToEnd, ADoZazAheadOfAnOldUnitIsTakenBackToFiveThirty) {
    Session s("dozaz-down");
    s.Scenario(Unit("firmware = [25, 25]\npcb = \"B\"\nserial = \"2611100001\"\n"
                    "[unit.card]\nkind = \"DO-ZAZ\"\nfirmware = 10\n"));
    s.Run([](Driver& d) {
        // Here a box comes before the main window, so WaitBox is the first wait.
        HWND box = d.WaitBox();
        if (!box) return;
        // rfind with position 0 returns 0 only when the text begins with the sentence. The rest of
        // the text is not checked.
        EXPECT_EQ(Driver::BoxText(box).rfind("The DO-ZAZ firmware MUST be revision 5.30 or lower", 0), 0u);
        d.Answer(box, IDOK);
        HWND main = d.WaitView(0);
        if (!main) return;
        // The card's entry, 1, must already be selected when the Ready view comes up.
        EXPECT_EQ(SendMessageA(GetDlgItem(main, IDC_UNITS), CB_GETCURSEL, 0, 0), 1);
        EXPECT_EQ(d.Text(main, IDC_NEW_VERSION), "5");
        ConfirmAndFinish(d, main, "About to program the DO-ZAZ in Orvex 16 connected via Studio A Out with Firmware Version 5");
    });
    EXPECT_TRUE(s.Logged("ProgramEEPROM DO-ZAZ 47616")) << s.Log();
    EXPECT_TRUE(s.Logged("ProgramEEPROM DO-ZAZ Success!"));
    EXPECT_TRUE(s.Logged("its DO-ZAZ card boots firmware 5.30"));
}

TEST(EndToEnd, ADoZazCannotGoBeforeItsOldUnit) {
    Session s("dozaz-first");
    s.Scenario(Unit("firmware = [25, 25]\npcb = \"B\"\nserial = \"2611100002\"\n"
                    "[unit.card]\nkind = \"DO-ZAZ\"\nfirmware = 5\nfirmware_minor = 30\n"));
    s.Run([](Driver& d) {
        HWND main = d.WaitView(0);
        if (!main) return;
        d.Select(main, 1);
        HWND box = d.WaitBox();
        if (!box) return;
        EXPECT_EQ(Driver::BoxText(box), "You must upgrade the Orvex firmware before the DO-ZAZ firmware.\n\nThe Orvex is "
                                        "automatically being selected.\n");
        d.Answer(box, IDOK);
        d.WaitGone(box);
        // Polls up to 2 s for the selection to return to entry 0, the unit itself.
        for (int i = 0; i < 100 && SendMessageA(GetDlgItem(main, IDC_UNITS), CB_GETCURSEL, 0, 0) != 0; ++i) Sleep(20);
        EXPECT_EQ(SendMessageA(GetDlgItem(main, IDC_UNITS), CB_GETCURSEL, 0, 0), 0);
        EXPECT_EQ(d.Text(main, IDC_NEW_VERSION), "31");
        d.Click(main, IDCANCEL);
    });
    EXPECT_TRUE(s.Logged("MIDI: Cannot upgrade DO-ZAZ firmware first!")) << s.Log();
}

TEST(EndToEnd, ADoZazOnACurrentUnitIsUpdatedOrSaysItFailed) {
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails);
        Session s(fails ? "dozaz-fails" : "dozaz");
        s.Scenario(Unit(std::string("pcb = \"B\"\nserial = \"2612150127\"\n") +
                        "[unit.card]\nkind = \"DO-ZAZ\"\nfirmware = 5\nfirmware_minor = 30\n" +
                        (fails ? "[unit.fault]\nkind = \"download-fails\"\nat = 20000\n" : "")));
        // fails is captured by value; the run's scenario differs only in the fault section.
        s.Run([fails](Driver& d) {
            HWND main = d.WaitView(0);
            if (!main) return;
            ASSERT_EQ(d.ListCount(main), 2);
            d.Select(main, 1);
            for (int i = 0; i < 100 && d.Text(main, IDC_NEW_VERSION) != "10"; ++i) Sleep(20);
            EXPECT_EQ(d.Text(main, IDC_NEW_VERSION), "10");
            if (!fails) {
                ConfirmAndFinish(d, main, "About to program the DO-ZAZ in Orvex 16 connected via Studio A Out with "
                                          "Firmware Version 10");
                return;
            }
            d.Click(main, IDC_UPDATE);
            HWND box = d.WaitBox();
            if (!box) return;
            d.Answer(box, IDOK);
            d.WaitGone(box);
            // The failure box can come late in the download, hence the 120 s bound.
            box = d.WaitBox(120'000);
            if (!box) return;
            EXPECT_EQ(WindowText(box), "EEPROM Programming Failure");
            EXPECT_EQ(Driver::BoxText(box), "DO-ZAZ Firmware Update Failed!");
            d.Answer(box, IDOK);
            d.WaitView(0);
            d.Click(main, IDCANCEL);
        });
        // A failed download must leave the card on its old firmware.
        EXPECT_TRUE(s.Logged(fails ? "its DO-ZAZ card boots firmware 5.30" : "its DO-ZAZ card boots firmware 10"))
            << s.Log();
    }
}

// Short images of their own (each with the header the boot loader looks for)
// keep the run short: every exchange over the emulated network costs a
// turn of the status wait.
TEST(EndToEnd, AnOrvexAndItsVaVovuzCardAreUpdatedOverTheNetwork) {
    // Where every loopback datagram is sent from 127.0.0.1 (Wine), the studio's one card sits there.
    const std::string address = sim::VelunCard::LoopbackSendsFromItsAddress() ? "127.0.0.2" : "127.0.0.1";
    // Shared by both targets' list entries and confirmations.
    const std::string via = "connected via Velun (" + address + ")";
    const std::string studio =
        std::string(kFastTimes) +
        "[[unit]]\nlink = \"network\"\npcb = \"B\"\nserial = \"2612150140\"\n"
        "[unit.card]\nkind = \"VA-VOVUZ\"\nfirmware = 1\nfirmware_minor = 1\nserial = \"1517060008\"\n";
    struct Target {
        const char* name;
        const char* image;
        uint8_t revision, minor;
        int entry;
        std::string confirmation;
        const char* boots;
    } targets[] = {
        {"network", "OVF031B.BIN", 31, 0, 0, "About to program the Orvex 16 " + via + " with Firmware Version 31",
         "boots bank 2, firmware 31"},
        {"network-card", "XCDNT0102NC.BIN", 1, 2, 1,
         "About to program the VA-VOVUZ in Orvex 16 " + via + " with Firmware Version 1.2",
         "its VA-VOVUZ card boots firmware 1.2"},
    };
    // Each target is its own session, with its own image file passed on the command line.
    for (const Target& t : targets) {
        SCOPED_TRACE(t.name);
        Session s(t.name);
        // 12,800 bytes of 0x3C, stamped with the target's revision and minor.
        std::vector<uint8_t> image(12'800, 0x3C);
        sim::StampImage(image, t.image, t.revision, t.minor);
        WriteBytes(s.Path(t.image), image);
        s.Scenario(studio);
        s.Arg(s.Path(t.image));
        s.Run([&](Driver& d) {
            // Up to 30 s for the networked unit to appear in the list.
            HWND main = d.WaitView(0, 30'000);
            if (!main) return;
            ASSERT_EQ(d.ListCount(main), 2);
            EXPECT_EQ(d.ListEntry(main, 0), "Orvex 16 " + via);
            EXPECT_EQ(d.ListEntry(main, 1), "VA-VOVUZ in Orvex 16 " + via);
            // Only the card target changes the selection. The unit target keeps entry 0.
            if (t.entry == 1) {
                d.Select(main, 1);
                for (int i = 0; i < 100 && d.Text(main, IDC_NEW_VERSION) != "1.2"; ++i) Sleep(20);
                EXPECT_EQ(d.Text(main, IDC_NEW_VERSION), "1.2");
            }
            ConfirmAndFinish(d, main, t.confirmation);
        });
        EXPECT_TRUE(s.Logged("EEPROM Programming Success")) << s.Log();
        EXPECT_TRUE(s.Logged("100 packets written and 100 verified"));
        EXPECT_TRUE(s.Logged(t.boots));
        // After the card update, the unit's own firmware must be unchanged.
        if (t.entry == 1) {
            EXPECT_TRUE(s.Logged("boots bank 1, firmware 28")) << "the converter is untouched";
        }
    }
}

// Another program of the machine, on an address of its own, sends stray
// datagrams to port 5646 all through a network update: empty, oversized,
// forged status responses and forged read-backs. The update is not disturbed
// by any of them, and the log says what was dropped. The other host is a
// native process (Wine runs it from here): the program's own sockets, and so
// the studio's, all send from 127.0.0.1 under Wine.
TEST(EndToEnd, StrayDatagramsFromAnotherHostDuringANetworkUpdateChangeNothing) {
    Session s("network-strays");
    // The stop file lives on the Linux side and is named with this process's id. stopWindows is
    // the same file seen through Wine's Z: drive.
    const std::string stop = "/tmp/orvex-e2e-strays-" + std::to_string(GetCurrentProcessId());
    std::string stopWindows = "Z:" + stop;
    for (char& c : stopWindows)
        if (c == '/') c = '\\';
    // Any leftover stop file from an earlier run is removed first.
    DeleteFileA(stopWindows.c_str());
    // Each byte becomes two lowercase hex digits, so {0x01, 0xab} gives "01ab". An empty datagram
    // gives "-", so it still takes one argument.
    auto hex = [](const std::vector<uint8_t>& bytes) {
        std::string out;
        char two[3];
        for (uint8_t b : bytes) {
            std::snprintf(two, sizeof two, "%02x", b);
            out += two;
        }
        return out.empty() ? std::string("-") : out;
    };
    // The arguments are the script path, the stop path, the two numbers, and then one hex argument
    // per datagram kind.
    std::string command = std::string("Z:\\usr\\bin\\python3 ") + ORVEX_STRAY_SCRIPT + " " + stop + " 300 0.002";
    for (auto kind : {sim::StraySender::kEmpty, sim::StraySender::kOversized, sim::StraySender::kStatus,
                      sim::StraySender::kReadBack})
        command += " " + hex(sim::StraySender::Datagram(kind));
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // CreateProcessA may write into its command line, so it gets a writable copy ending in NUL.
    std::vector<char> line(command.begin(), command.end());
    line.push_back('\0');
    // Without the other host the test is skipped, not failed.
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
        GTEST_SKIP() << "no native python3 to be the other host (this runs under Wine): " << GetLastError();

    std::vector<uint8_t> image(12'800, 0x3C);
    sim::StampImage(image, "OVF031B.BIN", 31, 0);
    WriteBytes(s.Path("OVF031B.BIN"), image);
    s.Scenario(std::string(kFastTimes) +
               "[[unit]]\nlink = \"network\"\npcb = \"B\"\nserial = \"2612150140\"\n"
               "[unit.card]\nkind = \"VA-VOVUZ\"\nfirmware = 1\nfirmware_minor = 1\nserial = \"1517060008\"\n");
    s.Arg(s.Path("OVF031B.BIN"));
    s.Run([](Driver& d) {
        HWND main = d.WaitView(0, 30'000);
        if (!main) return;
        d.Click(main, IDC_UPDATE);
        HWND box = d.WaitBox();
        if (!box) return;
        d.Answer(box, IDOK);
        d.WaitView(2, 120'000);
        d.Click(main, IDOK);
    });
    // The stop file is written only after the run, so datagrams are sent all through the update.
    std::ofstream(stopWindows) << "stop";
    // A native process's handle need not follow its end: it says it is done in a file.
    WaitForSingleObject(pi.hProcess, 10'000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    int sent = 0;
    // Polls up to 100 × 50 ms = 5 s for the .sent file. If the file is absent or unreadable, sent
    // stays 0 and the check below fails.
    for (int i = 0; i < 100 && GetFileAttributesA((stopWindows + ".sent").c_str()) == INVALID_FILE_ATTRIBUTES; ++i)
        Sleep(50);
    std::ifstream(stopWindows + ".sent") >> sent;
    // Both files are removed so a later run starts without them.
    DeleteFileA(stopWindows.c_str());
    DeleteFileA((stopWindows + ".sent").c_str());
    EXPECT_GT(sent, 200) << "the other host sent all through the run";
    EXPECT_TRUE(s.Logged("EEPROM Programming Success")) << s.Log();
    EXPECT_TRUE(s.Logged("100 packets written and 100 verified"));
    EXPECT_TRUE(s.Logged("boots bank 2, firmware 31"));
    EXPECT_TRUE(s.Logged("CVelunIF::Read: Dropped a datagram of")) << s.Log();
    EXPECT_TRUE(s.Logged("from 127.0.0.9:"));
    EXPECT_FALSE(s.Logged("WriteFirmwarePacket Failed!"));
}

// The unit sits behind the adapter card in slot 3. This text is shared by the adapter tests.
const char* const kAdapterUnit =
    "[[unit]]\nlink = \"adapter\"\npcb = \"B\"\nserial = \"2612150150\"\n"
    "[unit.adapter]\nmodel = \"Tarsel-X\"\nslot = 3\nlock_ms = 50\n";

TEST(EndToEnd, AnUpdateThroughTheAdapterCardEndsInTheDoneView) {
    Session s("adapter");
    s.Scenario(std::string(kFastTimes) + kAdapterUnit);
    s.Run([](Driver& d) {
        HWND main = d.WaitView(0, 30'000);
        if (!main) return;
        // The list entry names the adapter model and its slot.
        EXPECT_EQ(d.ListEntry(main, 0), "Orvex 16 on Pelk Tarsel-X in PCI Slot 3");
        ConfirmAndFinish(d, main, "About to program the Orvex 16 on Pelk Tarsel-X in PCI Slot 3 with Firmware Version 31");
    });
    EXPECT_TRUE(s.Logged("Found Orvex Using Tarsel. Number Of Connections: 1")) << s.Log();
    EXPECT_TRUE(s.Logged("EEPROM Programming Success"));
    EXPECT_TRUE(s.Logged("boots bank 2, firmware 31"));
}

TEST(EndToEnd, AnAdapterWhoseFirmwareDoesNotSuitTheUnitIsRefused) {
    struct Case {
        const char* name;
        const char* unit;
        const char* text;
    } cases[] = {
        {"r20", "firmware = [5, 5]\n[unit.adapter]\nmodel = \"Tarsel\"\nfirmware = 22\n",
         "The Tarsel Firmware MUST be Revision 20 to function with\nthe version of Firmware currently on this "
         "Orvex.\n\nYou MUST put Firmware Revision 20 on your Tarsel using\nthe C2Update20o.exe program available from "
         "the Orvex\nFirmware Update Instructions on the Pelk Web Site.\n\nOnce you have put Firmware Revision 20 on "
         "your Tarsel\nyou may rerun this program to update your Orvex."},
        {"r22", "firmware = [12, 12]\n[unit.adapter]\nmodel = \"Tarsel\"\nfirmware = 21\n",
         "The Tarsel Firmware MUST be Revision 22 to function with\nthe version of Firmware currently on this "
         "Orvex.\n\nYou MUST put Firmware Revision 22 on your Tarsel using\nthe C2Update21o.exe program available from "
         "the Orvex\nFirmware Update Instructions on the Pelk Web Site.\n\nOnce you have put Firmware Revision 22 on "
         "your Tarsel\nyou may rerun this program to update your Orvex."},
        {"r23", "firmware = [28, 28]\n[unit.adapter]\nmodel = \"Tarsel-R\"\nfirmware = 22\n",
         "The Tarsel Firmware MUST be Revision 23 or higher to function with the\nversion of Firmware currently on "
         "this Orvex.\n\nPlease update your Tarsel Firmware before running OrvexUpdate again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session s(std::string("adapter-") + c.name);
        // The case's text continues this unit's table and opens its adapter section. lock_ms is
        // appended after it, so it lands in that section.
        s.Scenario(std::string(kFastTimes) + "[[unit]]\nlink = \"adapter\"\npcb = \"B\"\nserial = \"2605100001\"\n" +
                   c.unit + "lock_ms = 50\n");
        std::string caption;
        s.Run([&](Driver& d) {
            // The refusal box comes before any main window, within 30 s.
            HWND box = d.WaitBox(30'000);
            if (!box) return;
            caption = WindowText(box);
            EXPECT_EQ(Driver::BoxText(box), c.text);
            d.Answer(box, IDOK);
        });
        EXPECT_EQ(caption, "Orvex Firmware Update");
        EXPECT_TRUE(s.Logged("Tarsel Firmware Invalid!")) << s.Log();
        // The refusal must end the program.
        EXPECT_TRUE(s.Logged("Exiting"));
    }
}

// The keys held down while the window opens, as the user does it: on the X
// display Wine draws on, through the X server's own test extension.
bool HoldShiftAndControl(bool down) {
    // Runs the X test-extension tool natively under Wine's Z: drive, pressing or releasing both
    // keys together.
    std::string command = std::string("Z:\\usr\\bin\\xdotool ") + (down ? "keydown" : "keyup") + " shift ctrl";
    STARTUPINFOA startup{sizeof startup};
    PROCESS_INFORMATION process{};
    // Returns false when the tool cannot be started.
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return false;
    WaitForSingleObject(process.hProcess, 10'000);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    // Polls up to 50 × 20 ms = 1 s. Bit 0x8000 of GetAsyncKeyState means the key is down now, and
    // both keys must match the requested state.
    for (int i = 0; i < 50; ++i) {
        if (((GetAsyncKeyState(VK_SHIFT) & 0x8000) != 0) == down && ((GetAsyncKeyState(VK_CONTROL) & 0x8000) != 0) == down)
            return true;
        Sleep(20);
    }
    return false;
}

TEST(EndToEnd, ShiftAndControlHeldSkipTheAdapterCard) {
    Session s("shift-control");
    // Two units: the adapter one, then one on the "Studio A" port. With the keys held, only the
    // port unit may be listed.
    s.Scenario(std::string(kFastTimes) + kAdapterUnit +
               "[[unit]]\nport = \"Studio A\"\npcb = \"B\"\nserial = \"2612150123\"\n");
    ASSERT_TRUE(HoldShiftAndControl(true)) << "the keys cannot be held down here";
    s.Run([](Driver& d) {
        HWND main = d.WaitView(0, 30'000);
        // The keys are released as soon as the main window is up or its wait has failed.
        HoldShiftAndControl(false);
        if (!main) return;
        EXPECT_EQ(d.ListCount(main), 1);
        EXPECT_EQ(d.ListEntry(main, 0), "Orvex 16 connected via Studio A Out");
        d.Click(main, IDCANCEL);
    });
    // Released again in case the driving thread returned before doing so.
    HoldShiftAndControl(false);
    EXPECT_TRUE(s.Logged("User is pressing CONTROL+SHIFT: Ignoring Tarsel Card")) << s.Log();
}

// ---- the templates as the running program shows them --------------------------

struct Control {
    // -1 marks a label found by its text.
    int id;
    const char* text;  // null: not compared
    // Position and size in dialog units. An h of 0 leaves the height uncompared, as for the units
    // combo.
    int x, y, w, h;
    // Indexed by view number 0, 1 or 2. 'S' means shown and any other character hidden, so "SHH"
    // is visible only in Ready.
    const char* views;  // visible in Ready, Programming, Done: "SSH" etc; null: always shown
};

// Control positions in dialog units (the label columns wide enough for
// Wine's Tahoma), their texts and views.
const Control kMainControls[] = {
    {-1, "Select Unit to Update:", 7, 9, 98, 8, nullptr},
    {IDC_UNITS, nullptr, 108, 7, 202, 0, nullptr},
    {-1, "Serial Number:", 7, 22, 98, 8, nullptr},
    {IDC_SERIAL, nullptr, 108, 22, 63, 8, nullptr},
    {-1, "Manufacture Date:", 7, 32, 98, 8, nullptr},
    {IDC_MANUFACTURE_DATE, nullptr, 107, 32, 63, 8, nullptr},
    {-1, "PCB Revision:", 7, 42, 98, 8, nullptr},
    {IDC_PCBREV, nullptr, 108, 42, 63, 8, nullptr},
    {-1, "Current Firmware Version:", 7, 52, 98, 8, nullptr},
    {IDC_CURRENT_VERSION, nullptr, 108, 52, 63, 8, nullptr},
    {-1, "Current Firmware Date:", 7, 62, 98, 8, nullptr},
    {IDC_CURRENT_DATE, nullptr, 108, 62, 63, 8, nullptr},
    {IDC_ALT_VERSION_LABEL, "Alternate Firmware Version:", 7, 72, 98, 8, nullptr},
    {IDC_ALT_VERSION, nullptr, 108, 72, 63, 8, nullptr},
    {IDC_ALT_DATE_LABEL, "Alternate Firmware Date:", 7, 82, 98, 8, nullptr},
    {IDC_ALT_DATE, nullptr, 108, 82, 63, 8, nullptr},
    {-1, "New Firmware Version:", 171, 52, 80, 8, nullptr},
    {IDC_NEW_VERSION, nullptr, 253, 52, 70, 8, nullptr},
    {-1, "New Firmware Date:", 171, 62, 80, 8, nullptr},
    {IDC_NEW_DATE, nullptr, 253, 62, 70, 8, nullptr},
    {IDC_NOTICE1, "This program will update the firmware on the selected Orvex.", 7, 96, 316, 8, "SHH"},
    {IDC_NOTICE2,
     "Once the firmware update process has begun DO NOT interrupt it or power off this computer or the Orvex.", 7,
     107, 316, 16, "SHH"},
    {IDC_NOTICE3, "", 7, 125, 316, 16, "SHH"},
    {IDC_DONT_INTERRUPT, "Do NOT interrupt this process or power off this computer or the Orvex!", 7, 108, 316, 8,
     "HSH"},
    {IDC_PROGRAMMING, nullptr, 7, 132, 316, 10, "HSH"},
    {IDC_CONGRATULATIONS,
     "Congratulations!\n\nThe firmware has been successfully updated on the Orvex.  To complete this process, you "
     "must POWER OFF the Orvex, then unplug the AC power cord.",
     7, 95, 316, 38, "HHS"},
    {IDCANCEL, "Cancel", 107, 145, 50, 14, "SHH"},
    {IDC_UPDATE, "Update", 173, 145, 50, 14, "SHH"},
    {IDOK, "Close", 139, 145, 50, 14, "HHS"},
    {IDC_PROGRESS, nullptr, 7, 145, 316, 14, "HSH"},
};

// The serial dialog's controls. They are compared in view 0 only, and none has a views string.
const Control kSerialControls[] = {
    {-1,
     "The Serial Number on your Orvex is blank.  To proceed, you must enter the serial number printed on the back of "
     "your Orvex.",
     7, 7, 172, 26, nullptr},
    {-1, "Serial Number:", 7, 43, 47, 8, nullptr},
    {IDC_SERIAL_EDIT, "", 55, 42, 65, 14, nullptr},
    {IDOK, "OK", 41, 74, 50, 14, nullptr},
    {IDCANCEL, "Cancel", 98, 74, 50, 14, nullptr},
};

// The control of a table row: by id, or a label by its text.
HWND ControlOf(HWND dialog, const Control& c) {
    // A control with an id is looked up directly.
    if (c.id != -1) return GetDlgItem(dialog, c.id);
    for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
        if ((GetDlgCtrlID(child) == -1 || GetDlgCtrlID(child) == 0xFFFF) && WindowText(child) == c.text) return child;
    return nullptr;
}

void CompareWithTemplate(HWND dialog, const Control* controls, size_t count, int view) {
    for (size_t i = 0; i < count; ++i) {
        const Control& c = controls[i];
        // Each failure names the control and view it concerns.
        SCOPED_TRACE(testing::Message() << "control " << c.id << " " << (c.text ? c.text : "") << " view " << view);
        HWND h = ControlOf(dialog, c);
        // A missing control ends this comparison only; the user's part goes on.
        ASSERT_NE(h, nullptr);
        if (c.text) EXPECT_EQ(WindowText(h), c.text);
        RECT units{c.x, c.y, c.x + c.w, c.y + c.h};
        // MapDialogRect converts dialog units to pixels with the dialog's own font, so the check
        // holds for whatever font the dialog has.
        MapDialogRect(dialog, &units);
        RECT r;
        GetWindowRect(h, &r);
        // Screen coordinates are mapped into the dialog's client coordinates; RECT is passed as
        // its two corner points.
        MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
        // One pixel of tolerance allows for rounding in the conversion.
        EXPECT_NEAR(r.left, units.left, 1);
        EXPECT_NEAR(r.top, units.top, 1);
        EXPECT_NEAR(r.right - r.left, units.right - units.left, 1);
        if (c.h) EXPECT_NEAR(r.bottom - r.top, units.bottom - units.top, 1);
        // Visibility must match the view's character: shown for 'S', hidden otherwise.
        if (c.views) EXPECT_EQ(IsWindowVisible(h) != FALSE, c.views[view] == 'S');
    }
}

TEST(EndToEnd, TheWindowsControlsMatchTheTemplatesInEveryView) {
    Session s("templates");
    s.Scenario(Unit("pcb = \"B\"\nserial = \"blank\"\n"));
    s.Run([](Driver& d) {
        HWND dialog = d.WaitWindow("Enter Orvex Serial Number");
        if (!dialog) return;
        RECT client;
        GetClientRect(dialog, &client);
        // The serial dialog's client area must be 186 × 95 dialog units, within 2 pixels.
        RECT size{0, 0, 186, 95};
        MapDialogRect(dialog, &size);
        EXPECT_NEAR(client.right, size.right, 2);
        EXPECT_NEAR(client.bottom, size.bottom, 2);
        CompareWithTemplate(dialog, kSerialControls, std::size(kSerialControls), 0);
        // A valid ten-digit serial and OK lead to the main window.
        d.Type(GetDlgItem(dialog, IDC_SERIAL_EDIT), "2612150123");
        d.Click(dialog, IDOK);

        HWND main = d.WaitView(0);
        if (!main) return;
        GetClientRect(main, &client);
        // The main window's client area must be 330 × 166 dialog units.
        size = {0, 0, 330, 166};
        MapDialogRect(main, &size);
        EXPECT_NEAR(client.right, size.right, 2);
        EXPECT_NEAR(client.bottom, size.bottom, 2);
        EXPECT_EQ(WindowText(main), "Orvex Firmware Update");
        CompareWithTemplate(main, kMainControls, std::size(kMainControls), 0);
        d.Click(main, IDC_UPDATE);
        HWND box = d.WaitBox();
        if (!box) return;
        // The confirmation is up: the window already shows its Programming view.
        CompareWithTemplate(main, kMainControls, std::size(kMainControls), 1);
        // Once the box is answered, the run continues to the Done view, which is compared as view
        // 2.
        d.Answer(box, IDOK);
        d.WaitView(2, 120'000);
        CompareWithTemplate(main, kMainControls, std::size(kMainControls), 2);
        d.Click(main, IDOK);
    });
    EXPECT_TRUE(s.Logged("EEPROM Programming Success")) << s.Log();
}

}  // namespace
