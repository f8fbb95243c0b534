#pragma once
// The updater's own window logic, driven from the console: the window opens
// (discovery, the refresh of entry 0), an entry is refreshed as when the user
// selects it, and Update is pressed on it. What the window showed is read back
// from the console surface; nothing here repeats a step of the window.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/ConsoleSurface.h"
#include "updater/OrvexUpdateDlg.h"

namespace cli {

// The serial-number dialog's own words, for a refusal that had no box of its own.
extern const char* const kSerialDialogText;

// One list entry as the window showed it after its refresh.
struct EntryView {
    int index = 0;
    std::string text;
    bool card = false;
    uint16_t connection = 0;
    uint16_t connectionType = 0;
    uint8_t deviceId = 0;  // the unit's device ID, or the card's kind
    // The value fields the refresh filled (control id to text); a field the
    // refresh did not reach, or hides, is missing.
    std::map<int, std::string> fields;
    std::optional<int> runningBank;  // 1 or 2, units only
    std::string image;               // what an update would write
    bool userFile = false;
    uint8_t imageDevice = 255;
    bool updatable = false;
    std::string refusal;  // the refusal's own text when not updatable
    std::string refusalKind;
    int switchesTo = -1;  // the entry the window selected instead
    bool needsSerial = false;
    std::vector<std::string> notes;  // boxes of a refresh that went through
};

struct Discovery {
    std::string failure;             // the window's text when it found no unit
    std::vector<std::string> notes;  // discovery's own boxes
    std::vector<EntryView> entries;  // entry 0 as the window showed it when it opened
    bool Found() const { return failure.empty(); }
};

struct UpdateResult {
    int entry = -1;
    std::string text;
    enum Outcome { kUpdated, kRefused, kFailed, kCancelled } outcome = kFailed;
    std::string oldFirmware, newFirmware, image;
    uint32_t packets = 0, written = 0, verified = 0;  // 128-byte packets of the image
    uint32_t bytes = 0, downloaded = 0;               // a DO-ZAZ download
    double seconds = 0;
    std::string failure;  // the refusal's or the failure's own text
    std::string message;  // the window's last word on a failure
    std::vector<std::string> notes;
};
const char* OutcomeName(UpdateResult::Outcome outcome);

// A window opened on the console. The view observer is the session's.
class Session {
public:
    Session(COrvexUpdateDlg& dlg, CConsoleSurface& surface);
    ~Session();

    // Discovery and entry 0's refresh, as the window opens.
    Discovery Open();
    // The refresh of entry `index` as when the user selects it (entry 0's
    // first refresh is the one Open made).
    EntryView Refresh(int index);
    // Update pressed on an entry whose refresh went through.
    UpdateResult Update(const EntryView& entry);

    COrvexUpdateDlg& Dialog() { return m_Dlg; }
    int EntryCount() const { return static_cast<int>(m_Surface.Entries().size()); }
    const std::string& EntryTextAt(int index) const { return m_Surface.Entries().at(static_cast<size_t>(index)); }
    // Entry 0 as the window showed it when it opened, then each other entry refreshed in turn.
    std::vector<EntryView> Survey(const Discovery& discovery);

private:
    EntryView Describe(int index);

    COrvexUpdateDlg& m_Dlg;
    CConsoleSurface& m_Surface;
    int m_nView = COrvexUpdateDlg::kViewReady;
    bool m_bOpen = false;
};

// "Apr 17, 2013" (the window's form) as "2013-04-17"; nothing for any other text.
std::optional<std::string> IsoDate(const std::string& windowText);

}  // namespace cli
