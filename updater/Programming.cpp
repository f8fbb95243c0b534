// The main window's programming sequence and its wait on the unit's
// programming status.
#include <cstdio>
#include <cstring>
#include <functional>

#include "common/Log.h"
#include "resources/resource.h"
#include "updater/FirmwareRules.h"
#include "updater/OrvexUpdateDlg.h"

namespace {
constexpr const char* kCaption = "Orvex Firmware Update";
constexpr const char* kFailureCaption = "EEPROM Programming Failure";
// ProgramEEPROM rounds the image up to whole packets of this many bytes, and writes and verifies
// them one at a time.
constexpr uint32_t kPacketSize = 128;
// Only the low 16 bits of a driver result are compared with the success code; the high half is
// ignored.
bool Ok(uint32_t status) { return (status & 0xFFFF) == orvex::kStatusSuccess; }

// The window as a card download sees it: the first position at or past the
// middle of the bar's range calls back once (an unattended run's picture).
class HalfWayWatch final : public plat::ForwardingSurface {
public:
    // Every surface call is forwarded to the real window. This wrapper only notes the bar's range
    // and watches the positions the card driver sets.
    HalfWayWatch(plat::IDialogSurface& window, std::function<void()> halfWay)
        : ForwardingSurface(window), m_HalfWay(std::move(halfWay)) {}
    void SetProgressRange(int id, int low, int high) override {
        m_nLow = low;
        m_nHigh = high;
        ForwardingSurface::SetProgressRange(id, low, high);
    }
    void SetProgressPos(int id, int pos) override {
        ForwardingSurface::SetProgressPos(id, pos);
        // With a range of 0..1000, the first position of 500 or more fires the callback. A range
        // with high at or below low never fires it, and neither does an empty callback.
        if (!m_HalfWay || m_nHigh <= m_nLow || pos - m_nLow < (m_nHigh - m_nLow) / 2) return;
        // The callback is moved out and the member cleared before the call. A position set from
        // inside the callback therefore cannot fire it a second time.
        std::function<void()> halfWay = std::move(m_HalfWay);
        m_HalfWay = nullptr;
        halfWay();
    }

private:
    std::function<void()> m_HalfWay;
    int m_nLow = 0, m_nHigh = 0;
};
}  // namespace

// Each set flag adds its name on a line of its own, in a fixed order; zero flags add nothing.
void COrvexUpdateDlg::AppendStatusFlags(std::string& text, uint8_t flags) {
    if (flags & orvex::kProgPIP) text += "\nPIP";
    if (flags & orvex::kProgPGMERR) text += "\nPGMERR";
    if (flags & orvex::kProgTXERR) text += "\nTXERR";
    if (flags & orvex::kProgPAKRDY) text += "\nPAKRDY";
    if (flags & orvex::kProgTIMEOUT) text += "\nTIMEOUT";
}

// After the unit's first response, the status is polled until it decides. In erase and write mode,
// zero is success and PGMERR or TXERR is failure. In verify mode, PGMERR, TXERR or PAKRDY ends the
// wait. Running past limitMs returns TIMEOUT, so any nonzero result fails a write, while a verify
// passes only on PAKRDY alone.
uint8_t COrvexUpdateDlg::WaitForProgrammingStatus(uint32_t limitMs, bool verifyMode, bool showProgress) {
    if (!Ok(m_pMixerIF->WaitForResponse(4))) return orvex::kProgTIMEOUT;
    const uint32_t start = plat::GetTickCount();
    for (;;) {
        // Unsigned subtraction keeps the elapsed time right even when the tick counter wraps.
        const uint32_t elapsed = plat::GetTickCount() - start;
        // The bar counts tenths of a second: 2.5 s elapsed sets position 25.
        if (showProgress) m_pSurface->SetProgressPos(IDC_PROGRESS, static_cast<int>(elapsed / 100));
        if (elapsed > limitMs) return orvex::kProgTIMEOUT;
        uint8_t status = 0;
        // A read that failed tells nothing about the unit, least of all that it has finished.
        if (Ok(m_pMixerIF->GetProgrammingStatus(&status))) {
            // Only the low six bits of the status are judged.
            status &= 0x3F;
            if (verifyMode) {
                if (status & (orvex::kProgPGMERR | orvex::kProgTXERR | orvex::kProgPAKRDY)) return status;
            } else {
                if (status & (orvex::kProgPGMERR | orvex::kProgTXERR)) return status;
                // Any other nonzero status, such as PIP set alone, keeps the loop polling.
                if (status == 0) return 0;
            }
        }
        // Messages are pumped on every pass, so the window repaints during a wait that can last 12
        // s.
        m_pSurface->PumpMessage();
        // The next look comes when the unit's status arrives, and 5 ms later at the latest.
        plat::WaitForInput(5);
    }
}

bool COrvexUpdateDlg::TargetIsVaVovuzCard() const {
    return m_bXSlotSelected && m_ucXSlotDeviceID == orvex::kXSlotVaVovuz;
}

bool COrvexUpdateDlg::Fail(const std::string& text, bool log) {
    m_pSurface->MessageBox(text, kCaption, plat::mb::Ok);
    if (log) OrvexLog("%s", text.c_str());
    return false;
}

bool COrvexUpdateDlg::ProgramEEPROM() {
    // The image is rounded up to whole packets: 47,616 bytes is 372 packets and 47,617 bytes is
    // 373.
    const uint32_t packets = (m_dwFirmwareSize + kPacketSize - 1) / kPacketSize;
    OrvexLog("ProgramEEPROM");

    SetStatusLine("Erasing Alternate Firmware...");
    OrvexLog("Erasing Alternate Firmware");
    // The erase bar's 40 steps match the tenths of a second the wait sets, so it is full after 4
    // s.
    m_pSurface->SetProgressRange(IDC_PROGRESS, 0, 40);
    m_pSurface->SetProgressPos(IDC_PROGRESS, 0);

    OrvexLog("SelectXSlotFirmware %d", m_bXSlotSelected ? 1 : 0);
    // 1 points the programming at the card's firmware and 0 at the unit's own.
    if (!Ok(m_pMixerIF->SelectXSlotFirmware(m_bXSlotSelected ? 1 : 0)))
        return Fail("ProgramEEPROM: SelectXSlotFirmware Failed!\n", true);
    // The VA-VOVUZ keeps one bank and is addressed directly; every other target
    // must have its idle bank chosen, or the erase lands on the bank it runs.
    if (!TargetIsVaVovuzCard()) {
        OrvexLog("SelectAlternateBank");
        if (!Ok(m_pMixerIF->SelectAlternateBank())) return Fail("ProgramEEPROM: SelectAlternateBank Failed!\n", true);
    }
    if (!Ok(m_pMixerIF->WaitForResponse(4))) {
        OrvexLog("ProgramEEPROM: WaitForResponse Failed!");
        return Fail("ProgramEEPROM: WaitForResponse Failed!\n", false);
    }

    OrvexLog("Start Erase");
    // An erase that never started would pass the wait below as finished.
    if (!Ok(m_pMixerIF->EraseAlternateBank())) return Fail("ProgramEEPROM: EraseAlternateBank Failed!\n", true);
    // Any nonzero result fails: error flags, or TIMEOUT after 12 s.
    if (uint8_t flags = WaitForProgrammingStatus(12000, false, true)) {
        std::string text = "Wait for Erase EEPROM Failed!\n";
        AppendStatusFlags(text, flags);
        return Fail(text, true);
    }

    OrvexLog("Erase Complete");
    SetStatusLine("Programming Firmware...");
    m_pSurface->SetProgressRange(IDC_PROGRESS, 0, static_cast<int>(packets));
    OrvexLog("Programming %d Packets", static_cast<int>(packets));
    for (uint32_t k = 0; k < packets; ++k) {
        m_pSurface->SetProgressPos(IDC_PROGRESS, static_cast<int>(k));
        // Each packet pumps messages first. At k == packets / 2 the view observer is called once
        // for its picture: at k = 186 of 372 packets, or at k = 0 when there is one packet.
        m_pSurface->PumpMessage();
        // Half-way through, an unattended run takes a picture of the bar.
        if (k == packets / 2 && m_ViewObserver) m_ViewObserver(*m_pSurface, m_nView, false);
        // Packet k starts at byte k * 128; size_t{k} keeps the offset from being computed in 32
        // bits.
        if (!Ok(m_pMixerIF->WriteFirmwarePacket(m_pFirmware.get() + size_t{k} * kPacketSize, kPacketSize)))
            return Fail("WriteFirmwarePacket Failed!", false);
        if (uint8_t flags = WaitForProgrammingStatus(1000, false, false)) {
            std::string text = "Wait for Write Firmware Packet Failed!\n";
            AppendStatusFlags(text, flags);
            return Fail(text, true);
        }
    }

    SetStatusLine("Verifying Firmware...");
    m_pSurface->SetProgressRange(IDC_PROGRESS, 0, static_cast<int>(packets));
    OrvexLog("Verifying %d Packets", static_cast<int>(packets));
    for (uint32_t k = 0; k < packets; ++k) {
        m_pSurface->SetProgressPos(IDC_PROGRESS, static_cast<int>(k));
        m_pSurface->PumpMessage();
        if (!Ok(m_pMixerIF->RequestVerifyPacket())) return Fail("RequestVerifyPacket Failed!", false);
        // A packet passes only when the status is exactly PAKRDY. PAKRDY together with an error
        // flag, or a TIMEOUT, fails.
        const uint8_t flags = WaitForProgrammingStatus(1000, true, false);
        if (flags != orvex::kProgPAKRDY) {
            std::string text = "Wait for Verify Packet Failed!\n";
            AppendStatusFlags(text, flags);
            return Fail(text, true);
        }
        uint8_t packet[kPacketSize] = {};
        if (!Ok(m_pMixerIF->ReadVerifyPacket(packet, kPacketSize))) return Fail("ReadVerifyPacket Failed!", false);
        if (std::memcmp(packet, m_pFirmware.get() + size_t{k} * kPacketSize, kPacketSize) != 0)
            return Fail("Firmware Verify Failed!", false);
    }
    OrvexLog("Verify Complete");

    // For the VA-VOVUZ, the top bit of register 9 is set and its other bits are kept. Neither
    // call's result is checked.
    if (TargetIsVaVovuzCard()) {
        uint8_t status = 0;
        m_pMixerIF->GetRegister(9, &status);
        m_pMixerIF->SetRegister(9, static_cast<uint8_t>(status | 0x80));
    }
    // Only after every packet has verified is the unit told that programming is complete.
    if (!Ok(m_pMixerIF->SetProgrammingComplete())) return Fail("SetProgrammingComplete Failed!", true);
    OrvexLog("EEPROM Programming Success");
    return true;
}

// An image goes only into the target it was made for: another's would replace
// the target's firmware with one it cannot run, or go to the wrong bank.
bool COrvexUpdateDlg::ImageIsForTarget() {
    // Only the device IDs are compared; version and board revision are not checked here.
    if (m_ucNewDeviceID == m_ucTargetDeviceID) return true;
    OrvexLog("OnUpdate: [%s] is for Device [%02lx], the selected target is Device [%02lx]: nothing written",
             m_szFirmwareFile, static_cast<unsigned long>(m_ucNewDeviceID),
             static_cast<unsigned long>(m_ucTargetDeviceID));
    // snprintf bounds the message, so a very long file name or description is cut short rather
    // than overflowing.
    char text[700];
    std::snprintf(text, sizeof text, "The firmware file '%s' is not for the %s!\n\nNothing has been written.",
                  m_szFirmwareFile, m_szUnitDescription);
    Box(text, plat::mb::Ok | plat::mb::IconWarning);
    return false;
}

void COrvexUpdateDlg::OnUpdate() {
    OrvexLog("OnUpdate");
    // The Programming view is up before loading, so the user's own actions are refused through the
    // load and the confirmation too.
    SetView(kViewProgramming);
    const bool loaded = LoadFirmware();
    // An image that would not load is kFailed. A loaded image for another device is kRefused.
    // Either way the buffer is dropped and the Ready view comes back.
    if (!loaded || !ImageIsForTarget()) {
        m_pFirmware.reset();
        m_Outcome = loaded ? Outcome::kRefused : Outcome::kFailed;
        SetView(kViewReady);
        return;
    }

    // After the split, m_wNewVersion holds only the major part, and the minor is kept only when
    // the version splits.
    const rules::Version version = rules::SplitVersion(m_wNewVersion);
    m_wNewVersion = version.major;
    if (version.split) m_ucNewMinor = version.minor;
    char text[600];
    std::snprintf(text, sizeof text, "About to program the %s with Firmware Version %s", m_szUnitDescription,
                  version.text.c_str());
    OrvexLog("%s", text);
    const char* caption = m_bFileSpecified ? m_szFirmwareFile : "Firmware Update Confirmation";
    // DefButton2 makes Cancel the default, so pressing Enter does not start writing.
    const int answer =
        m_pSurface->MessageBox(text, caption, plat::mb::OkCancel | plat::mb::DefButton2 | plat::mb::IconWarning);

    bool success = false;
    if (answer == plat::id::Ok) {
        plat::CursorHandle cursor = plat::SetWaitCursor();
        // A DO-ZAZ is written through its USB card driver, with the bar watched for the half-way
        // picture. Every other target goes through the bank programming.
        if (m_ucTargetDeviceID == orvex::kXSlotDoZaz) {
            orvex::IUsbCardAccess* card = m_Factories.usbCard ? m_Factories.usbCard(*m_pMixerIF) : nullptr;
            if (card) {
                HalfWayWatch window(*m_pSurface, [this] {
                    if (m_ViewObserver) m_ViewObserver(*m_pSurface, m_nView, false);
                });
                success = card->ProgramEEPROM(m_pFirmware.get(), m_dwFirmwareSize, window, IDC_PROGRESS);
                // A DO-ZAZ with no card access writes nothing and shows no box, yet ends as
                // kFailed below.
                if (!success)
                    m_pSurface->MessageBox("DO-ZAZ Firmware Update Failed!", kFailureCaption,
                                           plat::mb::Ok | plat::mb::IconWarning);
            } else {
                OrvexLog("OnUpdate: no DO-ZAZ card access for %s: nothing written", m_szUnitDescription);
            }
        } else {
            success = ProgramEEPROM();
            if (!success) {
                // The unit is told to drop the programming only after a failed ProgramEEPROM.
                m_pMixerIF->CancelProgramming();
                m_pSurface->MessageBox("Updating the Firmware on the Orvex FAILED!", kFailureCaption,
                                       plat::mb::Ok | plat::mb::IconWarning);
            }
        }
        plat::RestoreCursor(cursor);
    }
    // Success is kUpdated, a confirmed update that did not succeed is kFailed, and a declined box
    // is kCancelled.
    m_Outcome = success ? Outcome::kUpdated : answer == plat::id::Ok ? Outcome::kFailed : Outcome::kCancelled;
    m_pFirmware.reset();
    // The Done view shows only after success. Every other ending returns to Ready, with the buffer
    // already released.
    SetView(success ? kViewDone : kViewReady);
}
