// The main window: furniture, views, and the engine's work shown on its controls.
#include "updater/OrvexUpdateDlg.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "common/Log.h"
#include "resources/resource.h"
#include "updater/AboutDlg.h"
#include "updater/FirmwareRules.h"
#include "updater/GetSerialNumberDlg.h"

using engine::Phase;
using engine::RefusalKind;

COrvexUpdateDlg::COrvexUpdateDlg(const char* commandLineFile, UnitControlFactories factories)
    : m_Engine(commandLineFile, std::move(factories)) {
    // Registers the dialog as the engine's observer. The callbacks use m_pSurface, so they work
    // only once OnInitDialog has set it.
    m_Engine.SetObserver(this);
}

COrvexUpdateDlg::~COrvexUpdateDlg() = default;

// Records the outcome before ending the window, so GetOutcome can read it after the runner
// returns.
void COrvexUpdateDlg::EndWindow(Outcome outcome) {
    m_Outcome = outcome;
    m_pSurface->EndDialog(0);
}

const char* COrvexUpdateDlg::OutcomeText(Outcome outcome) {
    switch (outcome) {
    case Outcome::kNothingDone: return "was not attempted";
    case Outcome::kUpdated: return "succeeded";
    case Outcome::kRefused: return "was refused";
    case Outcome::kFailed: return "failed";
    case Outcome::kCancelled: return "was cancelled";
    }
    return "";
}

// Hidden while its text and bold font change, then shown again so the control repaints with both.
void COrvexUpdateDlg::ShowValue(int id, const std::string& text) {
    m_pSurface->ShowItem(id, false);
    m_pSurface->SetItemText(id, text);
    m_pSurface->SetItemFont(id, m_BoldFont);
    m_pSurface->ShowItem(id, true);
}

// Notifies the observer with viewChanged false: a picture for each status line, and no automatic
// press.
void COrvexUpdateDlg::SetStatusLine(const char* text) {
    m_pSurface->ShowItem(IDC_PROGRAMMING, false);
    m_pSurface->SetItemText(IDC_PROGRAMMING, text);
    m_pSurface->ShowItem(IDC_PROGRAMMING, true);
    if (m_ViewObserver) m_ViewObserver(*m_pSurface, m_nView, false);
}

bool COrvexUpdateDlg::OnInitDialog(plat::IDialogSurface& surface) {
    // Every later method reaches the window through this pointer, so it is stored before anything
    // else.
    m_pSurface = &surface;
    surface.AcceptFiles(true);
    m_Background = IDB_BACKGROUND;
    surface.SetBackgroundBitmap(m_Background);

    std::string about = plat::LoadString(IDS_ABOUTBOX);
    if (!about.empty()) surface.AppendSystemMenuItem(kAboutCommand, about);

    m_hIcon = IDR_MAINFRAME;
    surface.SetIcon(m_hIcon);

    // The notices get their bold font before discovery, whose serial-number
    // entry already shows some of them: one font each for the whole run.
    for (int id = IDC_NOTICE1; id <= IDC_CONGRATULATIONS; ++id) surface.SetItemFont(id, m_BoldFont);
    // When discovery fails the window has already been ended, so the Ready view is skipped; true
    // is still returned.
    if (!FindUnits()) return true;
    SetView(kViewReady);
    return true;
}

// ---- discovery and the refresh ---------------------------------------------------------

bool COrvexUpdateDlg::FindUnits() {
    plat::CursorHandle cursor = plat::SetWaitCursor();
    m_Targets = m_Engine.FindUnits();
    plat::RestoreCursor(cursor);
    // No units found ends the window as refused.
    if (m_Targets.empty()) {
        EndWindow(Outcome::kRefused);
        return false;
    }
    for (const engine::Target& t : m_Targets) {
        // Each entry carries its target's index as item data, which later selections read back
        // instead of the list position.
        const int index = m_pSurface->AddListEntry(IDC_UNITS, t.text);
        m_pSurface->SetListItemData(IDC_UNITS, index, static_cast<uint32_t>(t.index));
    }
    m_pSurface->SetListSelection(IDC_UNITS, 0);
    // The first target is inspected at once; failure logs and ends the window with code 0.
    if (!Refresh(0)) {
        OrvexLog("UpdateSelectedConnection Failed!");
        m_pSurface->EndDialog(0);
        return false;
    }
    return true;
}

void COrvexUpdateDlg::OnSelChangeModel() {
    const int index = m_pSurface->GetListSelection(IDC_UNITS);
    // An index below 0 means no selection, and nothing is refreshed.
    if (index < 0) return;
    const uint32_t item = m_pSurface->GetListItemData(IDC_UNITS, index);
    OrvexLog("OnSelChangeModel");
    Refresh(item);
}

bool COrvexUpdateDlg::Refresh(uint32_t item) {
    // While this flag is set, OnCommand defers Update presses and selection changes that arrive
    // during the inspection.
    m_bRefreshing = true;
    const bool shown = UpdateSelectedConnection(item);
    m_bRefreshing = false;
    // Both deferred flags are taken and cleared here. A deferred selection is replayed first,
    // carrying the deferred Update along so it applies to the newer entry; otherwise a deferred
    // Update is posted only if the entry was shown.
    const bool update = std::exchange(m_bUpdateDeferred, false);
    if (std::exchange(m_bSelectionDeferred, false) && shown) {
        m_bUpdateDeferred = update;
        OnSelChangeModel();
    } else if (update && shown) {
        OrvexLog("Update pressed while the entry was being read: taken now that it is shown");
        m_pSurface->PostCommand(IDC_UPDATE);
    }
    return shown;
}

bool COrvexUpdateDlg::UpdateSelectedConnection(uint32_t item) {
    // Items past the target list are refused without touching any state.
    if (item >= m_Targets.size()) return false;
    m_dwCurrentItem = item;
    engine::Target& target = m_Targets[item];
    // The forced downgrade applies to exactly one inspection and is cleared even when that
    // inspection refuses.
    const bool force = std::exchange(m_bForceXCUSBDowngrade, false);
    if (m_Engine.Inspect(target, force)) return true;

    switch (target.refusal) {
        case RefusalKind::kDoZazDown:
        case RefusalKind::kDoZazFirst: {
            // The entry the rule selects instead is shown in its place.
            const int count = m_pSurface->GetListCount(IDC_UNITS);
            // Looks for the list entry whose item data is the target to switch to, selects it,
            // sets the force flag only for the downgrade case, and inspects that target instead.
            // If no such entry exists, the window ends as refused.
            for (int index = 0; index < count; ++index) {
                if (m_pSurface->GetListItemData(IDC_UNITS, index) != uint32_t(target.switchesTo)) continue;
                m_pSurface->SetListSelection(IDC_UNITS, index);
                m_bForceXCUSBDowngrade = target.refusal == RefusalKind::kDoZazDown;
                return UpdateSelectedConnection(static_cast<uint32_t>(target.switchesTo));
            }
            EndWindow(Outcome::kRefused);
            return false;
        }
        // Refusals map to outcomes: the serial number as cancelled, preparation or an unstored
        // serial as failed, and every other kind as refused.
        case RefusalKind::kSerialNumber: EndWindow(Outcome::kCancelled); return false;
        case RefusalKind::kPrepareFailed:
        case RefusalKind::kSerialNotStored: EndWindow(Outcome::kFailed); return false;
        default: EndWindow(Outcome::kRefused); return false;
    }
}

// ---- Update ------------------------------------------------------------------------------

void COrvexUpdateDlg::OnUpdate() {
    // Does nothing when the current item is outside the target list.
    if (m_dwCurrentItem >= m_Targets.size()) return;
    // Reset so the first progress call sets the bar's range and the half-way picture can be taken
    // again.
    m_bHalfWayShown = false;
    m_ProgressPhase = Phase::kNone;
    // Runs the whole update in this call; the engine's callbacks below update the window
    // meanwhile.
    const engine::UpdateReport report = m_Engine.Update(m_Targets[m_dwCurrentItem]);
    // The wait cursor set by Confirm is put back however the update ended.
    if (m_bWaitCursor) plat::RestoreCursor(m_WaitCursor);
    m_bWaitCursor = false;
    switch (report.outcome) {
        case engine::Outcome::kUpdated: m_Outcome = Outcome::kUpdated; break;
        case engine::Outcome::kRefused: m_Outcome = Outcome::kRefused; break;
        case engine::Outcome::kCancelled: m_Outcome = Outcome::kCancelled; break;
        case engine::Outcome::kFailed: m_Outcome = Outcome::kFailed; break;
    }
    // Any outcome but success returns to Ready, which an unattended run answers with Cancel.
    SetView(report.outcome == engine::Outcome::kUpdated ? kViewDone : kViewReady);
}

void COrvexUpdateDlg::OnDropFiles(const std::vector<std::string>& paths) {
    // Empty drops and drops during programming are ignored; only the first file counts.
    if (paths.empty() || m_nView == kViewProgramming) return;
    char path[260] = {};
    // Copied into a 260-byte buffer, so a longer path is cut to 259 characters.
    std::snprintf(path, sizeof path, "%s", paths.front().c_str());
    OrvexLog("OnDropFiles: %s", path);
    m_Engine.SelectNewFirmware(path);
}

// ---- the engine on the controls ----------------------------------------------------------

int COrvexUpdateDlg::OnNotice(const engine::Notice& notice) {
    // Returns the box's answer to the engine unchanged.
    return m_pSurface->MessageBox(notice.text, notice.caption, notice.type);
}

bool COrvexUpdateDlg::Confirm(const engine::Target&, const std::string& text, const std::string& caption) {
    // Cancel is the default button. Only OK goes on and starts the wait cursor, which OnUpdate
    // restores.
    const int answer =
        m_pSurface->MessageBox(text, caption, plat::mb::OkCancel | plat::mb::DefButton2 | plat::mb::IconWarning);
    if (answer != plat::id::Ok) return false;
    m_WaitCursor = plat::SetWaitCursor();
    m_bWaitCursor = true;
    return true;
}

std::optional<uint32_t> COrvexUpdateDlg::SerialNumber(const engine::Target& target, int) {
    CGetSerialNumberDlg dlg;
    // An installed answerer fills the dialog from the unit's connection and card.
    if (m_SerialAnswerer) dlg.SetAutoEntry(m_SerialAnswerer(target.id.connection, target.id.card));
    // Anything but OK gives no serial number.
    if (m_pSurface->RunChildDialog(IDD_SERIALNUMBER, dlg) != plat::kIdOk) return std::nullopt;
    return dlg.SerialNumber();
}

void COrvexUpdateDlg::OnPhase(Phase phase, const char* statusLine) {
    // Serial entry: kSerial moves to Programming before showing the status, while kSerialDone
    // shows the status and then returns to Ready. Erase, write and verify change only the status
    // line.
    switch (phase) {
        case Phase::kLoad: SetView(kViewProgramming); break;
        case Phase::kSerial:
            SetView(kViewProgramming);
            SetStatusLine(statusLine);
            break;
        case Phase::kSerialDone:
            SetStatusLine(statusLine);
            SetView(kViewReady);
            break;
        case Phase::kErase:
        case Phase::kWrite:
        case Phase::kVerify: SetStatusLine(statusLine); break;
        default: break;
    }
}

void COrvexUpdateDlg::OnProgress(Phase phase, int position, int range) {
    // The range is set only when the phase or range changes, so repeated positions do not reset
    // the bar.
    if (phase != m_ProgressPhase || range != m_nProgressRange) {
        m_ProgressPhase = phase;
        m_nProgressRange = range;
        m_pSurface->SetProgressRange(IDC_PROGRESS, 0, range);
    }
    m_pSurface->SetProgressPos(IDC_PROGRESS, position);
    // Half-way through writing, or through a card's download, an unattended run takes a picture of the bar.
    if ((phase == Phase::kWrite || phase == Phase::kDownload) && range > 0 && position >= range / 2 &&
        !m_bHalfWayShown) {
        m_bHalfWayShown = true;
        if (m_ViewObserver) m_ViewObserver(*m_pSurface, m_nView, false);
    }
}

void COrvexUpdateDlg::OnFact(Fact fact, const std::string& text) {
    // Each fact goes to its own value control. The alternate version also reveals its two labels,
    // and kNoAlternate hides the alternate labels and values.
    switch (fact) {
        case Fact::kSerial: ShowValue(IDC_SERIAL, text); break;
        case Fact::kManufactureDate: ShowValue(IDC_MANUFACTURE_DATE, text); break;
        case Fact::kPcb: ShowValue(IDC_PCBREV, text); break;
        case Fact::kCurrent: ShowValue(IDC_CURRENT_VERSION, text); break;
        case Fact::kCurrentDate: ShowValue(IDC_CURRENT_DATE, text); break;
        case Fact::kNew: ShowValue(IDC_NEW_VERSION, text); break;
        case Fact::kNewDate: ShowValue(IDC_NEW_DATE, text); break;
        case Fact::kAlternate:
            m_pSurface->ShowItem(IDC_ALT_VERSION_LABEL, true);
            m_pSurface->ShowItem(IDC_ALT_DATE_LABEL, true);
            ShowValue(IDC_ALT_VERSION, text);
            break;
        case Fact::kAlternateDate: ShowValue(IDC_ALT_DATE, text); break;
        case Fact::kNoAlternate:
            for (int id : {IDC_ALT_VERSION_LABEL, IDC_ALT_VERSION, IDC_ALT_DATE, IDC_ALT_DATE_LABEL})
                m_pSurface->ShowItem(id, false);
            break;
    }
}

void COrvexUpdateDlg::Pump() { m_pSurface->PumpMessage(); }

// ---- views, commands, furniture ----------------------------------------------------

void COrvexUpdateDlg::SetView(int view) {
    // Views outside Ready to Done are ignored and leave m_nView unchanged.
    if (view < kViewReady || view > kViewDone) return;
    m_nView = view;
    // Ready shows the notices, Cancel and Update; Programming shows the warning, status line and
    // bar; Done shows the congratulations and OK.
    const bool ready = view == kViewReady, programming = view == kViewProgramming, done = view == kViewDone;
    for (int id : {IDC_NOTICE1, IDC_NOTICE2, IDC_NOTICE3}) m_pSurface->ShowItem(id, ready);
    for (int id : {IDC_DONT_INTERRUPT, IDC_PROGRAMMING, IDC_PROGRESS}) m_pSurface->ShowItem(id, programming);
    m_pSurface->ShowItem(IDC_CONGRATULATIONS, done);
    m_pSurface->ShowItem(plat::kIdCancel, ready);
    m_pSurface->ShowItem(IDC_UPDATE, ready);
    m_pSurface->ShowItem(plat::kIdOk, done);
    // viewChanged true is the only case in which the observer presses buttons.
    if (m_ViewObserver) m_ViewObserver(*m_pSurface, view, true);
}

void COrvexUpdateDlg::OnCommand(int id, int notifyCode) {
    // While programming, every command is dropped; a selection change is undone by reselecting the
    // entry whose item data is the current target.
    if (m_nView == kViewProgramming) {
        // The list stays on screen while the unit is written: put its selection back.
        if (id == IDC_UNITS && notifyCode == plat::kCbnSelChange) {
            for (int index = 0; index < m_pSurface->GetListCount(IDC_UNITS); ++index)
                if (m_pSurface->GetListItemData(IDC_UNITS, index) == m_dwCurrentItem)
                    m_pSurface->SetListSelection(IDC_UNITS, index);
        }
        return;
    }
    // During a refresh, Update and selection changes are remembered for Refresh to replay.
    if (m_bRefreshing && id == IDC_UPDATE) {
        m_bUpdateDeferred = true;
        return;
    }
    if (m_bRefreshing && id == IDC_UNITS && notifyCode == plat::kCbnSelChange) {
        m_bSelectionDeferred = true;
        return;
    }
    if (id == plat::kIdOk || id == plat::kIdCancel) {
        // OK and Cancel end the window with their own ID and leave the recorded outcome as it
        // stands.
        m_pSurface->EndDialog(id);
    } else if (id == IDC_UPDATE) {
        OnUpdate();
    } else if (id == IDC_UNITS && notifyCode == plat::kCbnSelChange) {
        OnSelChangeModel();
    }
}

bool COrvexUpdateDlg::OnSysCommand(unsigned command) {
    // The system menu uses the low four bits of the command value itself, so they are masked
    // before comparing; other commands return false for default handling.
    if ((command & ~0xFu) != kAboutCommand) return false;
    // A modal box would hold up the waits on the unit until they time out.
    if (m_nView == kViewProgramming || m_bRefreshing) return true;
    CAboutDlg about;
    m_pSurface->RunChildDialog(IDD_ABOUTBOX, about);
    return true;
}

plat::ControlColours COrvexUpdateDlg::GetControlColours(int id) {
    // Ranges of resource IDs decide the colours, so any control whose ID falls inside those ranges
    // takes them too.
    if (id >= IDC_NOTICE1 && id <= IDC_CONGRATULATIONS) return {true, true};
    if (id == -1 || (id >= IDC_SERIAL && id <= IDC_NEW_DATE) || (id >= IDC_ALT_VERSION && id <= IDC_MANUFACTURE_DATE))
        return {false, true};
    return {};
}

// The engine is closed when the window is destroyed, before the dialog object itself goes.
void COrvexUpdateDlg::OnDestroy() { m_Engine.Close(); }
