/*
 * Emulates a unit and its optional card as a byte device: SysEx bytes are framed into host
 * messages, handled against a register file, and answered through a time-stamped outbox. Each
 * target (unit, card) has two flash banks with per-byte programmed marks, a running bank and a
 * boot mark; Boot judges the marked bank and RefreshIdentity mirrors the verdict into identity
 * registers. Erase, packet programming and serial storing run as timed work that Advance finishes
 * once the clock passes its end, sending status reports on the configured interval meanwhile.
 * Optional fault hooks, keyed by packet or request index, make chosen steps fail or go silent,
 * each calling Strike.
 */
#include "sim/OrvexUnit.h"

#include <algorithm>

#include "protocol/UnitCodes.h"
#include "protocol/RemoteMessages.h"

namespace sim {

namespace {

using orvex::kProgPAKRDY;
using orvex::kProgPGMERR;
using orvex::kProgPIP;
using orvex::kProgTXERR;
// Only these four bits live in flags_. SetFlags masks off everything else, and register 9 gets
// these bits plus bit 7 for the running bank.
constexpr uint8_t kFlagMask = kProgPIP | kProgPGMERR | kProgTXERR | kProgPAKRDY;
constexpr uint8_t kCardFirmwareSelected = 0x10;  // register 5 bit 4

// No host message is longer than a 128-byte packet (152 bytes); anything
// longer is noise and is dropped before it can grow.
constexpr size_t kMaxHostMessage = 256;
// Bytes sent but not yet collected by Transmit; beyond this the cable is
// considered full and further messages are lost whole.
constexpr size_t kOutboxLimit = 1u << 20;

// Host writes to these registers are ignored; RefreshIdentity fills registers 1, 6, 10, 11, 16,
// 17, 18 and 20, and SetFlags fills register 9.
bool ReadOnlyRegister(uint16_t reg) {
    switch (reg) {
    case 1: case 6: case 9: case 10: case 11: case 16: case 17: case 18: case 20:
        return true;
    default:
        return false;
    }
}

// Serial word -> the four register bytes (week, year, number low, number high).
std::array<uint8_t, 4> SerialBytes(uint32_t serial) {
    // Bits 12 to 17 give the week; bits 18 to 19 become the year byte's bits 4 to 5 and bits 20 to
    // 23 its low four bits; bits 0 to 11 give the number. For example, 0x00105003 gives the bytes
    // 5, 1, 3, 0.
    return {static_cast<uint8_t>((serial >> 12) & 0x3F),
            static_cast<uint8_t>(((serial >> 14) & 0x30) | ((serial >> 20) & 0x0F)),
            static_cast<uint8_t>(serial & 0xFF),
            static_cast<uint8_t>((serial >> 8) & 0x0F)};
}

}  // namespace

OrvexUnit::OrvexUnit(const Config& config) : config_(config) {
    // Only banks 0 and 1 exist, so the configured running bank is cut to its low bit.
    config_.runningBank &= 1;
    // Fills the bank with erased bytes, copies in at most the bank's size of the image and marks
    // exactly those bytes programmed, so JudgeBank sees a whole image.
    auto load = [](Bank& bank, uint32_t size, const std::vector<uint8_t>& image) {
        bank.flash.assign(size, 0xFF);
        bank.programmed.assign(size, false);
        const size_t n = std::min<size_t>(image.size(), size);
        std::copy(image.begin(), image.begin() + long(n), bank.flash.begin());
        std::fill(bank.programmed.begin(), bank.programmed.begin() + long(n), true);
    };
    for (uint8_t b = 0; b < 2; ++b)
        load(unit_.banks[b], config_.flashSize,
             FactoryImage(config_.deviceId, config_.pcbRevision, config_.bankRevision[b], 0));
    unit_.running = unit_.bootMark = config_.runningBank;

    // The card's first bank holds a factory image only when a card is fitted; its second bank
    // always starts erased.
    load(card_.banks[0], config_.cardFlashSize,
         config_.card.id != 0 ? FactoryImage(CardImageID(), config_.card.pcb, config_.card.revision, config_.card.revision2)
                              : std::vector<uint8_t>{});
    load(card_.banks[1], config_.cardFlashSize, {});

    const auto unitSerial = SerialBytes(config_.serial);
    // An absent card stores a serial of zero bytes.
    const auto cardSerial = SerialBytes(config_.card.id != 0 ? config_.card.serial : 0);
    std::copy(unitSerial.begin(), unitSerial.end(), storedSerials_.begin());
    std::copy(cardSerial.begin(), cardSerial.end(), storedSerials_.begin() + 4);
    // Boot judges the banks and loads the stored serials into registers, so it must come after
    // both are set up.
    Boot();
}

const std::vector<uint8_t>& OrvexUnit::Flash(bool card, uint8_t bank) const {
    return (card ? card_ : unit_).banks[bank & 1].flash;
}

// A VI-RIZO that reports itself as 23 takes the VI-RIZO's images.
uint8_t OrvexUnit::CardImageID() const {
    return config_.card.id == orvex::kXSlotViRizoAlias ? orvex::kXSlotViRizo : config_.card.id;
}

BootVerdict OrvexUnit::JudgeBank(bool card, uint8_t bank) const {
    if (card && config_.card.id == 0) return {false, bank, {}, 0, 0, "no card is fitted"};
    const Bank& b = (card ? card_ : unit_).banks[bank & 1];
    return sim::JudgeBank(b.flash, b.programmed, bank & 1, card ? CardImageID() : config_.deviceId);
}

const OrvexUnit::UpdateRecord& OrvexUnit::LastUpdate() const {
    // With no update recorded yet, callers get a default record rather than an invalid reference.
    static const UpdateRecord kNone;
    return records_.empty() ? kNone : records_.back();
}

// The target's update since the power came or its last erase; a packet or a
// completion with none open begins one.
OrvexUnit::UpdateRecord& OrvexUnit::RecordOf(bool card, uint8_t bank) {
    Target& target = TargetOf(card);
    // target.record is -1 after Boot and Erase, so the next erase, programmed packet or completion
    // opens a new record; earlier records stay in records_.
    if (target.record < 0) {
        UpdateRecord record;
        record.started = true;
        record.card = card;
        record.bank = bank;
        record.startMicros = record.lastMicros = now_;
        records_.push_back(record);
        target.record = int(records_.size() - 1);
    }
    return records_[size_t(target.record)];
}

// ---- time ----

void OrvexUnit::Advance(uint64_t nowMicros) {
    // The clock never runs backward: an earlier time is treated as the current one.
    const uint64_t now = std::max(nowMicros, now_);
    // Boot runs with the clock at onAt_, not at the later call time.
    if (off_ && onAt_ <= now) {
        now_ = onAt_;
        off_ = false;
        Boot();
    }
    // Completions and reports due by now are replayed in time order, each with now_ set to its own
    // due time so the outbox stamps it then. When a completion and a report fall due at the same
    // moment, the completion goes first.
    while (work_ != Work::kNone) {
        if (workEnd_ <= nextReport_ && workEnd_ <= now) {
            now_ = workEnd_;
            FinishWork();
        } else if (nextReport_ < workEnd_ && nextReport_ <= now) {
            now_ = nextReport_;
            ReportStatus();
            nextReport_ += config_.reportIntervalMicros;
        } else {
            break;
        }
    }
    now_ = now;
    // Serial-number writes held back by DelaySerialWrites land in their order.
    while (!lateWrites_.empty() && lateWrites_.front().due <= now_) {
        regs_[lateWrites_.front().reg] = lateWrites_.front().value;
        lateWrites_.erase(lateWrites_.begin());
    }
}

void OrvexUnit::StartWork(Work work, uint64_t duration) {
    work_ = work;
    SetFlags(kProgPIP, 0);
    workEnd_ = now_ + duration;
    // An interval of zero means no periodic reports: the next report moves beyond any clock value.
    nextReport_ = config_.reportIntervalMicros != 0 ? now_ + config_.reportIntervalMicros : UINT64_MAX;
}

void OrvexUnit::FinishWork() {
    switch (work_) {
    case Work::kErase:
        break;  // the bank read erased from the start
    case Work::kPacket: {
        Target& target = TargetOf(pending_.card);
        // The hook compares against the packet's zero-based index before that packet is counted. A
        // failed packet programs nothing and leaves written unchanged, so a retry at the same
        // index fails again.
        if (failPacket_ && *failPacket_ == target.written) {
            Strike();
            SetFlags(kProgPGMERR, 0);
            break;
        }
        Bank& bank = target.banks[pending_.bank];
        const size_t offset = size_t{target.written} * kPacketSize;
        for (size_t i = 0; i < pending_.data.size() && offset + i < bank.flash.size(); ++i) {
            // Programming only clears bits: the AND means that 0x0F written over 0xF0 leaves 0x00.
            bank.flash[offset + i] &= pending_.data[i];
            bank.programmed[offset + i] = true;
        }
        UpdateRecord& record = RecordOf(pending_.card, pending_.bank);
        record.written = ++target.written;
        record.lastMicros = now_;
        // The unit goes quiet after the chosen packet is programmed. Even that packet's completion
        // report is lost, because silent_ is set before ReportStatus runs.
        if (silentAfterPacket_ && *silentAfterPacket_ == target.written - 1 && !silent_) {
            Strike();
            silent_ = true;
        }
        break;
    }
    case Work::kSerialStore:
        if (failSerialStore_) {
            Strike();
            SetFlags(kProgPGMERR, 0);
            break;
        }
        // Registers 12 to 15 and 28 to 31 become the stored serials that the next Boot loads back.
        std::copy(regs_.begin() + 12, regs_.begin() + 16, storedSerials_.begin());
        std::copy(regs_.begin() + 28, regs_.begin() + 32, storedSerials_.begin() + 4);
        break;
    case Work::kNone:
        break;
    }
    // Every kind of work, failed or not, ends by clearing PIP and sending one status report.
    pending_.data.clear();
    work_ = Work::kNone;
    SetFlags(0, kProgPIP);
    ReportStatus();
}

// ---- bytes in and out ----

void OrvexUnit::Receive(const uint8_t* bytes, size_t size, uint64_t nowMicros) {
    Advance(nowMicros);
    // Advance runs first, so work that is due completes before the new bytes are handled; bytes
    // that arrive while Reachable is false are dropped, not buffered.
    if (bytes == nullptr || !Reachable()) return;
    for (size_t i = 0; i < size; ++i) Frame(bytes[i]);
}

void OrvexUnit::Transmit(uint64_t nowMicros, std::vector<uint8_t>& out) {
    Advance(nowMicros);
    out.insert(out.end(), outbox_.begin(), outbox_.end());
    outbox_.clear();
    outboxTimes_.clear();
}

void OrvexUnit::TransmitTimed(uint64_t nowMicros, std::vector<Sent>& out) {
    Advance(nowMicros);
    size_t begin = 0;
    // Each outboxTimes_ entry holds a send time and the outbox offset where that message ends, so
    // each message comes out as its own piece.
    for (const auto& [at, end] : outboxTimes_) {
        out.push_back({at, std::vector<uint8_t>(outbox_.begin() + long(begin), outbox_.begin() + long(end))});
        begin = end;
    }
    outbox_.clear();
    outboxTimes_.clear();
}

void OrvexUnit::Frame(uint8_t byte) {
    if (byte >= 0xF8) return;  // real-time bytes may sit anywhere in a MIDI stream
    if (byte == orvex::kSysexStart) {
        inside_ = true;
        // A new start byte discards any unfinished message.
        inMsg_.assign(1, byte);
        return;
    }
    if (!inside_) return;  // garbage between messages
    if (byte == orvex::kSysexEnd) {
        inMsg_.push_back(byte);
        inside_ = false;
        const orvex::HostMessage msg = orvex::ParseHostMessage(inMsg_.data(), static_cast<uint32_t>(inMsg_.size()));
        inMsg_.clear();
        Handle(msg);
        return;
    }
    // A message that already holds 255 bytes is dropped on its next data byte.
    if ((byte & 0x80) != 0 || inMsg_.size() + 1 >= kMaxHostMessage) {
        // Another status byte ends a system-exclusive message; so does noise that runs on.
        inside_ = false;
        inMsg_.clear();
        return;
    }
    inMsg_.push_back(byte);
}

void OrvexUnit::Send(uint16_t first, const uint8_t* values, uint32_t count, bool longForm) {
    if (silent_) return;
    // The encoder goes long by itself wherever the short form would not fit or be misread.
    const std::vector<uint8_t> msg = orvex::EncodeStatusResponse(first, values, count, longForm);
    if (msg.empty() || outbox_.size() + msg.size() > kOutboxLimit) return;
    outbox_.insert(outbox_.end(), msg.begin(), msg.end());
    // TransmitTimed needs this pairing of send time and end offset to split the bytes again.
    outboxTimes_.push_back({now_, outbox_.size()});
}

// A status report carries register 9 alone: the flags and the running-bank bit.
void OrvexUnit::ReportStatus() { Send(9, &regs_[9], 1, false); }

// ---- messages ----

void OrvexUnit::Handle(const orvex::HostMessage& msg) {
    switch (msg.kind) {
    case orvex::HostMessage::kWrite:
        // Serial writes are counted on arrival, even when they are then delayed or discarded.
        if ((msg.reg >= 12 && msg.reg <= 15) || (msg.reg >= 28 && msg.reg <= 31)) ++writes_.serialWrites;
        HandleWrite(msg.reg, msg.value);
        break;
    case orvex::HostMessage::kStatusRequest:
        HandleStatusRequest(msg.reg, msg.count, msg.longForm);
        break;
    case orvex::HostMessage::kCommand:
        // Commands that fail their check are neither counted nor handled.
        if (msg.checkOk) {
            if (msg.command == orvex::kCmdErase) ++writes_.erases;
            if (msg.command == orvex::kCmdStoreSerial) ++writes_.serialWrites;
            if (msg.command == orvex::kCmdCompleteBank2Active || msg.command == orvex::kCmdCompleteBank1Active)
                ++writes_.completions;
            HandleCommand(msg.command);
        }
        break;
    case orvex::HostMessage::kPacket:
        ++writes_.packets;
        HandlePacket(msg.data);
        break;
    case orvex::HostMessage::kInvalid:
        break;
    }
}

void OrvexUnit::HandleWrite(uint16_t reg, uint8_t value) {
    if (reg >= kRegisterCount || ReadOnlyRegister(reg)) return;
    const bool serial = (reg >= 12 && reg <= 15) || (reg >= 28 && reg <= 31);
    // With a delay set, serial registers change only later, through Advance. kNever discards the
    // write, so the register keeps its value.
    if (serial && serialWriteDelay_ != 0) {
        if (serialWriteDelay_ != kNever) lateWrites_.push_back({now_ + serialWriteDelay_, reg, value});
        return;
    }
    regs_[reg] = value;
    if (reg == 52) crcWritten_ = true;  // command 4 clears it: the CRC must follow it
}

void OrvexUnit::HandleStatusRequest(uint16_t first, uint32_t count, bool longForm) {
    const uint32_t index = statusRequests_++;
    const uint32_t n = count + 1;
    if (silentFromRequest_ && index >= *silentFromRequest_ && !silent_) {
        Strike();
        silent_ = true;
    }
    // count is one less than the number of registers asked for: count 0 asks for one. Requests
    // that are too long or that run past the register file get no reply, but they still advance
    // the request index the hooks use.
    if (n > orvex::kMaxResponseRegisters || uint32_t{first} + count >= kRegisterCount) return;
    if (dropRequest_ && *dropRequest_ == index) {
        Strike();
        return;
    }
    Send(first, &regs_[first], n, longForm);
}

void OrvexUnit::HandleCommand(uint8_t command) {
    // While work runs, every command except Cancel is ignored, the prefix included.
    if (work_ != Work::kNone && command != orvex::kCmdCancel) return;
    // Arming lasts one command: the prefix arms, and the next command, whatever it is, disarms. An
    // announcement likewise ends with the next command.
    const bool armed = armed_;
    armed_ = false;
    packetAnnounced_ = false;
    switch (command) {
    case orvex::kCmdPrefix:
        armed_ = true;
        break;
    case orvex::kCmdRefreshAll:
        break;  // the registers are always current
    case orvex::kCmdErase:
        if (armed) Erase();
        break;
    case orvex::kCmdPacketFollows:
        if (armed) {
            packetAnnounced_ = true;
            crcWritten_ = false;
        }
        break;
    case orvex::kCmdVerifyPacket:
        ReadBack();
        break;
    case orvex::kCmdSelectBank1:
    case orvex::kCmdSelectBank2:
        selectedBank_ = command == orvex::kCmdSelectBank1 ? 0 : 1;
        break;
    case orvex::kCmdCompleteBank2Active:
    case orvex::kCmdCompleteBank1Active:
        Complete();
        break;
    case orvex::kCmdStoreSerial:
        if (armed) {
            SetFlags(0, kProgPGMERR | kProgTXERR | kProgPAKRDY);
            StartWork(Work::kSerialStore, config_.serialStoreMicros);
        }
        break;
    case orvex::kCmdCancel:
        Cancel();
        break;
    default:
        break;
    }
}

bool OrvexUnit::CardTargeted() const {
    // Boot clears the register 5 bit but does not clear cardAddressed_.
    return (regs_[5] & kCardFirmwareSelected) != 0 || cardAddressed_;
}

void OrvexUnit::Erase() {
    SetFlags(0, kProgPGMERR | kProgTXERR | kProgPAKRDY);
    const bool card = CardTargeted();
    // A targeted card that is not alive fails with PGMERR, and its banks stay as they were.
    if (card && !CardAlive()) {
        Fail(kProgPGMERR);
        return;
    }
    Target& target = TargetOf(card);
    const uint8_t bank = WorkingBank(card);
    // Erasing is immediate, and resetting written and readBack restarts packet placement and
    // read-back at offset 0.
    std::fill(target.banks[bank].flash.begin(), target.banks[bank].flash.end(), 0xFF);
    std::fill(target.banks[bank].programmed.begin(), target.banks[bank].programmed.end(), false);
    target.written = target.readBack = 0;
    // Dropping the open record first makes RecordOf start a new one, marked erased.
    target.record = -1;
    RecordOf(card, bank).erased = true;
    RefreshIdentity();
    StartWork(Work::kErase, config_.eraseMicros);
}

void OrvexUnit::HandlePacket(const std::vector<uint8_t>& data) {
    const bool announced = packetAnnounced_;
    packetAnnounced_ = false;
    // A packet that no armed announcement came before, or one that arrives during work, fails with
    // TXERR; the announcement is used up either way.
    if (!announced || work_ != Work::kNone) {
        Fail(kProgTXERR);
        return;
    }
    const bool card = CardTargeted();
    if (card && !CardAlive()) {
        Fail(kProgPGMERR);
        return;
    }
    const Target& target = TargetOf(card);
    const uint8_t bank = WorkingBank(card);
    // Hooks are keyed by packet index: target.written counts the packets programmed since the last
    // erase or boot.
    if (txErrorPacket_ && *txErrorPacket_ == target.written) {
        Strike();
        Fail(kProgTXERR);
        return;
    }
    // Only the Tavi family checks register 52 against the packet's CRC, and only if register 52
    // was written after the last announcement.
    const bool crcBad = IsTaviFamily() &&
                        (!crcWritten_ || regs_[52] != orvex::PacketCrc8(data.data(), static_cast<uint32_t>(data.size())));
    // Packets are placed at fixed strides: packet n starts at n times kPacketSize, so a short
    // packet still advances the next start by a whole packet.
    const size_t end = size_t{target.written} * kPacketSize + data.size();
    if (crcBad || data.empty() || data.size() > kPacketSize || end > target.banks[bank].flash.size()) {
        Fail(kProgPGMERR);
        return;
    }
    pending_ = {card, bank, data};
    StartWork(Work::kPacket, config_.packetMicros);
}

void OrvexUnit::ReadBack() {
    const bool card = CardTargeted();
    if (card && !CardAlive()) {
        Fail(kProgPGMERR);
        return;
    }
    Target& target = TargetOf(card);
    const std::vector<uint8_t>& flash = target.banks[WorkingBank(card)].flash;
    // Read-back keeps its own packet counter, so verification walks the bank from the start, apart
    // from programming.
    const size_t offset = size_t{target.readBack} * kPacketSize;
    // Every read-back must fit a whole packet in the bank, otherwise it fails with PGMERR.
    if (offset + kPacketSize > flash.size()) {
        Fail(kProgPGMERR);
        return;
    }
    // The packet is copied to registers 128 onward and sent from there, so a later status request
    // can read it again.
    std::copy(flash.begin() + static_cast<std::ptrdiff_t>(offset),
              flash.begin() + static_cast<std::ptrdiff_t>(offset + kPacketSize), regs_.begin() + 128);
    if (corruptPacket_ && *corruptPacket_ == target.readBack) {
        Strike();
        // The corruption changes only the register copy, at its 65th byte; flash keeps its value.
        regs_[128 + 64] ^= 0xFF;
    }
    const bool lost = dropReadBack_ && *dropReadBack_ == target.readBack;
    // A lost read-back still advances the counter and sets PAKRDY; only the reply is withheld.
    if (lost) Strike();
    ++target.readBack;
    if (target.record >= 0) {
        records_[size_t(target.record)].readBack = target.readBack;
        records_[size_t(target.record)].lastMicros = now_;
    }
    SetFlags(kProgPAKRDY, 0);
    if (!lost) Send(128, &regs_[128], kPacketSize, false);
}

void OrvexUnit::Complete() {
    const bool card = CardTargeted();
    if (card && !CardAlive()) {
        Fail(kProgPGMERR);
        return;
    }
    const uint8_t bank = WorkingBank(card);
    // Completion only moves the boot mark: the new bank runs after the next Boot, and only if
    // JudgeBank passes it.
    TargetOf(card).bootMark = bank;
    UpdateRecord& record = RecordOf(card, bank);
    record.completed = true;
    record.completeMicros = record.lastMicros = now_;
    SetFlags(0, kProgPAKRDY);
    RefreshIdentity();
}

void OrvexUnit::Cancel() {
    // Pending work is dropped without programming, and all four flags clear; a report goes out
    // only when work was interrupted.
    const bool wasBusy = work_ != Work::kNone;
    work_ = Work::kNone;
    pending_.data.clear();
    armed_ = false;
    packetAnnounced_ = false;
    SetFlags(0, kFlagMask);
    if (wasBusy) ReportStatus();
}

void OrvexUnit::Fail(uint8_t flag) {
    SetFlags(flag, 0);
    ReportStatus();
}

// ---- state ----

void OrvexUnit::ReplaceCardFirmware(uint8_t revision, uint8_t revision2) {
    // The driver hands the card its image here; the image itself may follow (the studio's report).
    ++writes_.cardImages;
    // The image is rebuilt from the factory template for the card's device with the given
    // revisions.
    ReplaceCardFirmware(FactoryImage(CardImageID(), config_.card.pcb, revision, revision2));
}

void OrvexUnit::ReplaceCardFirmware(const std::vector<uint8_t>& image) {
    // Writes straight into the card's running bank, with no erase or timed work, and marks that
    // bank to boot.
    Bank& bank = card_.banks[card_.running];
    const size_t n = std::min(image.size(), bank.flash.size());
    std::fill(bank.flash.begin(), bank.flash.end(), 0xFF);
    std::copy(image.begin(), image.begin() + long(n), bank.flash.begin());
    bank.programmed.assign(bank.flash.size(), false);
    std::fill(bank.programmed.begin(), bank.programmed.begin() + long(n), true);
    card_.bootMark = card_.running;
}

void OrvexUnit::PowerCycle(uint64_t nowMicros, uint64_t offMicros) {
    Advance(nowMicros);  // work due before the power went is done
    // Work still in progress after that is abandoned, with no report.
    work_ = Work::kNone;
    pending_.data.clear();
    off_ = true;
    onAt_ = now_ + offMicros;
    // With offMicros of zero, the unit boots again within this call.
    Advance(now_);
}

void OrvexUnit::Boot() {
    // Each target boots its marked bank and resets its packet counters and open record, so a later
    // update starts at offset 0.
    for (bool card : {false, true}) {
        Target& target = TargetOf(card);
        target.booted = JudgeBank(card, target.bootMark);
        target.running = target.bootMark;
        target.written = target.readBack = 0;
        target.record = -1;
    }
    selectedBank_ = unit_.running;
    work_ = Work::kNone;
    pending_.data.clear();
    // Flags, arming, held serial writes and any half-framed message are lost at boot, and the
    // card-select bit in register 5 clears.
    flags_ = 0;
    armed_ = packetAnnounced_ = crcWritten_ = false;
    lateWrites_.clear();
    inside_ = false;
    inMsg_.clear();
    regs_[5] &= static_cast<uint8_t>(~kCardFirmwareSelected);
    LoadSerials();
    RefreshIdentity();
}

void OrvexUnit::LoadSerials() {
    std::copy(storedSerials_.begin(), storedSerials_.begin() + 4, regs_.begin() + 12);
    std::copy(storedSerials_.begin() + 4, storedSerials_.end(), regs_.begin() + 28);
}

// Register 10's low six bits hold the unit's revision; the card's revision is the whole of
// register 17.
uint8_t OrvexUnit::RunningRevision(bool card) const { return card ? regs_[17] : regs_[10] & 0x3F; }

void OrvexUnit::RefreshIdentity() {
    regs_[1] = config_.deviceId;
    regs_[6] = config_.variant;
    regs_[7] = static_cast<uint8_t>((regs_[7] & 0x3F) | (config_.modelBits & 0xC0));
    // The unit runs from memory what it booted; the other bank counts when it would boot.
    const uint8_t running = unit_.booted.revision & 0x3F;
    // The idle bank's revision is split between register 10 bits 6 to 7 and register 11 bits 0 to
    // 3. Revision 13 (binary 001101) gives 01 and 0011; a bank that would not boot gives 0.
    const BootVerdict idle = JudgeBank(false, uint8_t(1 - unit_.running));
    const uint8_t alternate = idle.boots ? idle.revision & 0x3F : 0;
    regs_[10] = static_cast<uint8_t>(running | ((alternate & 0x03) << 6));
    regs_[11] = static_cast<uint8_t>(((config_.pcbRevision & 0x0F) << 4) | ((alternate >> 2) & 0x0F));
    // Rewrites register 9 so that its bank bit follows the running bank.
    SetFlags(0, 0);

    // The card registers read zero while the card is not alive.
    const bool card = CardAlive();
    regs_[16] = card ? config_.card.id : 0;
    regs_[17] = card ? card_.booted.revision : 0;
    regs_[18] = card ? config_.card.pcb : 0;
    regs_[20] = card ? card_.booted.minor : 0;
}

void OrvexUnit::SetFlags(uint8_t set, uint8_t clear) {
    flags_ = static_cast<uint8_t>((flags_ | set) & ~clear & kFlagMask);
    // Bit 7 is set when the unit runs its second bank.
    regs_[9] = static_cast<uint8_t>((unit_.running != 0 ? 0x80 : 0) | flags_);
}

bool OrvexUnit::IsTaviFamily() const {
    uint8_t id = regs_[1];
    // Ids 38 and 39 count as 96 only when register 6 holds 96.
    if ((id == 38 || id == 39) && regs_[6] == 96) id = 96;
    return id == 49 || id == 96;
}

}  // namespace sim
