// Firmware programming and serial-number writing over the remote link. None
// of these waits for the unit: the caller waits on the programming status,
// which the unit reports by itself while it works.
#include <array>
#include <cstring>

#include "common/Log.h"
#include "platform/Platform.h"
#include "unitcontrol/OrvexRemote.h"
#include "protocol/SerialNumber.h"

namespace orvex {

namespace {
constexpr unsigned kWarn = plat::mb::Ok | plat::mb::IconWarning;
bool Ok(uint32_t status) { return (status & 0xFFFF) == 0; }

}  // namespace

// ---- the update under way ----

void COrvexRemote::BeginProgramming() {
    if (m_bProgramming) return;
    m_bProgramming = 1;
    m_bProgrammingLost = 0;
    m_ucProgramBank = kNoBank;
}

void COrvexRemote::EndProgramming() {
    m_bProgramming = 0;
    m_bProgrammingLost = 0;
    m_ucProgramBank = kNoBank;
    m_bProgramCard = 0;
}

bool COrvexRemote::ProgrammingLinkHeld(const char* operation) {
    if (!m_pMidiIF) return false;
    if (!m_bProgrammingLost) return true;
    OrvexLog("COrvexRemote::%s: the unit was lost during the update: nothing sent\n", operation);
    return false;
}

uint32_t COrvexRemote::RestateTarget() {
    uint32_t status = kStatusSuccess;
    if (m_bProgramCard) {
        m_Registers[5] |= 0x10;
        status |= WriteRegister(5, m_Registers[5]);
    }
    if (m_ucProgramBank != kNoBank) status |= SendCommand(m_ucProgramBank == 0 ? kCmdSelectBank1 : kCmdSelectBank2);
    return Ok(status) ? kStatusSuccess : kStatusFailure;
}

uint32_t COrvexRemote::GetProgrammingStatus(uint8_t* status) {
    const uint32_t polled = Poll();
    // A status that was not read says nothing, least of all that the unit has
    // finished: after a loss the image is all zero.
    if (!Ok(polled) || m_bDisconnected || m_bProgrammingLost) return kStatusFailure;
    *status = m_Registers[9];
    if (m_bVerifyRequested && !m_bVerifyPacketArrived) *status &= static_cast<uint8_t>(~kProgPAKRDY);
    return kStatusSuccess;
}

uint32_t COrvexRemote::SelectAlternateBank() {
    // The running bank is known only from a unit that is there: an image
    // cleared by a loss would name bank 1 whichever one runs.
    if (!m_pMidiIF || m_bDisconnected) {
        OrvexLog("COrvexRemote::SelectAlternateBank: no unit selected: nothing sent\n");
        return kStatusFailure;
    }
    int active = (m_Registers[9] & kProgRunningBank) ? 1 : 0;
    OrvexLog("COrvexRemote::SelectAlternateBank: Active Bank is %d, Selecting Bank %d\n", active + 1,
             active ? 1 : 2);
    BeginProgramming();
    m_ucProgramBank = static_cast<uint8_t>(active ? 0 : 1);
    return SendCommand(active ? kCmdSelectBank1 : kCmdSelectBank2);
}

uint32_t COrvexRemote::SelectBank(uint8_t bank) {
    if (bank == 0) SendCommand(kCmdSelectBank1);
    if (bank == 1) SendCommand(kCmdSelectBank2);
    return kStatusSuccess;
}

uint32_t COrvexRemote::EraseAlternateBank() {
    BeginProgramming();
    if (!ProgrammingLinkHeld("EraseAlternateBank")) return kStatusFailure;
    SetMode(3);
    m_Registers[9] = kProgPIP;
    const uint32_t restated = RestateTarget();
    const uint32_t armed = SendCommand(kCmdPrefix);
    const uint32_t erase = SendCommand(kCmdErase);
    // An erase that never left would pass the wait as finished.
    return Ok(restated) && Ok(armed) && Ok(erase) ? kStatusSuccess : kStatusFailure;
}

uint32_t COrvexRemote::WriteFirmwarePacket(const uint8_t* data, uint32_t length) {
    // A packet carries 1 to 128 bytes; firmware is never cut to fit.
    if (!data || length == 0 || length > kMaxPacketData) return kStatusOutOfRange;
    if (!ProgrammingLinkHeld("WriteFirmwarePacket")) return kStatusFailure;
    SetMode(3);
    m_Registers[9] = kProgPIP;
    // The bank goes with every packet (see RestateTarget).
    if (!Ok(RestateTarget())) return kStatusFailure;
    SendCommand(kCmdPrefix);
    SendCommand(kCmdPacketFollows);
    if (IsTaviOrOrvexN()) WriteRegister(52, PacketCrc8(data, length));
    return Send(EncodeFirmwarePacket(data, length));
}

uint32_t COrvexRemote::RequestVerifyPacket() {
    // The last packet's read-back is gone first, whatever happens to this request.
    std::memset(m_VerifyBuffer, 0, sizeof m_VerifyBuffer);
    m_Registers[9] &= static_cast<uint8_t>(~kProgPAKRDY);
    m_bVerifyRequested = 1;
    m_bVerifyPacketArrived = 0;
    if (!ProgrammingLinkHeld("RequestVerifyPacket")) return kStatusFailure;
    SetMode(4);
    // The read-back comes from the selected bank: it must be the one written.
    if (!Ok(RestateTarget())) return kStatusFailure;
    return SendCommand(kCmdVerifyPacket);
}

uint32_t COrvexRemote::ReadVerifyPacket(uint8_t* buffer, uint32_t length) {
    if (!buffer || length > sizeof m_VerifyBuffer) return kStatusOutOfRange;
    if (m_bProgrammingLost) {
        OrvexLog("COrvexRemote::ReadVerifyPacket: the unit was lost during the update\n");
        return kStatusFailure;
    }
    if (m_bVerifyRequested && !m_bVerifyPacketArrived) {
        OrvexLog("COrvexRemote::ReadVerifyPacket: the packet asked for has not come\n");
        return kStatusFailure;
    }
    std::memcpy(buffer, m_VerifyBuffer, length);
    m_bVerifyRequested = 0;
    return kStatusSuccess;
}

uint32_t COrvexRemote::SetProgrammingComplete() {
    m_bVerifyRequested = 0;
    if (!ProgrammingLinkHeld("SetProgrammingComplete")) {
        EndProgramming();
        return kStatusFailure;
    }
    // The bank chosen names the one that ran; without one (a VA-VOVUZ card)
    // the caller sets bit 7 of register 9 for it (before any fresh read).
    const bool secondRuns =
        m_ucProgramBank != kNoBank ? m_ucProgramBank == 0 : (m_Registers[9] & kProgRunningBank) != 0;
    const uint8_t mark = secondRuns ? kCmdCompleteBank2Active : kCmdCompleteBank1Active;
    const auto who = [this] {
        return std::array<uint8_t, 7>{m_Registers[1],  m_Registers[6],  m_Registers[12], m_Registers[13],
                                      m_Registers[14], m_Registers[15], m_Registers[16]};
    };
    const auto cardFirmware = [this] { return std::array<uint8_t, 2>{m_Registers[17], m_Registers[20]}; };
    // Who is marked, from two fresh reads that agree: the copy may hold a
    // byte an answer brought changed.
    for (int tries = 0, agreed = 0; tries < 4 && agreed < 2 && !m_bProgrammingLost; ++tries) {
        const std::array<uint8_t, 7> before = who();
        if (Ok(RereadIdentity())) agreed = who() == before ? agreed + 1 : 1;
    }
    const std::array<uint8_t, 7> marked = who();
    const std::array<uint8_t, 2> cardBefore = cardFirmware();
    // A card marks the bank it does not run, whatever bank is named.
    const bool card = m_bProgramCard || m_ucProgramBank == kNoBank;
    // The mark goes to the selected bank: a unit that restarted since the
    // read-back would otherwise boot the old firmware again.
    const uint32_t restated = RestateTarget();
    const uint32_t sent = SendCommand(mark);
    SetMode(0);
    // Nothing acknowledges the mark, and one lost on the cable or in a network
    // dip leaves a unit that boots its old firmware after an update reported
    // done. So once the unit answers again, the same unit on an unbroken link,
    // it is marked again the same way: the written bank named by number (a
    // unit restarted since runs that bank, or still has it to select) and the
    // same command. A card that runs new firmware restarted after it took the
    // mark, and is not marked again: that would mark its old bank. Not heard,
    // the update has not been seen to finish.
    bool heard = false;
    const auto sameUnitAnswers = [&] {
        for (int tries = 0; tries < 3 && !m_bProgrammingLost; ++tries) {
            if (!Ok(RereadIdentity())) continue;
            heard = true;
            if (who() == marked) return true;  // a changed byte in one answer is read again
        }
        return false;
    };
    uint32_t again = kStatusFailure;
    if (!sameUnitAnswers() || !ProgrammingLinkHeld("SetProgrammingComplete")) {
        OrvexLog(heard ? "COrvexRemote::SetProgrammingComplete: another unit answers after the mark: not marked again\n"
                       : "COrvexRemote::SetProgrammingComplete: the unit was not heard after the mark: it may boot "
                         "either firmware\n");
    } else if (card && cardFirmware() != cardBefore) {
        again = kStatusSuccess;
    } else {
        again = RestateTarget();
        again |= SendCommand(mark);
        // A card that restarted between that look and this mark has had its
        // old bank marked by it: then nobody knows which bank it boots.
        if (card && Ok(again) && (!sameUnitAnswers() || cardFirmware() != cardBefore)) {
            OrvexLog("COrvexRemote::SetProgrammingComplete: the card restarted as it was marked again: it may boot "
                     "either firmware\n");
            again = kStatusFailure;
        }
    }
    EndProgramming();
    return Ok(restated) && Ok(sent) && Ok(again) ? kStatusSuccess : kStatusFailure;
}

uint32_t COrvexRemote::CancelProgramming() {
    m_bVerifyRequested = 0;
    EndProgramming();
    SetMode(1);
    return SendCommand(kCmdCancel);
}

uint32_t COrvexRemote::WriteSerialNumber(uint32_t serial) {
    SetMode(1);
    if ((serial >> 24) != GetDeviceIDValue()) {
        Notify(m_pNotices, "WriteSerialNumber: SerialNumber Model does not match PID!", "COrvexRemote", kWarn);
        return kStatusFailure;
    }
    OrvexLog("Writing Serial Number...\n");
    WriteRegister(12, (serial >> 12) & 0x3F);
    WriteRegister(13, ((serial >> 14) & 0x30) | ((serial >> 20) & 0x0F));
    WriteRegister(14, serial & 0xFF);
    WriteRegister(15, (serial >> 8) & 0x0F);
    for (uint32_t attempt = 0;; ++attempt) {
        if (attempt == kMaxSerialRetries) {
            OrvexLog("WriteSerialNumber: Timeout! (MAX_SN_RETIRES)\n");
            Notify(m_pNotices, "WriteSerialNumber Timeout!", "COrvexRemote", kWarn);
            return kStatusFailure;
        }
        if (WaitForResponse(4) != kStatusSuccess) {
            OrvexLog("WriteSerialNumber: WaitForResponse Failed!\n");
            Notify(m_pNotices, "WriteSerialNumber WaitForResponse Failed!", "COrvexRemote", kWarn);
            return kStatusFailure;
        }
        uint32_t read = 0;
        GetSerialNumber(&read);
        if (read == serial) break;
    }
    SetMode(3);
    m_Registers[9] = kProgPIP;
    SendCommand(kCmdPrefix);
    SendCommand(kCmdStoreSerial);
    return kStatusSuccess;
}

uint32_t COrvexRemote::WriteXSlotSerialNumber(uint32_t serial) {
    m_bWritingCardSerial = 1;
    SetMode(1);
    uint8_t card = 0;
    GetXSlotDeviceID(&card);
    if ((serial >> 24) != card) {
        Notify(m_pNotices, "WriteXSlotSerialNumber: SerialNumber Model does not match PID!", "COrvexRemote", kWarn);
        m_bWritingCardSerial = 0;
        return kStatusFailure;
    }
    if (m_pMidiIF) m_pMidiIF->SetSlotTarget(true);
    OrvexLog("WriteXSlotSerialNumber: %02lx%02ld%02ld%04ld\n", (unsigned long)(serial >> 24),
             (long)SerialYear(serial), (long)SerialWeek(serial), (long)SerialUnitNumber(serial));
    WriteRegister(28, (serial >> 12) & 0x3F);
    WriteRegister(29, ((serial >> 14) & 0x30) | ((serial >> 20) & 0x0F));
    WriteRegister(30, serial & 0xFF);
    WriteRegister(31, (serial >> 8) & 0x0F);
    for (uint32_t attempt = 0;; ++attempt) {
        if (attempt == kMaxSerialRetries) {
            OrvexLog("WriteXSlotSerialNumber: Timeout! (MAX_SN_RETIRES)\n");
            Notify(m_pNotices, "WriteXSlotSerialNumber Timeout!", "COrvexRemote", kWarn);
            m_bWritingCardSerial = 0;
            return kStatusFailure;
        }
        if (WaitForResponse(4) != kStatusSuccess) {
            OrvexLog("WriteXSlotSerialNumber: WaitForResponse Failed!\n");
            Notify(m_pNotices, "WriteXSlotSerialNumber WaitForResponse Failed!", "COrvexRemote", kWarn);
            m_bWritingCardSerial = 0;
            return kStatusFailure;
        }
        uint32_t read = 0;
        GetXSlotSerialNumber(&read);
        OrvexLog("WriteXSlotSerialNumber: GetXSlotSerialNumber %02lx%02ld%02ld%04ld\n", (unsigned long)(read >> 24),
                 (long)SerialYear(read), (long)SerialWeek(read), (long)SerialUnitNumber(read));
        if (read == serial) break;
    }
    SetMode(3);
    m_Registers[9] = kProgPIP;
    SendCommand(kCmdPrefix);
    SendCommand(kCmdStoreSerial);
    m_bWritingCardSerial = 0;
    if (m_pMidiIF) m_pMidiIF->SetSlotTarget(false);
    return kStatusSuccess;
}

uint32_t COrvexRemote::SelectXSlotFirmware(uint8_t on) {
    uint8_t card = 0;
    GetXSlotDeviceID(&card);
    // Aiming at the card begins an update; the unit is the target otherwise.
    if (on) BeginProgramming();
    m_bProgramCard = on && card != kXSlotVaVovuz ? 1 : 0;
    if (card == kXSlotVaVovuz) {
        // Over MIDI the unit is the only target there is: aiming at it needs no switch.
        if (!on && m_pMidiIF && m_wConnectionType == kConnectionMidi) return kStatusSuccess;
        return m_pMidiIF ? m_pMidiIF->SetSlotTarget(on != 0) : kStatusFailure;
    }
    if (on)
        m_Registers[5] |= 0x10;
    else
        m_Registers[5] &= static_cast<uint8_t>(~0x10);
    return WriteRegister(5, m_Registers[5]);
}

uint32_t COrvexRemote::SetRegisters48To51(uint32_t value) {
    if (IsTaviOrOrvexN())
        for (int i = 0; i < 4; ++i) WriteRegister(static_cast<uint16_t>(48 + i), (value >> (8 * i)) & 0xFF);
    return kStatusSuccess;
}

}  // namespace orvex
