// The emulated converter (sim::OrvexUnit) fed whatever a host could send:
// raw bytes, and real host messages (writes, requests, commands with their
// prefix, packets) cut at any point, with the clock moving and power cycles
// between them. It obeys whatever it hears, to any bank; whatever that was:
//  - until the power goes it runs what it booted (registers 10 and 17 stay);
//  - a power cycle boots only a bank its boot loader takes, and a unit that
//    does not boot sends nothing from then on;
//  - its identity registers stay its own (a card that does not boot is missing);
//  - everything it sends is a sequence of well-formed status responses.
#include <algorithm>

#include "fuzz/support/Fuzz.h"
#include "protocol/RemoteMessages.h"
#include "sim/OrvexUnit.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What the unit runs until the power goes.
void CheckRunning(const sim::OrvexUnit& unit) {
    for (bool card : {false, true}) {
        const sim::BootVerdict& booted = unit.Booted(card);
        if (!booted.boots) continue;
        ORVEX_FUZZ_CHECK(unit.RunningRevision(card) == (card ? booted.revision : booted.revision & 0x3F),
                         "the revision it runs changed before a power cycle");
    }
}

void CheckSent(const Bytes& sent) {
    struct Sink : orvex::IResponseSink {
        int stored = 0;
        void CountResponse() override {}
        void StoreRegisters(uint16_t, uint32_t, const uint8_t*) override { ++stored; }
    };
    size_t start = 0;
    while (start < sent.size()) {
        ORVEX_FUZZ_CHECK(sent[start] == 0xF0, "the unit sent a byte outside a message: " + fuzz::Hex(sent));
        const auto end = std::find(sent.begin() + long(start), sent.end(), uint8_t(0xF7));
        ORVEX_FUZZ_CHECK(end != sent.end(), "the unit sent an unfinished message: " + fuzz::Hex(sent));
        const size_t length = size_t(end - sent.begin()) + 1 - start;
        Sink sink;
        ORVEX_FUZZ_CHECK(orvex::DecodeMessage(sent.data() + start, uint32_t(length), &sink) == 0 && sink.stored == 1,
                         "the unit sent a malformed response: " + fuzz::Hex(sent.data() + start, length));
        start += length;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    static constexpr uint8_t kModels[][2] = {{38, 0}, {39, 0}, {128, 0}, {49, 0}, {38, 96}};
    static constexpr uint8_t kCards[] = {0, 19, 21, 24, 50};
    sim::OrvexUnit::Config config;
    const auto& model = kModels[in.Byte() % 5];
    config.deviceId = model[0];
    config.variant = model[1];
    config.card.id = kCards[in.Byte() % 5];
    config.runningBank = in.Byte() & 1;
    config.flashSize = 4096;  // 32 packets: small enough to be written whole in one input
    config.cardFlashSize = 4096;
    config.eraseMicros = in.Range(0, 100'000);
    config.packetMicros = in.Range(0, 5'000);
    config.serialStoreMicros = in.Range(0, 50'000);
    config.reportIntervalMicros = in.Range(0, 30'000);
    sim::OrvexUnit unit(config);

    uint64_t now = 0;
    Bytes sent;
    Bytes packet(128);
    bool dead = false;
    for (int op = 0; op < 2000 && !in.Empty(); ++op) {
        Bytes message;
        switch (in.Byte() % 10) {
        case 0: message = in.Bytes(in.Range(0, 200)); break;
        case 1: message = orvex::EncodeRegisterWrite(in.U16(), in.Byte(), in.Bool()); break;
        case 2: message = orvex::EncodeStatusRequest(in.U16(), in.U16(), in.Bool()); break;
        case 3: message = orvex::EncodeCommand(in.Range(1, 12)); break;
        case 4: {
            // The prefix and a command it arms: erase, packet follows, store serial.
            static constexpr uint8_t kArmed[] = {orvex::kCmdErase, orvex::kCmdPacketFollows, orvex::kCmdStoreSerial};
            message = orvex::EncodeCommand(orvex::kCmdPrefix);
            const Bytes c = orvex::EncodeCommand(kArmed[in.Byte() % 3]);
            message.insert(message.end(), c.begin(), c.end());
            break;
        }
        case 5: {
            const uint32_t n = in.Range(1, 128);
            const uint8_t fill = in.Byte();
            for (uint32_t i = 0; i < n; ++i) packet[i] = uint8_t(fill + i * 3);
            message = orvex::EncodeFirmwarePacket(packet.data(), n);
            if (in.Bool()) {  // the CRC write a Tavi or an Orvex(n) wants first
                Bytes crc = orvex::EncodeRegisterWrite(52, orvex::PacketCrc8(packet.data(), n), false);
                message.insert(message.begin(), crc.begin(), crc.end());
            }
            break;
        }
        case 6: now += in.Range(0, 2'000'000); break;
        case 7: unit.Transmit(now, sent); break;
        case 8:
            if (in.Byte() % 8 == 0) {
                CheckRunning(unit);
                unit.PowerCycle(now);
                for (bool c : {false, true}) {
                    const sim::BootVerdict& booted = unit.Booted(c);
                    const sim::BootVerdict judged = unit.JudgeBank(c, booted.bank);
                    ORVEX_FUZZ_CHECK(booted.boots == judged.boots && booted.reason == judged.reason,
                                     "a power cycle booted what its loader does not take");
                    ORVEX_FUZZ_CHECK(c ? booted.bank == unit.CardRunningBank() : booted.bank == unit.RunningBank(),
                                     "a power cycle runs a bank it did not boot");
                }
                if (!unit.Alive()) {
                    // What was on the cable before the power went may still come; nothing after it.
                    unit.Transmit(now, sent);
                    dead = true;
                }
            }
            break;
        default: {
            // A message cut in two, the pieces arriving at different times.
            message = orvex::EncodeCommand(in.Range(1, 12));
            const size_t cut = in.Range(0, uint32_t(message.size()));
            unit.Receive(message.data(), cut, now);
            now += in.Range(0, 50'000);
            message.erase(message.begin(), message.begin() + long(cut));
            break;
        }
        }
        if (!message.empty()) unit.Receive(message.data(), message.size(), now);
        if (dead) {
            const size_t before = sent.size();
            unit.Transmit(now, sent);
            ORVEX_FUZZ_CHECK(sent.size() == before, "a unit that did not boot sent something");
        }
        // A card that did not boot is missing to the unit.
        ORVEX_FUZZ_CHECK(unit.Register(1) == config.deviceId && unit.Register(6) == config.variant &&
                             unit.Register(16) == (unit.Booted(true).boots ? config.card.id : 0),
                         "the identity registers changed");
    }
    unit.Transmit(now + 10'000'000, sent);
    CheckRunning(unit);
    CheckSent(sent);
    return 0;
}

void OrvexFuzzSeeds(fuzz::Seeds& seeds) {
    using fuzz::InputWriter;
    // An Orvex 16 running bank 1: erase, four packets each read back, complete, power cycle.
    for (uint8_t model : {0, 4}) {
        InputWriter w;
        w.Byte(model).Byte(model == 4 ? 4 : 0).Byte(0).Range(0, 100'000, 1000).Range(0, 5'000, 100).Range(0, 50'000, 100)
            .Range(0, 30'000, 200);
        w.Byte(3).Range(1, 12, orvex::kCmdSelectBank2);
        w.Byte(4).Byte(0).Byte(6).Range(0, 2'000'000, 5000).Byte(7);
        for (int p = 0; p < 4; ++p) {
            w.Byte(4).Byte(1).Byte(5).Range(1, 128, 128).Byte(uint8_t(p)).Bool(model == 4);
            w.Byte(6).Range(0, 2'000'000, 1000).Byte(3).Range(1, 12, orvex::kCmdVerifyPacket).Byte(7);
        }
        w.Byte(3).Range(1, 12, orvex::kCmdCompleteBank1Active).Byte(2).U16(1).U16(23).Bool(false).Byte(7);
        w.Byte(8).Byte(0).Byte(7);
        seeds.push_back(w.Data());
    }
    // A serial number written and stored, a cancel in the middle of an erase, a request cut in two.
    seeds.push_back(InputWriter().Byte(0).Byte(1).Byte(1).Range(0, 100'000, 50'000).Range(0, 5'000, 0)
                        .Range(0, 50'000, 40'000).Range(0, 30'000, 20'000)
                        .Byte(1).U16(12).Byte(0x0F).Bool(false).Byte(4).Byte(2).Byte(6).Range(0, 2'000'000, 100)
                        .Byte(4).Byte(0).Byte(3).Range(1, 12, orvex::kCmdCancel).Byte(9).Range(1, 12, 5).Range(0, 8, 3)
                        .Range(0, 50'000, 10).Byte(7).Data());
}
