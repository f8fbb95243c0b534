#pragma once
// The updater's window as a console program has it: the list and the value
// fields are kept for reading back, message boxes are recorded and answered
// (a question by the console's user, a notice with OK), the serial-number
// dialog is run with what the user types, and the progress bar with the
// status line becomes progress reports.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/Dialog.h"

namespace cli {

enum class Phase { kNone, kSerial, kErase, kWrite, kVerify, kDownload };
const char* PhaseName(Phase phase);

// A message box that asks (OK and Cancel) rather than tells.
bool IsQuestion(unsigned type);

struct Box {
    std::string text, caption;
    unsigned type = 0;
    int answer = 0;
    bool owned = true;  // the window's own, not a unit-control class's or a library's
};

struct ProgressReport {
    Phase phase = Phase::kNone;
    int low = 0, high = 0, pos = 0;
};

// Where the console stands in for the person in front of the window.
class IConsoleUser {
public:
    virtual ~IConsoleUser() = default;
    // A question with OK and Cancel (the confirmation before a write): true for OK.
    virtual bool Confirm(const std::string& text, const std::string& caption) = 0;
    // What is typed into the serial-number dialog opened for list entry
    // `index` (its text `entry`); `attempt` counts what was typed in this
    // refresh, and `problem` is the text of the box that asks again (empty at
    // first). Nothing: Cancel.
    virtual std::optional<std::string> SerialNumber(int index, const std::string& entry, int attempt,
                                                    const std::string& problem) = 0;
    // A box that only informs (a refusal, a failure, a notice): already recorded.
    virtual void Notice(const Box& box) { (void)box; }
    virtual void Progress(const ProgressReport& report) { (void)report; }
};

// Nobody in front of the window: nothing is confirmed, no serial number typed.
class SilentUser : public IConsoleUser {
public:
    bool Confirm(const std::string&, const std::string&) override { return false; }
    std::optional<std::string> SerialNumber(int, const std::string&, int, const std::string&) override {
        return std::nullopt;
    }
};

class CConsoleSurface : public plat::IDialogSurface {
public:
    explicit CConsoleSurface(IConsoleUser& user) : m_User(user) {}

    // What one refresh or one update showed: cleared before each.
    void BeginStep();
    const std::vector<Box>& Boxes() const { return m_Boxes; }
    // The boxes shown before the first entry was selected (discovery's own).
    const std::vector<Box>& DiscoveryBoxes() const { return m_DiscoveryBoxes; }
    // The text of the last box shown, wherever it belongs; empty when none.
    std::string LastBoxText() const;
    bool Ended() const { return m_bEnded; }
    // The serial-number dialog was opened in this step, and how it ended.
    int SerialDialogs() const { return m_nSerialDialogs; }
    bool SerialCancelled() const { return m_bSerialCancelled; }
    // A value field's text as the window shows it; nothing when it was not set
    // in this step or is hidden.
    std::optional<std::string> Field(int id) const;

    const std::vector<std::string>& Entries() const { return m_List; }
    uint32_t EntryData(int index) const { return m_ListData.at(static_cast<size_t>(index)); }
    int Selection() const { return m_nSelection; }
    const ProgressReport& LastProgress() const { return m_Progress; }
    // The last report of each phase in this step; null when the phase did not come.
    const ProgressReport* PhaseProgress(Phase phase) const;
    // When a question of this step was last answered OK (the clock's microseconds); 0: none.
    uint64_t ConfirmedAt() const { return m_qwConfirmedAt; }
    // The phase the next progress bar belongs to when no status line says so.
    void SetPhase(Phase phase);

    void SetItemText(int id, const std::string& text) override;
    std::string GetItemText(int id) override;
    void ShowItem(int id, bool show) override { m_Visible[id] = show; }
    bool IsItemVisible(int id) override;
    void SetItemFont(int, const plat::FontSpec&) override {}
    void SetItemTextLimit(int, int) override {}
    int AddListEntry(int id, const std::string& text) override;
    void SetListItemData(int id, int index, uint32_t data) override;
    uint32_t GetListItemData(int id, int index) override;
    void SetListSelection(int id, int index) override;
    int GetListSelection(int id) override;
    int GetListCount(int id) override;
    void SetProgressRange(int id, int low, int high) override;
    void SetProgressPos(int id, int pos) override;
    void SetIcon(int) override {}
    void SetBackgroundBitmap(int) override {}
    void AppendSystemMenuItem(unsigned, const std::string&) override {}
    void AcceptFiles(bool) override {}
    void EndDialog(int result) override;
    void PostCommand(int) override {}
    int MessageBox(const std::string& text, const std::string& caption, unsigned type) override;
    // A box without an owner (a unit-control class's, a driver library's) shown
    // while this window is up: recorded with the window's, answered OK.
    int RecordUnowned(const std::string& text, const std::string& caption, unsigned type);
    int RunChildDialog(int templateId, plat::IDialogHandler& handler) override;
    bool PumpMessage() override;
    void* NativeHandle() override { return this; }
    bool SavePicture(const std::string&) override { return false; }

private:
    IConsoleUser& m_User;
    std::map<int, std::string> m_Texts;
    std::map<int, bool> m_Visible;
    std::map<int, bool> m_SetInStep;
    std::vector<std::string> m_List;
    std::vector<uint32_t> m_ListData;
    int m_nSelection = -1;
    bool m_bSelected = false;  // an entry has been selected since the window opened
    std::vector<Box> m_Boxes, m_DiscoveryBoxes;
    bool m_bEnded = false;
    int m_nSerialDialogs = 0;
    int m_nSerialTyped = 0;
    bool m_bSerialCancelled = false;
    ProgressReport m_Progress;
    std::map<Phase, ProgressReport> m_PhaseProgress;
    uint64_t m_qwConfirmedAt = 0;
};

}  // namespace cli
