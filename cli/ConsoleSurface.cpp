/*
 * Keeps the state of a window that is driven from the console, so that callers can read it back.
 * Item texts, visibility and the list are stored in maps and vectors. Message boxes are recorded
 * for each step and answered through the IConsoleUser. Progress range and position calls become
 * ProgressReport values tagged with the current phase. BeginStep clears only what one step
 * records: boxes, field marks, serial-dialog counts, progress and confirmation time. Texts,
 * visibility, list entries and the selection survive it. The serial-number child dialog runs
 * against a small in-memory ChildSurface, and the handler is fed what the user types until it ends
 * the dialog or the user cancels.
 */
#include "cli/ConsoleSurface.h"

#include <cstring>

#include "platform/Platform.h"
#include "resources/resource.h"

namespace cli {

namespace {

// A longer entry is cut to this many characters and submitted as a max-text notification instead
// of OK; for example, a 12-character entry submits its first 10.
constexpr size_t kSerialLength = 10;

// The serial-number dialog's window: its one edit field, its boxes, its end.
class ChildSurface : public plat::IDialogSurface {
public:
    // One text serves every item id, because SetItemText and GetItemText ignore the id, so the
    // handler reads back exactly what RunChildDialog stored here.
    std::string text;
    bool ended = false;
    // Stays Cancel unless the handler calls EndDialog, and RunChildDialog returns it as the
    // dialog's result.
    int result = plat::kIdCancel;
    // Boxes raised by the handler, each answered OK; RunChildDialog copies the new ones out after
    // each submission.
    std::vector<Box> boxes;

    void SetItemText(int, const std::string& t) override { text = t; }
    std::string GetItemText(int) override { return text; }
    void ShowItem(int, bool) override {}
    bool IsItemVisible(int) override { return true; }
    void SetItemFont(int, const plat::FontSpec&) override {}
    void SetItemTextLimit(int, int) override {}
    int AddListEntry(int, const std::string&) override { return -1; }
    void SetListItemData(int, int, uint32_t) override {}
    uint32_t GetListItemData(int, int) override { return 0; }
    void SetListSelection(int, int) override {}
    int GetListSelection(int) override { return -1; }
    int GetListCount(int) override { return 0; }
    void SetProgressRange(int, int, int) override {}
    void SetProgressPos(int, int) override {}
    void SetIcon(int) override {}
    void SetBackgroundBitmap(int) override {}
    void AppendSystemMenuItem(unsigned, const std::string&) override {}
    void AcceptFiles(bool) override {}
    void EndDialog(int r) override {
        ended = true;
        result = r;
    }
    void PostCommand(int) override {}
    int MessageBox(const std::string& t, const std::string& caption, unsigned type) override {
        boxes.push_back({t, caption, type, plat::id::Ok});
        return plat::id::Ok;
    }
    int RunChildDialog(int, plat::IDialogHandler&) override { return plat::kIdCancel; }
    bool PumpMessage() override { return plat::PumpOneMessage(); }
    void* NativeHandle() override { return this; }
    bool SavePicture(const std::string&) override { return false; }
};

}  // namespace

// Only the low four bits, the button set, are compared, so icon and default-button bits in type do
// not change the answer; OK alone is not a question.
bool IsQuestion(unsigned type) {
    const unsigned buttons = type & 0xF;
    return buttons == plat::mb::OkCancel || buttons == plat::mb::YesNoCancel;
}

const char* PhaseName(Phase phase) {
    switch (phase) {
        case Phase::kNone: return "none";
        case Phase::kSerial: return "serial";
        case Phase::kErase: return "erase";
        case Phase::kWrite: return "write";
        case Phase::kVerify: return "verify";
        case Phase::kDownload: return "download";
    }
    return "none";
}

// Texts, visibility, list entries, the selection and the discovery boxes persist across steps, so
// Field still needs a SetItemText in this step before it reports a value.
void CConsoleSurface::BeginStep() {
    m_SetInStep.clear();
    m_Boxes.clear();
    m_bEnded = false;
    m_nSerialDialogs = 0;
    m_nSerialTyped = 0;
    m_bSerialCancelled = false;
    m_Progress = {};
    m_PhaseProgress.clear();
    m_qwConfirmedAt = 0;
}

// Null when no range or position was reported under that phase since BeginStep.
const ProgressReport* CConsoleSurface::PhaseProgress(Phase phase) const {
    auto it = m_PhaseProgress.find(phase);
    return it == m_PhaseProgress.end() ? nullptr : &it->second;
}

// A field never passed to ShowItem counts as visible; at() finds the id because every id in
// m_SetInStep was also written into m_Texts.
std::optional<std::string> CConsoleSurface::Field(int id) const {
    if (!m_SetInStep.count(id)) return std::nullopt;
    auto shown = m_Visible.find(id);
    if (shown != m_Visible.end() && !shown->second) return std::nullopt;
    return m_Texts.at(id);
}

// Falls back to the discovery boxes only when this step recorded none; BeginStep never clears
// those.
std::string CConsoleSurface::LastBoxText() const {
    if (!m_Boxes.empty()) return m_Boxes.back().text;
    return m_DiscoveryBoxes.empty() ? std::string() : m_DiscoveryBoxes.back().text;
}

void CConsoleSurface::SetPhase(Phase phase) { m_Progress.phase = phase; }

void CConsoleSurface::SetItemText(int id, const std::string& text) {
    m_Texts[id] = text;
    m_SetInStep[id] = true;
    // Only the status-line control can change the phase; any other id just stores its text.
    if (id != IDC_PROGRAMMING) return;
    // The status line names the step the progress bar shows.
    static const struct {
        const char* text;
        Phase phase;
    } kLines[] = {
        {"Writing Serial Number... Please wait...", Phase::kSerial},
        {"Erasing Alternate Firmware...", Phase::kErase},
        {"Programming Firmware...", Phase::kWrite},
        {"Verifying Firmware...", Phase::kVerify},
        {"Writing Serial Number Complete...", Phase::kNone},
    };
    // Needs an exact match, so any other status text leaves the phase as it was; the completion
    // line resets it to kNone so that a later bar is not counted as serial progress.
    for (const auto& line : kLines)
        if (text == line.text) m_Progress.phase = line.phase;
}

std::string CConsoleSurface::GetItemText(int id) {
    auto it = m_Texts.find(id);
    return it == m_Texts.end() ? std::string() : it->second;
}

// A control never shown or hidden counts as visible.
bool CConsoleSurface::IsItemVisible(int id) {
    auto it = m_Visible.find(id);
    return it == m_Visible.end() || it->second;
}

// Every list id shares one list; the returned index is the new entry's position, and its data
// starts at 0.
int CConsoleSurface::AddListEntry(int, const std::string& text) {
    m_List.push_back(text);
    m_ListData.push_back(0);
    return static_cast<int>(m_List.size()) - 1;
}

// An index outside the list is ignored.
void CConsoleSurface::SetListItemData(int, int index, uint32_t data) {
    if (index >= 0 && static_cast<size_t>(index) < m_ListData.size()) m_ListData[static_cast<size_t>(index)] = data;
}

// An index outside the list reads as 0.
uint32_t CConsoleSurface::GetListItemData(int, int index) {
    return index >= 0 && static_cast<size_t>(index) < m_ListData.size() ? m_ListData[static_cast<size_t>(index)] : 0;
}

// m_bSelected stays true from the first call on, even for index -1, and from then on MessageBox
// and RecordUnowned file boxes under m_Boxes instead of m_DiscoveryBoxes.
void CConsoleSurface::SetListSelection(int, int index) {
    m_nSelection = index;
    m_bSelected = true;
}

int CConsoleSurface::GetListSelection(int) { return m_nSelection; }
int CConsoleSurface::GetListCount(int) { return static_cast<int>(m_List.size()); }

// A new range restarts the position at low; the report is stored as the phase's latest and handed
// to the user at once.
void CConsoleSurface::SetProgressRange(int, int low, int high) {
    m_Progress.low = low;
    m_Progress.high = high;
    m_Progress.pos = low;
    m_PhaseProgress[m_Progress.phase] = m_Progress;
    m_User.Progress(m_Progress);
}

void CConsoleSurface::SetProgressPos(int, int pos) {
    // A repeated position is dropped, so the user sees only changes; SetProgressPos with 40 twice
    // gives one report.
    if (pos == m_Progress.pos) return;
    m_Progress.pos = pos;
    m_PhaseProgress[m_Progress.phase] = m_Progress;
    m_User.Progress(m_Progress);
}

// Only records that the window asked to close; the result code is not kept.
void CConsoleSurface::EndDialog(int) { m_bEnded = true; }

int CConsoleSurface::MessageBox(const std::string& text, const std::string& caption, unsigned type) {
    Box box{text, caption, type, plat::id::Ok};
    // Only the console's user answers a question of the window, never an answerer for unowned boxes.
    if (IsQuestion(type)) {
        box.answer = m_User.Confirm(text, caption) ? plat::id::Ok : plat::id::Cancel;
        // Read back through ConfirmedAt; a Cancel leaves the earlier time in place.
        if (box.answer == plat::id::Ok) m_qwConfirmedAt = plat::ClockMicros();
    } else {
        box.answer = plat::DefaultAnswer(type);
    }
    (m_bSelected ? m_Boxes : m_DiscoveryBoxes).push_back(box);
    // Questions skip Notice, because Confirm has already put them to the user.
    if (!IsQuestion(type)) m_User.Notice(box);
    return box.answer;
}

// Unlike MessageBox, a question here never reaches the user and is answered Cancel; the last Box
// field marks the box as not the window's own.
int CConsoleSurface::RecordUnowned(const std::string& text, const std::string& caption, unsigned type) {
    Box box{text, caption, type, IsQuestion(type) ? plat::id::Cancel : plat::DefaultAnswer(type), false};
    (m_bSelected ? m_Boxes : m_DiscoveryBoxes).push_back(box);
    m_User.Notice(box);
    return box.answer;
}

int CConsoleSurface::RunChildDialog(int templateId, plat::IDialogHandler& handler) {
    // The about box is the only other child: nothing to show on a console.
    if (templateId != IDD_SERIALNUMBER) return plat::kIdCancel;
    // Counts openings in this step; from the second opening on, the last box of the window is
    // passed as the problem.
    ++m_nSerialDialogs;
    ChildSurface child;
    handler.OnInitDialog(child);
    // The selected entry's text, or empty when the selection is -1 or past the end of the list.
    const std::string entry =
        m_nSelection >= 0 && static_cast<size_t>(m_nSelection) < m_List.size() ? m_List[size_t(m_nSelection)] : "";
    // A box of the window just before it (the number belonged to another device) says why it is open again.
    std::string problem = m_nSerialDialogs > 1 && !m_Boxes.empty() ? m_Boxes.back().text : "";
    // Repeats until the user cancels or the handler ends the child; m_nSerialTyped counts attempts
    // across the whole step, not per opening.
    for (;;) {
        const std::optional<std::string> typed =
            m_User.SerialNumber(m_nSelection, entry, m_nSerialTyped++, problem);
        if (!typed) {
            m_bSerialCancelled = true;
            handler.OnCommand(plat::kIdCancel, 0);
            break;
        }
        // The field takes ten characters; typing past them submits the ten.
        child.text = typed->substr(0, kSerialLength);
        // Remembers how many boxes there were, so that only the boxes raised by this submission
        // are copied out below.
        const size_t boxes = child.boxes.size();
        // An 11-character entry takes this path with its first ten characters; 10 or fewer go as
        // OK.
        if (typed->size() > kSerialLength)
            handler.OnCommand(IDC_SERIAL_EDIT, plat::kEnMaxText);
        else
            handler.OnCommand(plat::kIdOk, 0);
        if (child.ended) break;
        // Each new box is recorded with the window's, shown to the user, and becomes the problem
        // passed with the next prompt, so the last one wins.
        for (size_t i = boxes; i < child.boxes.size(); ++i) {
            m_Boxes.push_back(child.boxes[i]);
            m_User.Notice(child.boxes[i]);
            problem = child.boxes[i].text;
        }
    }
    // Cancel unless the handler's EndDialog gave another value.
    return child.result;
}

bool CConsoleSurface::PumpMessage() { return plat::PumpOneMessage(); }

}  // namespace cli
