#pragma once
// The updater's main window: its furniture and views, and the engine shown in
// the program's words: the list of units, the refresh of the selected entry,
// a dropped image file, Update with its progress, and the boxes.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/Dialog.h"
#include "platform/Platform.h"
#include "updater/engine/UpdateEngine.h"

class COrvexUpdateDlg : public plat::IDialogHandler, private engine::IUpdateObserver {
public:
    enum View { kViewReady = 0, kViewProgramming = 1, kViewDone = 2 };
    // How the window's work ended: the last Update, or the refusal or failure that ended the window.
    enum class Outcome { kNothingDone, kUpdated, kRefused, kFailed, kCancelled };
    static const char* OutcomeText(Outcome outcome);
    static constexpr int kMaxListEntries = engine::COrvexUpdateEngine::kMaxListEntries;
    static constexpr unsigned kAboutCommand = 0x10;
    static constexpr uint32_t kXSlotEntry = engine::COrvexUpdateEngine::kXSlotEntry;

    COrvexUpdateDlg(const char* commandLineFile, UnitControlFactories factories);
    ~COrvexUpdateDlg() override;

    bool OnInitDialog(plat::IDialogSurface& surface) override;
    void OnCommand(int id, int notifyCode) override;
    bool OnSysCommand(unsigned command) override;
    void OnDropFiles(const std::vector<std::string>& paths) override;
    plat::ControlColours GetControlColours(int id) override;
    void OnDestroy() override;

    void SetView(int view);
    // Called after every change of view (viewChanged) and of the status line, and
    // half way through writing, so an unattended run can take pictures and press buttons.
    using ViewObserver = std::function<void(plat::IDialogSurface&, int view, bool viewChanged)>;
    void SetViewObserver(ViewObserver observer) { m_ViewObserver = std::move(observer); }
    // An unattended run: what is typed into the serial-number dialog for a connection's unit or card.
    using SerialAnswerer = std::function<std::string(uint16_t connection, bool card)>;
    void SetSerialAnswerer(SerialAnswerer answerer) { m_SerialAnswerer = std::move(answerer); }
    void SetUnattended(bool unattended) { m_Engine.SetUnattended(unattended); }
    Outcome GetOutcome() const { return m_Outcome; }

    // The window's handlers, callable by tests as the window would call them.
    void OnSelChangeModel();
    void OnUpdate();
    bool ProgramEEPROM() { return m_Engine.ProgramEEPROM(); }
    uint8_t WaitForProgrammingStatus(uint32_t limitMs, bool verifyMode, bool showProgress) {
        return m_Engine.WaitForProgrammingStatus(limitMs, verifyMode, showProgress);
    }
    static void AppendStatusFlags(std::string& text, uint8_t flags) {
        engine::COrvexUpdateEngine::AppendStatusFlags(text, flags);
    }

    // Read access for the window's owner and tests.
    engine::COrvexUpdateEngine& Engine() { return m_Engine; }
    plat::IDialogSurface* Surface() const { return m_pSurface; }
    COrvexMixerInterface* MixerIF() const { return m_Engine.MixerIF(); }
    uint32_t ListItem(int index) const { return m_Engine.ListItem(index); }
    const char* FirmwareFile() const { return m_Engine.FirmwareFile(); }
    bool FileSpecified() const { return m_Engine.FileSpecified(); }
    bool XSlotSelected() const { return m_Engine.XSlotSelected(); }
    int ResourceNameCount() const { return m_Engine.ResourceNameCount(); }
    const char* ResourceName(int i) const { return m_Engine.ResourceName(i); }
    uint8_t NewDeviceID() const { return m_Engine.NewDeviceID(); }
    uint16_t NewVersion() const { return m_Engine.NewVersion(); }
    uint8_t NewPCBRev() const { return m_Engine.NewPCBRev(); }
    uint8_t TargetDeviceID() const { return m_Engine.TargetDeviceID(); }
    const char* UnitDescription() const { return m_Engine.UnitDescription(); }

private:
    // Discovery: fills the list; false when the window has been ended.
    bool FindUnits();
    // The refresh for list entry `item`; false when the window has been ended.
    bool UpdateSelectedConnection(uint32_t item);
    // The refresh as the user's choice of an entry runs it. Its waits on the unit
    // let window messages through: Update, or another entry, chosen meanwhile is
    // taken once the refresh is over, never on a half-refreshed window.
    bool Refresh(uint32_t item);
    void EndWindow(Outcome outcome);
    void ShowValue(int id, const std::string& text);
    void SetStatusLine(const char* text);

    // What the engine tells the window.
    int OnNotice(const engine::Notice& notice) override;
    bool Confirm(const engine::Target& target, const std::string& text, const std::string& caption) override;
    std::optional<uint32_t> SerialNumber(const engine::Target& target, int attempt) override;
    void OnPhase(engine::Phase phase, const char* statusLine) override;
    void OnProgress(engine::Phase phase, int position, int range) override;
    void OnFact(Fact fact, const std::string& text) override;
    void Pump() override;

    engine::COrvexUpdateEngine m_Engine;
    std::vector<engine::Target> m_Targets;
    plat::IDialogSurface* m_pSurface = nullptr;
    ViewObserver m_ViewObserver;
    SerialAnswerer m_SerialAnswerer;
    Outcome m_Outcome = Outcome::kNothingDone;
    // While the Programming view is up, the user's own actions (another entry,
    // a drop, Close, Cancel) are refused: they must not reach the unit mid-update.
    int m_nView = kViewReady;
    bool m_bRefreshing = false;
    bool m_bUpdateDeferred = false;
    bool m_bSelectionDeferred = false;
    uint32_t m_dwCurrentItem = 0;
    bool m_bForceXCUSBDowngrade = false;
    engine::Phase m_ProgressPhase = engine::Phase::kNone;
    int m_nProgressRange = 0;
    bool m_bHalfWayShown = false;
    plat::CursorHandle m_WaitCursor{};
    bool m_bWaitCursor = false;
    int m_hIcon = 0;
    plat::FontSpec m_BoldFont{"Tahoma", 13, 700};
    int m_Background = 0;
};
