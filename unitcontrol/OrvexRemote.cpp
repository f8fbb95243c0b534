// The remote link (receive ring, message cutting, register store, requests
// and waits) and the unit's identity, selection and polling.
#include "unitcontrol/OrvexRemote.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/Log.h"
#include "platform/Platform.h"
#include "protocol/SerialNumber.h"

namespace orvex {

namespace {
constexpr uint32_t kLossSilenceMs = 1000;
constexpr uint32_t kWaitForResponseMs = 500;
constexpr int kVerifiedAttempts = 6;
// A transport that never runs dry must not hold the caller's thread forever.
constexpr int kMaxReadsPerPump = 256;
// Only the low 16 bits decide, so 0x00010000 counts as success and 0x00000001 as failure.
bool Ok(uint32_t status) { return (status & 0xFFFF) == 0; }
}  // namespace

COrvexRemote::COrvexRemote() : COrvexRemote(DefaultRemoteTransports()) {}

COrvexRemote::COrvexRemote(Transports transports) : m_Transports(std::move(transports)) {
    // Both clocks start at construction. Otherwise the first Poll would measure silence from tick
    // zero and report the unit lost at once.
    m_dwLastPollTime = plat::GetTickCount();
    m_dwLastReceiveTime = m_dwLastPollTime;
}

COrvexRemote::~COrvexRemote() {
    // The USB card access is released before the transport it was opened through.
    DropUsbCard();
    DropTransport();
}

void COrvexRemote::DropUsbCard() {
    if (!m_pXCUSB) return;
    m_pXCUSB->Close();
    m_pXCUSB.reset();
    m_wXCUSBConnection = kNoConnection;
}

void COrvexRemote::DropTransport() {
    if (!m_pMidiIF) return;
    // The register write needs the transport still open, so it must come before Close.
    if (m_bExtendedMap) SetRegister27(0);
    m_pMidiIF->Close();
    m_pMidiIF.reset();
    m_bDisconnected = 1;
}

// ---- settings -----------------------------------------------------------------

void COrvexRemote::SetPortName(const char* name) {
    // Longer names are cut to the field; they could not name a MIDI port anyway.
    std::snprintf(m_szPortName, sizeof m_szPortName, "%s", name ? name : "");
}
void COrvexRemote::SetSecondPortName(const char* name) {
    std::snprintf(m_szSecondPortName, sizeof m_szSecondPortName, "%s", name ? name : "");
}
void COrvexRemote::SetTransportMask(uint32_t mask) { m_dwTransportMask = mask; }

// Drivers that already exist get the new sink now. Those created later get it where Open and
// SelectConnection create them.
void COrvexRemote::SetNoticeSink(INoticeSink* sink) {
    m_pNotices = sink;
    if (m_pMidiIF) m_pMidiIF->SetNoticeSink(sink);
    if (m_pXCUSB) m_pXCUSB->SetNoticeSink(sink);
}

// ---- transport ----------------------------------------------------------------

uint32_t COrvexRemote::Open() {
    // MIDI is tried first and only when no transport is held, so calling Open again keeps the
    // transport already open. The connection type is set before each attempt, so it names the last
    // kind tried even if that attempt failed.
    if ((m_dwTransportMask & kTransportMidi) && !m_pMidiIF) {
        m_wConnectionType = kConnectionMidi;
        m_pMidiIF = m_Transports.midi ? m_Transports.midi() : nullptr;
        if (m_pMidiIF) {
            m_pMidiIF->SetNoticeSink(m_pNotices);
            if (m_szPortName[0]) m_pMidiIF->SetPortNameFilter(m_szPortName);
            // A driver that failed to open is discarded, which leaves room for the network attempt
            // below.
            if (m_pMidiIF->Open() != kTransportOk) m_pMidiIF.reset();
        }
    }
    if ((m_dwTransportMask & kTransportNetwork) && !m_pMidiIF) {
        m_wConnectionType = kConnectionNetwork;
        m_pMidiIF = m_Transports.network ? m_Transports.network() : nullptr;
        if (m_pMidiIF) m_pMidiIF->SetNoticeSink(m_pNotices);
        if (m_pMidiIF && m_pMidiIF->Open() != kTransportOk) m_pMidiIF.reset();
    }
    if (!m_pMidiIF) return kStatusFailure;
    // Takes a snapshot of the connection identities at open time, so FindConnection can map a
    // remembered number after the transport is opened again.
    RecordConnectionIds();
    return kStatusSuccess;
}

void COrvexRemote::RecordConnectionIds() {
    uint16_t count = 0;
    m_pMidiIF->GetNumConnections(&count);
    // Connections past kMaxConnectionIds get no identity; FindConnection passes their numbers
    // through unchanged.
    m_wConnectionIds = std::min(count, kMaxConnectionIds);
    for (uint16_t i = 0; i < m_wConnectionIds; ++i)
        if (m_pMidiIF->GetConnectionIdentity(i, m_szConnectionIds[i], kConnectionIdentitySize) != kTransportOk)
            m_szConnectionIds[i][0] = '\0';
}

// Maps a connection number remembered from the last open to the transport's present numbering. It
// returns false only when an identity was recorded and no present connection reports it.
bool COrvexRemote::FindConnection(uint16_t connection, uint16_t* number) {
    *number = connection;
    // A transport that cannot tell where a connection leads has only the number to go by.
    if (connection >= m_wConnectionIds || m_szConnectionIds[connection][0] == '\0') return true;
    const char* wanted = m_szConnectionIds[connection];
    auto leads = [&](uint16_t n) {
        char id[kConnectionIdentitySize];
        return m_pMidiIF->GetConnectionIdentity(n, id, sizeof id) == kTransportOk && std::strcmp(id, wanted) == 0;
    };
    uint16_t count = 0;
    m_pMidiIF->GetNumConnections(&count);
    // The same number first: unless the transport was opened again, it is the one.
    if (connection < count && leads(connection)) return true;
    // Otherwise the first other connection with the same identity wins, so two connections with
    // equal identities cannot be told apart.
    for (uint16_t n = 0; n < count; ++n) {
        if (n == connection || !leads(n)) continue;
        *number = n;
        return true;
    }
    return false;
}

// Any update under way is ended before the transport goes away.
uint32_t COrvexRemote::Close() {
    EndProgramming();
    DropTransport();
    return kStatusSuccess;
}

uint32_t COrvexRemote::GetNumConnections(uint16_t* count) {
    if (!m_pMidiIF) return kStatusFailure;
    return m_pMidiIF->GetNumConnections(count);
}

uint32_t COrvexRemote::GetCurrentConnection(uint16_t* connection) {
    if (!m_pMidiIF) return kStatusFailure;
    return m_pMidiIF->GetCurrentConnection(connection);
}

uint32_t COrvexRemote::GetConnectionType(uint16_t* type) {
    *type = m_wConnectionType;
    return kStatusSuccess;
}

uint32_t COrvexRemote::IsDisconnected(uint8_t* disconnected) {
    *disconnected = m_bDisconnected;
    return kStatusSuccess;
}

// ---- sending -------------------------------------------------------------------

uint32_t COrvexRemote::Send(const std::vector<uint8_t>& message) {
    if (!m_pMidiIF) return kStatusFailure;
    if (message.empty()) return kStatusOutOfRange;
    // Only the low 16 bits of the transport's write status are passed on.
    return m_pMidiIF->Write(message.data(), static_cast<int32_t>(message.size())) & 0xFFFF;
}

uint32_t COrvexRemote::WriteRegister(uint16_t reg, uint8_t value) {
    if (!m_pMidiIF) return kStatusFailure;
    // Registers above 255 use the long form on these two families; there the 511 limit below does
    // not apply.
    if (reg > 255 && IsTaviOrOrvexN()) return Send(EncodeRegisterWrite(reg, value, true));
    // The short form carries nine register bits: a higher register would land
    // on another one, so it is refused.
    if (reg > 511) return kStatusOutOfRange;
    return Send(EncodeRegisterWrite(reg, value, false));
}

uint32_t COrvexRemote::RequestRegisterStatus(uint16_t first, uint16_t last) {
    if (!m_pMidiIF) return kStatusFailure;
    // The count sent is last minus first, so RequestRegisterStatus(1, 24) sends 23. A last below
    // first wraps around.
    uint16_t count = static_cast<uint16_t>(last - first);
    if (first > 255) {
        if (m_bExtendedMap) return Send(EncodeStatusRequest(first, count, true));
        // Without the extended map, a high register goes in the short form: its low byte with bit
        // 8 set, and the count cut to 8 bits. For example, first 300 (0x12C) is sent as 0x12C, and
        // a count of 291 goes as 35.
        return Send(EncodeStatusRequest(static_cast<uint16_t>((first & 0xFF) | 0x100), count & 0xFF, false));
    }
    return Send(EncodeStatusRequest(first, count & 0xFF, false));
}

uint32_t COrvexRemote::SendCommand(uint8_t command) { return Send(EncodeCommand(command)); }

uint32_t COrvexRemote::RequestRegisterStatusVerified(uint16_t first, uint16_t last) {
    // Guards against re-entry: WaitForResponse calls Poll, which can call SelectConnection, which
    // calls this again. A nested call fails at once instead of interleaving requests.
    if (m_bVerifiedBusy) return kStatusFailure;
    m_bVerifiedBusy = 1;
    for (int attempt = 1; attempt <= kVerifiedAttempts; ++attempt) {
        if (!Ok(RequestRegisterStatus(first, last))) {
            OrvexLog("RequestRegisterStatusVerified: RequestRegisterStatus FAILED! %04x %04x\n", first, last);
            m_bVerifiedBusy = 0;
            return kStatusFailure;
        }
        // A timeout is only logged. Success is decided by whether the last stored response began
        // at first.
        if (!Ok(WaitForResponse(1))) OrvexLog("RequestRegisterStatusVerified: WaitForResponse FAILED!\n");
        if (m_wLastResponseFirst == first) break;
        OrvexLog("RequestRegisterStatusVerified: RETRY! Last %04x First %04x\n", m_wLastResponseFirst, first);
    }
    m_bVerifiedBusy = 0;
    if (m_wLastResponseFirst == first) return kStatusSuccess;
    OrvexLog("RequestRegisterStatusVerified: Last %04x != First %04x\n", m_wLastResponseFirst, first);
    return kStatusFailure;
}

uint32_t COrvexRemote::WaitForResponse(uint32_t count) {
    // In modes 3 and 4 there is nothing to wait for, so the call returns success immediately.
    if (m_ucMode == 3 || m_ucMode == 4) return kStatusSuccess;
    uint32_t start = plat::GetTickCount();
    // Responses are counted relative to this base, and unsigned subtraction stays correct if the
    // counter wraps.
    uint32_t base = m_dwResponseCount;
    do {
        uint32_t elapsed = plat::GetTickCount() - start;
        if (elapsed > kWaitForResponseMs) {
            OrvexLog("COrvexRemote::WaitForResponse TIMEOUT %ld\n", static_cast<long>(elapsed));
            return kStatusFailure;
        }
        Poll();
        // Every unit but Tavi gets a 5 ms pause between polls.
        if (!IsTavi()) plat::Sleep(5);
        plat::PumpOneMessage();
    } while (m_dwResponseCount - base < count);
    return kStatusSuccess;
}

uint32_t COrvexRemote::SetMode(uint8_t mode) {
    m_ucMode = mode;
    // The new mode gets a full silence window before Poll can declare the unit lost.
    m_dwLastReceiveTime = plat::GetTickCount();
    return kStatusSuccess;
}

uint32_t COrvexRemote::SetChangeCallback(uint16_t first, uint16_t second, OrvexChangeCallback callback,
                                         uint32_t context1, uint32_t context2) {
    // Only one registration is held; a new call replaces both watched registers, the callback and
    // the contexts.
    m_wWatched[0] = first;
    m_wWatched[1] = second;
    m_pfnChangeCallback = callback;
    m_dwCallbackContext[0] = context1;
    m_dwCallbackContext[1] = context2;
    return kStatusSuccess;
}

// ---- receive ring -----------------------------------------------------------------

// The ring moves its bytes in at most two pieces (up to the end of the array,
// then from its start), so a 4 KB block costs two copies, not 4,096 steps.
bool COrvexRemote::RingPut(const uint8_t* bytes, uint32_t n) {
    // Indices and count change only under m_RingLock.
    std::lock_guard<std::mutex> lock(m_RingLock);
    // A block that would fill the ring exactly is refused whole, so at least one byte always stays
    // free. For example, with 10 bytes free, a 10-byte block is dropped.
    if (n >= kRingCapacity - m_dwRingCount) return false;
    if (n == 0) return true;
    const uint32_t first = std::min(n, kRingCapacity - m_dwRingWrite);
    std::memcpy(m_Ring + m_dwRingWrite, bytes, first);
    // This copy is zero bytes long when the block fits before the end of the array.
    std::memcpy(m_Ring, bytes + first, n - first);
    m_dwRingWrite = (m_dwRingWrite + n) % kRingCapacity;
    m_dwRingCount += n;
    return true;
}

bool COrvexRemote::RingTake(uint32_t n, uint8_t* destination) {
    std::lock_guard<std::mutex> lock(m_RingLock);
    // A null destination discards the bytes; ReceivePump uses this to skip garbage before a
    // message start.
    if (n > m_dwRingCount) return false;
    if (destination) {
        const uint32_t first = std::min(n, kRingCapacity - m_dwRingRead);
        std::memcpy(destination, m_Ring + m_dwRingRead, first);
        std::memcpy(destination + first, m_Ring, n - first);
    }
    m_dwRingRead = (m_dwRingRead + n) % kRingCapacity;
    m_dwRingCount -= n;
    return true;
}

bool COrvexRemote::RingFind(uint8_t value, uint32_t* distance) {
    std::lock_guard<std::mutex> lock(m_RingLock);
    // The search runs in the same two pieces as the copies: from the read index to the array end
    // or to the count, then from the array start for what remains.
    const uint32_t first = std::min(m_dwRingCount, kRingCapacity - m_dwRingRead);
    if (const void* hit = std::memchr(m_Ring + m_dwRingRead, value, first)) {
        *distance = uint32_t(static_cast<const uint8_t*>(hit) - (m_Ring + m_dwRingRead));
        return true;
    }
    if (const void* hit = std::memchr(m_Ring, value, m_dwRingCount - first)) {
        *distance = first + uint32_t(static_cast<const uint8_t*>(hit) - m_Ring);
        return true;
    }
    return false;
}

void COrvexRemote::RingClear() {
    std::lock_guard<std::mutex> lock(m_RingLock);
    m_dwRingCount = m_dwRingWrite = m_dwRingRead = 0;
}

// Returns the status of the last transport read and sets decoded when at least one message was
// handed on.
uint16_t COrvexRemote::ReceivePump(bool* decoded) {
    *decoded = false;
    uint16_t status = kTransportOk;
    uint8_t buffer[kMaxMessage];
    for (int reads = 0; reads < kMaxReadsPerPump; ++reads) {
        int32_t received = 0;
        status = m_pMidiIF->Read(buffer, sizeof buffer, &received);
        // After a read error, half-received data is worthless: the ring and the inside-message
        // state start over.
        if (status != kTransportOk) {
            RingClear();
            m_bInsideMessage = 0;
            break;
        }
        if (received <= 0) break;
        m_dwLastReceiveTime = plat::GetTickCount();
        RingPut(buffer, static_cast<uint32_t>(received > int32_t(kMaxMessage) ? kMaxMessage : received));
    }

    uint8_t message[kMaxMessage];
    for (;;) {
        uint32_t at = 0;
        if (!m_bInsideMessage) {
            if (!RingFind(kSysexStart, &at)) {
                RingClear();  // nothing but garbage: no message can start in it
                break;
            }
            // Bytes before the message start are thrown away.
            RingTake(at, nullptr);
            m_bInsideMessage = 1;
        }
        uint32_t length = 0;
        if (RingFind(kSysexEnd, &at))
            length = at + 1 > kMaxMessage ? kMaxMessage : at + 1;
        else if (m_dwRingCount >= kMaxMessage)
            length = kMaxMessage;  // no end in sight: cut here so the ring cannot fill up for good
        else
            break;
        if (!RingTake(length, message)) break;
        // A lost F7 would glue a broken message to the next one; a second F0
        // inside the block starts the message that counts.
        uint32_t start = 0;
        // The last start byte in the block is the one that counts. For example, F0 a b F0 c d F7
        // decodes from index 3 as F0 c d F7.
        for (uint32_t i = 1; i < length; ++i)
            if (message[i] == kSysexStart) start = i;
        // The decoder is given this object, so whatever it decodes reaches the register store
        // below.
        DecodeMessage(message + start, length - start, this, m_ucManufacturerID);
        *decoded = true;
        m_bInsideMessage = 0;
    }
    return status;
}

// ---- register store -----------------------------------------------------------------

void COrvexRemote::CountResponse() { ++m_dwResponseCount; }

void COrvexRemote::StoreRegisters(uint16_t firstReg, uint32_t count, const uint8_t* values) {
    // This remembers which block arrived last; RequestRegisterStatusVerified compares it with the
    // block it asked for.
    m_wLastResponseFirst = firstReg;
    m_wLastResponseCount = static_cast<uint16_t>(count);
    bool notify = false;
    const bool mixerLayout = !IsTaviOrOrvexN();
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t r = static_cast<uint16_t>(firstReg + i);
        uint8_t v = values[i];
        // While verifying, registers 128 to 255 are the read-back packet, not cached state.
        if (m_ucMode == 4 && r >= 128) {
            // The verify buffer holds the 128 bytes of one packet; anything past it is dropped.
            if (r < 256) m_VerifyBuffer[r - 128] = v;
            continue;
        }
        // Returns at once, so later values in the response, the read-back flag and the change
        // callback are all skipped for it.
        if (r >= 2048) return;
        m_Registers[r] = v;
        if (r == m_wWatched[0] || r == m_wWatched[1]) notify = true;
        if (!mixerLayout) continue;
        // Example: the value 0xB8 gives peak 11 (0xB8 >> 4) and overload 1 (bit 3).
        if (r >= 64 && r <= 127) {
            m_PeakMeters[r - 64] = v >> 4;
            m_Overloads[r - 64] = (v >> 3) & 1;
            continue;
        }
        if (r < 128) continue;
        unsigned d, input;
        bool volume;
        // Registers 128 to 255 hold inputs 0 and 1, four registers per destination. For example, r
        // = 137 gives t = 9, d = 2, input 0 and a source byte, stored at slot 36.
        if (r <= 255) {
            unsigned t = r - 128;
            d = t >> 2;
            input = (t & 3) >> 1;
            volume = (t & 1) == 0;
        } else {
            // From 256 upward, inputs 2 to 17 are packed 32 registers per destination. For
            // example, r = 300 gives u = 44, d = 1, input 8 and a volume byte, stored at slot 26.
            unsigned u = r & 0xFF;
            d = u >> 5;
            input = ((u & 0x1F) >> 1) + 2;
            volume = (u & 1) == 0;
        }
        // Each destination owns 18 consecutive input slots.
        unsigned at = d * 18 + input;
        if (volume) {
            // 0xFF marks mute and keeps the last real volume, so unmuting can restore it.
            if (v == 0xFF) {
                m_MixerMutes[at] = 1;
            } else {
                m_MixerMutes[at] = 0;
                m_MixerVolumes[at] = v;
            }
        } else {
            m_MixerSources[at] = v & 0x3F;
        }
    }
    // A read-back counts only when the whole packet came: a response to anything
    // else would leave a verify buffer the unit never filled to be compared.
    if (m_ucMode == 4 && firstReg == 128 && count >= kMaxPacketData) {
        // Setting the packet-ready bit in the cached register 9 lets the programming status report
        // the packet, as the unit would.
        m_Registers[9] |= kProgPAKRDY;
        m_bVerifyPacketArrived = 1;
    }
    // One call per response, however many watched registers it held.
    if (notify && m_pfnChangeCallback) m_pfnChangeCallback(m_dwCallbackContext[0], m_dwCallbackContext[1]);
}

// ---- identity -------------------------------------------------------------------------

uint8_t COrvexRemote::GetDeviceIDValue() const {
    uint8_t id = m_Registers[1];
    // A unit reporting itself as Orvex16 or Orvex8 is reported as OrvexN when register 6 says so.
    if ((id == kDeviceOrvex16 || id == kDeviceOrvex8) && m_Registers[6] == kDeviceOrvexN) return kDeviceOrvexN;
    return id;
}

uint32_t COrvexRemote::GetDeviceID(uint8_t* deviceID) {
    *deviceID = GetDeviceIDValue();
    return kStatusSuccess;
}

bool COrvexRemote::IsTavi() { return GetDeviceIDValue() == kDeviceTavi; }

// The two families with the larger register layout, CRC-checked packets and long-form writes.
bool COrvexRemote::IsTaviOrOrvexN() {
    uint8_t id = GetDeviceIDValue();
    return id == kDeviceTavi || id == kDeviceOrvexN;
}

bool COrvexRemote::IsPlainUnit() {
    uint8_t id = GetDeviceIDValue();
    return id == kDeviceOrvex16 || id == kDeviceOrvex8 || id == kDeviceHarkenRelay4x4;
}

uint32_t COrvexRemote::GetPCBRevision(uint8_t* revision) {
    *revision = m_Registers[11] >> 4;
    return kStatusSuccess;
}

uint32_t COrvexRemote::GetFirmwareRevision(uint8_t* revision) {
    *revision = m_Registers[10] & 0x3F;
    return kStatusSuccess;
}

uint32_t COrvexRemote::GetAlternateFirmwareRevision(uint8_t* revision) {
    *revision = static_cast<uint8_t>(((m_Registers[11] * 4) | (m_Registers[10] >> 6)) & 0x3F);
    return kStatusSuccess;
}

uint32_t COrvexRemote::IsVariant1824(uint8_t* is) {
    *is = (m_Registers[10] & 0x3F) >= 18 && !(m_Registers[7] & 0x40);
    return kStatusSuccess;
}

uint32_t COrvexRemote::IsVariantVT(uint8_t* is) {
    *is = (m_Registers[10] & 0x3F) >= 18 && !(m_Registers[7] & 0x80);
    return kStatusSuccess;
}

uint32_t COrvexRemote::GetXSlotDeviceID(uint8_t* deviceID) {
    *deviceID = m_Registers[16] == kXSlotViRizoAlias ? kXSlotViRizo : m_Registers[16];
    return kStatusSuccess;
}

uint32_t COrvexRemote::GetXSlotFirmwareRevision(uint8_t* revision, uint8_t* second) {
    *revision = m_Registers[17];
    // Only these families report a second revision; on others, second is left untouched.
    if (second && IsTaviOrOrvexN()) *second = m_Registers[20];
    return kStatusSuccess;
}

uint32_t COrvexRemote::GetXSlotPCBRevision(uint8_t* revision) {
    *revision = m_Registers[18];
    return kStatusSuccess;
}

bool COrvexRemote::HasExtendedMixer() { return m_bExtendedMixer != 0; }

uint32_t COrvexRemote::SerialFromRegisters(uint16_t base, uint8_t deviceID) const {
    const uint8_t* r = m_Registers + base;
    // A first byte of 0 or 0xFF means the number was never written.
    if (r[0] == 0 || r[0] == 0xFF) return kBlankSerialNumber;
    // The week is six bits; a wider register value must not spill into the year.
    return (uint32_t{deviceID} << 24) | (uint32_t(r[1] & 0x0F) << 20) | (uint32_t(r[1] & 0x30) << 14) |
           (uint32_t(r[0] & 0x3F) << 12) | (((uint32_t{r[3]} << 8) | r[2]) & 0xFFF);
}

uint32_t COrvexRemote::GetSerialNumber(uint32_t* serial) {
    *serial = SerialFromRegisters(12, GetDeviceIDValue());
    return kStatusSuccess;
}

uint32_t COrvexRemote::GetXSlotSerialNumber(uint32_t* serial) {
    uint8_t card = 0;
    GetXSlotDeviceID(&card);
    // No poll reads the card's serial registers: a card that has a number would
    // otherwise always read blank. While one is being written, the polling reads them.
    if (card != 0 && !m_bWritingCardSerial && m_pMidiIF) RequestRegisterStatusVerified(28, 31);
    *serial = SerialFromRegisters(28, card);
    return *serial == kBlankSerialNumber ? kStatusFailure : kStatusSuccess;
}

uint32_t COrvexRemote::SetRegister27(uint8_t value) {
    // Firmware below revision 7 takes only 0 or 1 here; for example, a value of 5 is stored as 1.
    m_Registers[27] = (m_Registers[10] & 0x3F) >= 7 ? value : (value != 0);
    WriteRegister(27, m_Registers[27]);
    return kStatusSuccess;
}

uint32_t COrvexRemote::PrepareForProgramming() {
    SetMode(1);
    return kStatusSuccess;
}

// ---- selection ---------------------------------------------------------------------------

uint32_t COrvexRemote::SelectConnection(uint16_t connection) {
    if (!m_pMidiIF) return kStatusFailure;
    // A repeat selection of the same connection does nothing. Poll sets the current connection to
    // kNoConnection when it needs to force a fresh selection.
    if (connection == m_wCurrentConnection) return kStatusSuccess;

    // Another selection begins afresh: an update under way is over.
    EndProgramming();
    m_bExtendedMixer = 0;
    m_bExtendedMap = 0;
    m_dwLastReceiveTime = plat::GetTickCount();
    // Suspended while selecting, so Poll's schedule sends no requests into a half-selected unit.
    // On the failure returns below it stays suspended, and the current connection keeps its old
    // value, so the next call tries again.
    m_bSuspended = 1;
    SetMode(0);

    uint16_t number = connection;
    if (!FindConnection(connection, &number)) {
        OrvexLog("COrvexRemote::SelectConnection: Connection %u [%s] Not Found!\n", unsigned{connection},
                 m_szConnectionIds[connection]);
        return kStatusFailure;
    }
    if (m_pMidiIF->SelectConnection(number) != kTransportOk) {
        OrvexLog("COrvexRemote::SelectConnection: m_pMidiIF->SelectConnection FAILED!\n");
        return kStatusFailure;
    }
    // Registers 1 to 24 hold the identity that every later decision in this method depends on.
    uint32_t status = RequestRegisterStatusVerified(1, 24);
    if (!Ok(status)) {
        OrvexLog("COrvexRemote::SelectConnection: RequestRegisterStatus REG_ASTAT_PID/REMO_XC_SN_SERNUMHI FAILED!\n");
        return kStatusFailure;
    }
    // Each later assignment to status replaces the last one, so the method returns only the result
    // of the final request.
    if (m_Registers[16] == kXSlotVaVo) status = RequestRegisterStatusVerified(32, 32);
    // The card access belongs to the connection it was opened for: another
    // unit's DO-ZAZ must not be updated or clocked through it.
    if (m_pXCUSB && m_wXCUSBConnection != connection) DropUsbCard();
    // A DO-ZAZ card is reached directly only over a MIDI connection, and only if the transports
    // offer USB card access.
    if (m_Registers[16] == kXSlotDoZaz && m_wConnectionType == kConnectionMidi && !m_pXCUSB && m_Transports.usbCard) {
        m_pXCUSB = m_Transports.usbCard(connection);
        if (m_pXCUSB) m_pXCUSB->SetNoticeSink(m_pNotices);
        m_wXCUSBConnection = connection;
    }

    uint8_t revision = 0;
    GetFirmwareRevision(&revision);
    if (IsTavi()) {
        SetRegister27(0);
        status = RequestRegisterStatusVerified(0, 127);
        // Firmware 6 and above has the extended map: mode 2 is set and the high register blocks
        // are read once here.
        if (revision >= 6) {
            m_bExtendedMap = 1;
            SetMode(2);
            status = RequestRegisterStatusVerified(256, 547);
            status = RequestRegisterStatusVerified(1024, 2047);
        }
    } else if (GetDeviceIDValue() == kDeviceOrvexN) {
        status = RequestRegisterStatusVerified(0, 127);
    } else if (IsPlainUnit() && revision > 16) {
        m_bExtendedMixer = 1;
    }

    m_wCurrentConnection = connection;
    m_bDisconnected = 0;
    m_bSuspended = 0;
    return status;
}

uint32_t COrvexRemote::GetConnectionDescription(uint16_t connection, char* text, uint32_t size, uint8_t* deviceID) {
    if (!m_pMidiIF) return kStatusFailure;
    // The connection is selected as a side effect, and the selection result is ignored.
    SelectConnection(connection);
    uint8_t id = GetDeviceIDValue();
    if (deviceID) *deviceID = id;
    uint8_t is1824 = 0, isVT = 0;
    IsVariant1824(&is1824);
    IsVariantVT(&isVT);
    // If both variant tests are true, /1824 is used.
    const char* suffix = is1824 ? "/1824" : isVT ? "/VT" : "";
    char port[255] = {};
    uint16_t number = connection;
    FindConnection(connection, &number);
    m_pMidiIF->GetConnectionDescription(number, port, sizeof port);
    // The terminator is forced in case the transport filled all 255 bytes.
    port[sizeof port - 1] = '\0';
    // Callers pass 256 bytes or more; the size is honoured all the same.
    if (text && size) std::snprintf(text, size, "%s%s connected via %s", ModelNameForDeviceID(id), suffix, port);
    return kStatusSuccess;
}

// ---- polling --------------------------------------------------------------------------------

void COrvexRemote::LoseUnit() {
    // A loss during programming is logged only once.
    if (m_bProgramming && !m_bProgrammingLost) {
        OrvexLog("COrvexRemote::Poll: Unit lost while programming! The update cannot go on.\n");
        m_bProgrammingLost = 1;
    }
    m_pMidiIF->Close();
    RingClear();
    m_bInsideMessage = 0;
    // With the registers zeroed, the device ID reads 0, so every family test is false until a new
    // selection.
    std::memset(m_Registers, 0, sizeof m_Registers);
    DropUsbCard();
    m_bDisconnected = 1;
}

void COrvexRemote::RunSchedule(bool decoded, uint32_t now, uint32_t* outcome) {
    // Unsigned subtraction keeps this right across tick counter wrap.
    const uint32_t since = now - m_dwLastPollTime;
    auto request = [&](uint16_t first, uint16_t last) { *outcome = RequestRegisterStatus(first, last); };
    switch (m_ucMode) {
        case 0: {
            // Mode 0 sends a request when more than 100 ms have passed, or straight after a
            // decoded message.
            if (since <= 100 && !decoded) return;
            m_dwLastPollTime = now;
            if (IsTavi()) {
                request(0, 125);
            } else if (IsPlainUnit() && m_Registers[16] == kXSlotDoZaz) {
                // An eight-step cycle: identity at steps 0, 4 and 6; registers 256 to 383 at step
                // 2 when the mixer is extended; registers 64 to 255 otherwise.
                uint32_t step = m_dwPollStep % 8;
                if (step == 0 || step == 4 || step == 6)
                    request(1, 24);
                else if (step == 2 && m_bExtendedMixer)
                    request(256, 383);
                else
                    request(64, 255);
                m_dwPollStep = (step + 1) % 8;
            } else if (IsPlainUnit()) {
                // A forty-step cycle. Multiples of 8 read identity, and step 0 reads registers 1
                // to 125 when register 1 is still 0. Odd steps read the meters, and even steps go
                // round the mixer blocks; for example, step 6 reads 256 to 319 when extended. Step
                // 39 also reads register 32, and that second result replaces the first.
                uint32_t step = m_dwPollStep % 40;
                const bool ext = m_bExtendedMixer != 0;
                if (step % 8 == 0)
                    request(1, step == 0 && m_Registers[1] == 0 ? 125 : 24);
                else if (step % 2 == 1)
                    request(64, 127);
                else if (step == 2 || step == 12 || step == 22 || step == 34)
                    request(128, 191);
                else if (step == 4 || step == 14 || step == 26 || step == 36)
                    request(192, 255);
                else if (step == 6 || step == 18 || step == 28 || step == 38)
                    ext ? request(256, 319) : request(128, 191);
                else
                    ext ? request(320, 383) : request(192, 255);
                if (step == 39) request(32, 32);
                m_dwPollStep = (step + 1) % 40;
            }
            return;
        }
        case 1:
            // Mode 1 polls every 50 ms, reading the card serial registers while one is being
            // written.
            if (since <= 50) return;
            m_dwLastPollTime = now;
            if (m_bWritingCardSerial)
                request(28, 31);
            else if (IsTavi())
                request(0, 125);
            else
                request(1, 24);
            return;
        case 2:
            // Mode 2 polls only every 3 s, and only for a DO-ZAZ card on Tavi or OrvexN.
            if (since <= 3000 || !IsTaviOrOrvexN() ||
                m_Registers[16] != kXSlotDoZaz || m_bSuspended)
                return;
            m_dwLastPollTime = now;
            request(1, 31);
            return;
        case 5:
            if (since <= 100) return;
            m_dwLastPollTime = now;
            request(56, 58);
            return;
        default:
            return;  // programming and verifying: the unit reports by itself
    }
}

uint32_t COrvexRemote::Poll() {
    // Once a transport exists, Poll answers success even when the unit is lost; loss shows through
    // IsDisconnected instead.
    if (!m_pMidiIF) return kStatusFailure;
    if (!m_pMidiIF->IsOpen()) {
        // Not during an update: what answers after a re-open would take the rest
        // of the image without being the unit and bank it began with.
        if (m_bProgramming) {
            // The transport stays closed, so the update cannot continue on another unit.
            m_bProgrammingLost = 1;
            return kStatusFailure;
        }
        if (m_pMidiIF->Open() != kTransportOk) return kStatusFailure;
        // The connection to find again: the one current before, or the one a
        // failed re-selection was looking for (connection 0 may lead to another unit).
        if (m_wCurrentConnection != kNoConnection) m_wReselect = m_wCurrentConnection;
        m_wCurrentConnection = kNoConnection;
        if (!Ok(SelectConnection(m_wReselect == kNoConnection ? 0 : m_wReselect))) return kStatusFailure;
    }

    bool decoded = false;
    uint32_t outcome = ReceivePump(&decoded);

    uint32_t now = plat::GetTickCount();
    // More than 1000 ms of silence counts as loss, except in mode 3 and while a card serial is
    // being written.
    if (m_ucMode != 3 && !m_bWritingCardSerial && now - m_dwLastReceiveTime > kLossSilenceMs) {
        m_bSuspended = 1;
        outcome = kStatusFailure;
    }
    if (!m_bSuspended) RunSchedule(decoded, now, &outcome);
    // LoseUnit closes the transport, so the next Poll finds it closed and reopens and reselects.
    if (!Ok(outcome)) LoseUnit();
    return kStatusSuccess;
}

}  // namespace orvex
