#pragma once
// Emulated converter: stands in for an Orvex unit (and the card in its XSlot)
// at the far end of a MIDI pair or a UDP peer, speaking the remote-control
// messages of protocol/RemoteMessages.h.
//
// How this unit keeps its registers and carries out commands:
//
// Bytes. Messages are cut from F0 to F7 in whatever pieces they arrive; bytes
//   outside a message are dropped, real-time bytes (F8-FF) are skipped, any
//   other status byte abandons the message, and so does a message that runs
//   past 256 bytes (no host message is longer than a 152-byte packet).
// Registers. 2048 bytes. Registers 1, 6, 9, 10, 11, 16, 17, 18 and 20 are the
//   unit's own (identity, programming status, revisions): they report its
//   state, and host writes to them change nothing (bit 7 of register 9 shows
//   the bank the unit runs, whatever a host writes there). Every other
//   register takes what is written.
//   Writes or requests that reach past register 2047, and requests for more
//   than 4095 registers, are ignored (no answer).
// Answers. A status request gets one status response for exactly the
//   requested range, in the request's form, except that a range the short
//   form cannot carry unambiguously (first register 224-255 or 480-511, whose
//   short type byte reads as the long-form marker) is answered in the long
//   form. Writes and commands are never acknowledged.
// Flash. Each bank, and each of the card's two banks, is a byte array of
//   Config::flashSize / cardFlashSize bytes; erased is FF. Programming only
//   clears bits: a packet written over bytes that were not erased leaves their
//   AND. For each bank the unit keeps which bytes were programmed since its
//   last erase, for its boot loader. At first each of the unit's banks holds a
//   factory image (sim/FirmwareImage.h) of its Config::bankRevision; a fitted
//   card's first bank holds the card's, its second is erased. A bank's
//   revision is its image's byte at 0x110; the card's second revision byte
//   (register 20) is the one after it.
// Target. Register 5 bit 4 chooses the card for each programming command as it
//   arrives (SetCardAddressed lets a network peer address the card directly);
//   a card that is not fitted, or did not boot, answers such a command with
//   PGMERR. The unit's bank is chosen by commands 6 (bank 1) and 7 (bank 2);
//   after power on the selected bank is the running one. The card manages its
//   own banks: it erases, programs, reads back and completes the bank it does
//   not run from, so the unit's bank commands do not concern it (a host sends
//   them all the same, except to a VA-VOVUZ card, which leaves it no bank to
//   choose).
// Commands. Command 12 arms the next command message; commands 3, 4 and 10
//   run only when armed and are ignored otherwise. Messages with a bad check
//   byte are ignored. While the unit is busy, every command but 11 is ignored.
//   1   announces a full re-read; the registers are always current: no effect.
//   3   erases the target's bank (the unit's selected one, even the one it runs
//       from: it goes on running from memory and answering), Config::eraseMicros;
//       the bank reads erased from the start. Packets and read-backs start again
//       at offset 0.
//   4   announces one type-15 packet. The packet is programmed at the target's
//       next 128-byte offset in the target's bank as selected when it arrives
//       (Config::packetMicros). For a Tavi or an Orvex(n) the CRC-8 written to
//       register 52 after command 4 must match, else PGMERR. A packet that does
//       not fit in the flash gives PGMERR, one that was not announced TXERR;
//       neither is programmed.
//   5   reads back the next packet of the target's bank (offsets from 0, reset
//       by the erase and the power, advanced by each command 5): its 128 bytes
//       go to registers 128-255 and are reported at once; register 9 gets
//       PAKRDY; past the end of flash PGMERR. This serves both a host that
//       verifies after each write and one that writes everything first.
//   6/7 select bank 1/2.
//   8/9 mark the target's bank (the unit's selected one) as the one to boot,
//       whatever it holds: the boot loader judges it at power-on. The two
//       commands differ only in what the host believed was running.
//   10  stores registers 12-15 and 28-31 as they stand (Config::serialStoreMicros);
//       until then a power cycle brings back the stored serial numbers.
//   11  cancels: any work stops (a packet being programmed is not written),
//       flags PIP, PGMERR, TXERR and PAKRDY are cleared.
// Busy. While erasing, programming a packet or storing serial numbers, the
//   unit sends short status responses for register 9 by itself every
//   Config::reportIntervalMicros with PIP set, and one when the work ends with
//   PIP clear (PGMERR set when it failed). An error is reported the same way
//   at once, so the host does not wait for a time-out to learn it.
// Power cycle. Work in progress is lost, and so are bytes that arrive while
//   the power is off. When it comes back, each of the unit and the card boots
//   its boot bank: the one last marked by command 8 or 9 (the mark stays when
//   the bank is erased again), else the one it ran. The boot loader takes it
//   only when it holds a whole image for the device (JudgeBank in
//   sim/FirmwareImage.h; an Orvex(n) takes its base model's images); else the
//   target does not boot, and says why (Booted). There is no falling back to
//   the other bank. A unit that does not boot is dead: it takes in nothing and
//   sends nothing, and every later power cycle finds the same bank. A card
//   that does not boot is missing to the unit (registers 16, 17, 18 and 20
//   read 0), and a unit reached through it (SetLinkThroughCard) is out of
//   reach. Registers 10 and 11 show the revision booted and that of the other
//   bank when it would boot; registers 17 and 20 the card's. Identity
//   registers, the stored serial numbers and register 5 bit 4 (cleared) are
//   reloaded; other registers keep their values (settings live in
//   non-volatile memory), and so does what was sent before the power went (it
//   is on the cable).
// Time. The unit reads no clock: it acts at the times handed to Receive and
//   Transmit (microseconds; a time earlier than one already seen counts as
//   that one).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "sim/ByteDevice.h"
#include "sim/FirmwareImage.h"

namespace orvex {
struct HostMessage;
}

namespace sim {

class OrvexUnit final : public IByteDevice {
public:
    static constexpr uint32_t kRegisterCount = 2048;
    static constexpr uint32_t kPacketSize = 128;

    struct CardConfig {
        uint8_t id = 0;          // 0: no card fitted
        uint8_t revision = 0;    // register 17
        uint8_t revision2 = 0;   // register 20
        uint8_t pcb = 0;         // register 18
        uint32_t serial = 0;     // registers 28-31, same layout as the unit's
    };

    struct Config {
        uint8_t deviceId = 38;                    // register 1
        uint8_t variant = 0;                      // register 6 (96 makes an Orvex 8/16 an Orvex(n))
        uint8_t modelBits = 0xC0;                 // register 7 bits 7-6: bit 6 clear "/1824", bit 7 clear "/VT"
        uint8_t pcbRevision = 2;                  // register 11 bits 7-4
        std::array<uint8_t, 2> bankRevision{28, 28};  // revision of the firmware in bank 1, bank 2
        uint8_t runningBank = 0;                  // 0 bank 1, 1 bank 2
        // Serial word: device ID (not stored) bits 31-24, year bits 23-20 and
        // 19-18, week bits 17-12, number bits 11-0. Week 0 reads as blank.
        uint32_t serial = 0;
        CardConfig card;
        uint32_t flashSize = 512 * 1024;
        uint32_t cardFlashSize = 512 * 1024;
        uint64_t eraseMicros = 1'500'000;
        uint64_t packetMicros = 2'000;
        uint64_t serialStoreMicros = 40'000;
        uint64_t reportIntervalMicros = 20'000;
    };

    explicit OrvexUnit(const Config& config);

    void Receive(const uint8_t* bytes, size_t size, uint64_t nowMicros) override;
    void Transmit(uint64_t nowMicros, std::vector<uint8_t>& out) override;
    void TransmitTimed(uint64_t nowMicros, std::vector<Sent>& out) override;

    // Switches the power off at nowMicros and on again offMicros later; while
    // it is off the unit takes in nothing and sends nothing.
    void PowerCycle(uint64_t nowMicros, uint64_t offMicros = 0);
    bool PoweredOff() const { return off_; }
    // A network peer addresses the card itself (the card's own transport target).
    void SetCardAddressed(bool on) { cardAddressed_ = on; }
    // The host reaches this unit through the card in its slot (a VA-VOVUZ on
    // the network): while the card does not boot, nothing gets through.
    void SetLinkThroughCard(bool on) { linkThroughCard_ = on; }
    // The card's firmware was replaced by a path of its own (a DO-ZAZ card's
    // USB download): its running bank now holds its factory image of these
    // revisions, or this image; registers 17 and 20 show it from the next
    // power cycle on, if it boots.
    void ReplaceCardFirmware(uint8_t revision, uint8_t revision2);
    void ReplaceCardFirmware(const std::vector<uint8_t>& image);

    // Inspection for tests.
    uint8_t Register(uint16_t reg) const { return reg < kRegisterCount ? regs_[reg] : 0; }
    uint8_t RunningBank() const { return unit_.running; }
    uint8_t CardRunningBank() const { return card_.running; }
    // Bytes of a bank, for checking that it was (not) touched.
    const std::vector<uint8_t>& Flash(bool card, uint8_t bank) const;
    // What the target's boot loader makes of a bank now; of the bank the next
    // power cycle boots; and what the last power cycle (or the start) booted.
    BootVerdict JudgeBank(bool card, uint8_t bank) const;
    BootVerdict JudgeBoot(bool card) const { return JudgeBank(card, (card ? card_ : unit_).bootMark); }
    const BootVerdict& Booted(bool card) const { return (card ? card_ : unit_).booted; }
    // The unit booted: it answers.
    bool Alive() const { return unit_.booted.boots; }
    bool Busy() const { return work_ != Work::kNone; }
    bool Erasing() const { return work_ == Work::kErase; }
    uint32_t StatusRequestsSeen() const { return statusRequests_; }
    // The firmware revision a target runs now (the card's: register 17).
    uint8_t RunningRevision(bool card) const;

    // One update of the unit or the card as the unit saw it, for reports: it
    // begins with an erase (or with a packet or completion after a power cycle)
    // and runs to the next erase of the same target or the power cycle.
    struct UpdateRecord {
        bool started = false, card = false, completed = false;
        bool erased = false;  // it began with an erase
        uint8_t bank = 0;     // the bank it began on
        uint64_t startMicros = 0, completeMicros = 0, lastMicros = 0;
        uint32_t written = 0, readBack = 0;
    };
    // The latest update of either target (started is false when there was none).
    const UpdateRecord& LastUpdate() const;
    const std::vector<UpdateRecord>& Updates() const { return records_; }

    // Fault injection. Packet numbers count from 0 at the erase.
    void FailPacket(std::optional<uint32_t> packet) { failPacket_ = packet; }         // PGMERR at its end
    void CorruptReadBack(std::optional<uint32_t> packet) { corruptPacket_ = packet; }  // one byte flipped
    // Drops the answer to status request number n (counting from 0, see StatusRequestsSeen).
    void DropResponse(std::optional<uint32_t> request) { dropRequest_ = request; }
    // Loses the answer to the read-back of packet n on the cable: the unit reads
    // the packet back (its offset moves on) but the host never hears it.
    void DropReadBackAnswer(std::optional<uint32_t> packet) { dropReadBack_ = packet; }
    // A silent unit keeps working but sends nothing at all.
    void SetSilent(bool silent) { silent_ = silent; }
    // Falls silent from status request number n on (it is not answered).
    void SilentFromRequest(std::optional<uint32_t> request) { silentFromRequest_ = request; }
    // Falls silent once packet n is programmed (the report that ends it is not sent).
    void SilentAfterPacket(std::optional<uint32_t> packet) { silentAfterPacket_ = packet; }
    // TXERR instead of taking packet n: its bytes came in damaged.
    void FailPacketTransfer(std::optional<uint32_t> packet) { txErrorPacket_ = packet; }
    // Host writes of the serial-number registers (12-15, 28-31) take effect this
    // long after they arrive, so they read back late; kNever: never (a unit that
    // refuses them); 0: at once. A power cycle loses writes not yet taken.
    static constexpr uint64_t kNever = UINT64_MAX;
    void DelaySerialWrites(uint64_t micros) { serialWriteDelay_ = micros; }
    // The serial-number store (command 10) ends with PGMERR and stores nothing.
    void FailSerialStore(bool fail) { failSerialStore_ = fail; }
    // How many times one of the faults above has struck.
    uint32_t FaultsStruck() const { return faultsStruck_; }

    // Writes a host sent this unit, counted as they arrive (taken or not: busy,
    // unarmed or not): a unit no host meant to update must see none.
    struct HostWrites {
        uint32_t erases = 0;        // command 3
        uint32_t packets = 0;       // type-15 packet messages
        uint32_t serialWrites = 0;  // writes of registers 12-15 and 28-31, and command 10
        uint32_t completions = 0;   // commands 8 and 9
        uint32_t cardImages = 0;    // images its card took by a path of its own (USB)
        uint32_t Total() const { return erases + packets + serialWrites + completions + cardImages; }
    };
    const HostWrites& Writes() const { return writes_; }

private:
    enum class Work { kNone, kErase, kPacket, kSerialStore };

    struct Bank {
        std::vector<uint8_t> flash;
        std::vector<bool> programmed;  // since the last erase
    };
    struct Target {
        std::array<Bank, 2> banks;
        uint8_t running = 0;   // the bank booted (or tried) at the last power cycle
        uint8_t bootMark = 0;  // the bank the next power cycle boots
        BootVerdict booted;
        uint32_t written = 0;   // packets programmed: the next packet's offset / 128
        uint32_t readBack = 0;  // the next packet command 5 reports
        int record = -1;        // its update in records_, -1: none since the power came
    };

    void Advance(uint64_t nowMicros);
    void FinishWork();
    void StartWork(Work work, uint64_t duration);
    void Frame(uint8_t byte);
    void Handle(const orvex::HostMessage& msg);
    void HandleCommand(uint8_t command);
    void HandleStatusRequest(uint16_t first, uint32_t count, bool longForm);
    void HandleWrite(uint16_t reg, uint8_t value);
    void HandlePacket(const std::vector<uint8_t>& data);
    bool CardTargeted() const;
    bool CardAlive() const { return config_.card.id != 0 && card_.booted.boots; }
    bool Reachable() const { return !off_ && Alive() && !(linkThroughCard_ && !CardAlive()); }
    // The bank a programming command for this target acts on.
    uint8_t WorkingBank(bool card) const { return card ? uint8_t(1 - card_.running) : selectedBank_; }
    uint8_t CardImageID() const;
    UpdateRecord& RecordOf(bool card, uint8_t bank);
    void Strike() { ++faultsStruck_; }
    void Erase();
    void ReadBack();
    void Complete();
    void Cancel();
    void Fail(uint8_t flag);
    void ReportStatus();
    void Send(uint16_t first, const uint8_t* values, uint32_t count, bool longForm);
    void Boot();
    void RefreshIdentity();
    void LoadSerials();
    void SetFlags(uint8_t set, uint8_t clear);
    bool IsTaviFamily() const;
    Target& TargetOf(bool card) { return card ? card_ : unit_; }

    Config config_;
    std::array<uint8_t, kRegisterCount> regs_{};
    std::array<uint8_t, 8> storedSerials_{};  // 12-15 then 28-31
    Target unit_;
    Target card_;
    uint8_t selectedBank_ = 0;
    uint8_t flags_ = 0;  // register 9 bits 0-3

    bool armed_ = false;           // command 12 seen
    bool packetAnnounced_ = false;  // command 4 seen
    bool crcWritten_ = false;       // register 52 written since command 4
    bool cardAddressed_ = false;
    bool linkThroughCard_ = false;

    Work work_ = Work::kNone;
    struct Pending {
        bool card = false;
        uint8_t bank = 0;
        std::vector<uint8_t> data;
    } pending_;  // the packet being programmed, written when its time is over
    uint64_t workEnd_ = 0;
    uint64_t nextReport_ = 0;
    uint64_t now_ = 0;
    bool off_ = false;
    uint64_t onAt_ = 0;  // when the power comes back

    std::vector<uint8_t> inMsg_;
    bool inside_ = false;
    std::vector<uint8_t> outbox_;
    std::vector<std::pair<uint64_t, size_t>> outboxTimes_;  // each message's send time and end in outbox_

    uint32_t statusRequests_ = 0;
    std::vector<UpdateRecord> records_;
    std::optional<uint32_t> failPacket_;
    std::optional<uint32_t> corruptPacket_;
    std::optional<uint32_t> dropRequest_;
    std::optional<uint32_t> dropReadBack_;
    bool silent_ = false;
    std::optional<uint32_t> silentFromRequest_;
    std::optional<uint32_t> silentAfterPacket_;
    std::optional<uint32_t> txErrorPacket_;
    uint64_t serialWriteDelay_ = 0;
    struct LateWrite {
        uint64_t due;
        uint16_t reg;
        uint8_t value;
    };
    std::vector<LateWrite> lateWrites_;
    bool failSerialStore_ = false;
    uint32_t faultsStruck_ = 0;
    HostWrites writes_;
};

}  // namespace sim
