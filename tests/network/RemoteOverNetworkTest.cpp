// The remote unit control over the network path end to end: COrvexRemote
// finds nothing over MIDI, falls back to CVelunIF, discovers the emulated
// card through the DNS-SD stand-in and talks to the converter behind it (and
// to the card itself) in real UDP datagrams on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>

#include "common/Log.h"
#include "protocol/RemoteMessages.h"
#include "protocol/SerialNumber.h"
#include "protocol/UnitCodes.h"
#include "sim/FirmwareImage.h"
#include "sim/network/NetworkStudio.h"
#include "sim/network/StraySender.h"
#include "tests/network/NetworkRig.h"
#include "tests/support/TempDir.h"
#include "unitcontrol/OrvexRemote.h"
#include "velun/net.h"

namespace {

using orvex::COrvexRemote;
using sim::VelunCard;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kImageSize = 212392;

// An image whose header names the device it is for ("OVF031B.BIN": an Orvex 16).
Bytes MakeImage(const char* name, uint8_t revision, uint8_t second, uint32_t seed) {
    Bytes image(kImageSize);
    std::mt19937 rng(seed);
    for (auto& b : image) b = static_cast<uint8_t>(rng());
    sim::StampImage(image, name, revision, second);
    return image;
}

// A status that could not be read counts for nothing, as in the window's wait.
uint8_t WaitStatus(COrvexRemote& remote, uint32_t timeoutMs, bool verify) {
    const uint32_t start = plat::GetTickCount();
    for (;;) {
        uint8_t s = 0;
        if (remote.GetProgrammingStatus(&s) == 0 &&
            (verify ? (s & (orvex::kProgPGMERR | orvex::kProgTXERR | orvex::kProgPAKRDY)) != 0
                    : ((s & 0x3F) == 0 || (s & (orvex::kProgPGMERR | orvex::kProgTXERR)) != 0)))
            return s;
        if (plat::GetTickCount() - start > timeoutMs) return orvex::kProgTIMEOUT;
        plat::Sleep(1);
    }
}

// Points of the sequence a test can act at, just before the step.
enum class Step { Bank, Erase, Write, Verify, Complete };
using StepHook = std::function<void(Step, uint32_t packet)>;

// The programming sequence as the updater drives it, through COrvexRemote's
// operations: target, bank (not for a VA-VOVUZ card), erase, packets, read-back,
// and for a VA-VOVUZ card bit 7 of register 9 set before completion.
bool Program(COrvexRemote& remote, const Bytes& image, bool card, std::string* why, const StepHook& hook = {}) {
    auto fail = [&](std::string reason) {
        *why = std::move(reason);
        remote.CancelProgramming();
        return false;
    };
    uint8_t cardId = 0;
    remote.GetXSlotDeviceID(&cardId);
    const bool vovuz = card && cardId == orvex::kXSlotVaVovuz;
    remote.PrepareForProgramming();
    if (remote.SelectXSlotFirmware(card ? 1 : 0) != 0) return fail("target");
    if (!vovuz && remote.SelectAlternateBank() != 0) return fail("bank");
    if (hook) hook(Step::Bank, 0);
    if (remote.WaitForResponse(4) != 0) return fail("first answers");
    if (hook) hook(Step::Erase, 0);
    if (remote.EraseAlternateBank() != 0) return fail("erase not sent");
    uint8_t s = WaitStatus(remote, 12000, false);
    if (s & 0x3F) return fail("erase " + std::to_string(s));
    Bytes padded(image);
    padded.resize((image.size() + 127) / 128 * 128, 0);
    const uint32_t packets = static_cast<uint32_t>(padded.size() / 128);
    for (uint32_t p = 0; p < packets; ++p) {
        if (hook) hook(Step::Write, p);
        if (remote.WriteFirmwarePacket(&padded[p * 128], 128) != 0) return fail("send " + std::to_string(p));
        s = WaitStatus(remote, 1000, false);
        if (s & 0x3F) return fail("packet " + std::to_string(p) + " status " + std::to_string(s));
    }
    for (uint32_t p = 0; p < packets; ++p) {
        if (hook) hook(Step::Verify, p);
        if (remote.RequestVerifyPacket() != 0) return fail("verify request " + std::to_string(p));
        s = WaitStatus(remote, 1000, true);
        if ((s & 0x3F) != orvex::kProgPAKRDY) return fail("verify " + std::to_string(p) + " status " + std::to_string(s));
        uint8_t back[128];
        if (remote.ReadVerifyPacket(back, 128) != 0) return fail("verify read " + std::to_string(p));
        if (std::memcmp(back, &padded[p * 128], 128) != 0) return fail("verify mismatch " + std::to_string(p));
    }
    if (vovuz) {
        uint8_t r9 = 0;
        remote.GetRegister(9, &r9);
        remote.SetRegister(9, static_cast<uint8_t>(r9 | orvex::kProgRunningBank));
    }
    if (hook) hook(Step::Complete, 0);
    if (remote.SetProgrammingComplete() != 0) return fail("complete");
    if (card) remote.SelectXSlotFirmware(0);
    return true;
}

class RemoteOverNetworkTest : public NetworkRig {
public:
    TempDir dir;
    ChangeDir cd{dir.path};

    void TearDown() override {
        NetworkRig::TearDown();
        orvex::LogClose();
    }
    // The program's own transports: MIDI (which finds no device here), then the network.
    std::unique_ptr<COrvexRemote> OpenRemote(uint16_t connection = 0) {
        auto remote = std::make_unique<COrvexRemote>();
        EXPECT_EQ(remote->Open(), 0u);
        EXPECT_EQ(remote->SelectConnection(connection), 0u);
        return remote;
    }
    void PowerCycle(sim::OrvexUnit& unit) {
        PumpCards();
        unit.PowerCycle(plat::ClockMicros());
    }
    // The host messages that reached the card on one of its ports, in order.
    std::vector<orvex::HostMessage> MessagesOn(size_t card, uint16_t port) const {
        std::vector<orvex::HostMessage> out;
        for (const auto& d : cards[card]->Received())
            if (d.port == port) out.push_back(orvex::ParseHostMessage(d.bytes.data(), static_cast<uint32_t>(d.bytes.size())));
        return out;
    }
};

TEST_F(RemoteOverNetworkTest, MidiFindingNothingTheNetworkIsOpenedAndTheUnitBehindTheCardIdentified) {
    sim::OrvexUnit::Config config = DefaultConfig();
    config.bankRevision = {31, 28};
    ASSERT_TRUE(orvex::BuildSerialNumber(38, 17, 50, 810, &config.serial));
    ASSERT_TRUE(orvex::BuildSerialNumber(21, 18, 3, 77, &config.card.serial));
    AddCard(1, config);
    COrvexRemote remote;
    ASSERT_EQ(remote.Open(), 0u);
    uint16_t type = 0, count = 0;
    remote.GetConnectionType(&type);
    EXPECT_EQ(type, orvex::kConnectionNetwork);
    remote.GetNumConnections(&count);
    EXPECT_EQ(count, 1);

    char text[256];
    uint8_t id = 0;
    ASSERT_EQ(remote.GetConnectionDescription(0, text, sizeof text, &id), 0u);
    EXPECT_STREQ(text, "Orvex 16 connected via Velun (127.0.0.1)");
    EXPECT_EQ(id, 38);
    uint8_t fw = 0, alt = 0, card = 0, cardFw = 0;
    uint32_t serial = 0, cardSerial = 0;
    remote.GetFirmwareRevision(&fw);
    remote.GetAlternateFirmwareRevision(&alt);
    remote.GetXSlotDeviceID(&card);
    remote.GetXSlotFirmwareRevision(&cardFw, nullptr);
    remote.GetSerialNumber(&serial);
    EXPECT_EQ(fw, 31);
    EXPECT_EQ(alt, 28);
    EXPECT_EQ(card, orvex::kXSlotVaVovuz);
    EXPECT_EQ(cardFw, 14);
    EXPECT_EQ(serial, config.serial);
    EXPECT_EQ(remote.RequestRegisterStatusVerified(28, 31), 0u);
    EXPECT_EQ(remote.GetXSlotSerialNumber(&cardSerial), 0u);
    EXPECT_EQ(cardSerial, config.card.serial);
    EXPECT_TRUE(MessagesOn(0, 5647).empty()) << "the identity is read from the converter, not the card";

    // Polling keeps the unit; nothing was lost.
    for (int i = 0; i < 30; ++i) {
        remote.Poll();
        plat::Sleep(20);
    }
    uint8_t disconnected = 1;
    remote.IsDisconnected(&disconnected);
    EXPECT_EQ(disconnected, 0);
}

TEST_F(RemoteOverNetworkTest, TwoCardsAreTwoUnitsEachOnItsOwnAddress) {
    SKIP_WITHOUT_DISTINCT_SOURCES();
    AddCard(2);
    sim::OrvexUnit::Config eight = DefaultConfig();
    eight.deviceId = 39;
    AddCard(3, eight);
    COrvexRemote remote;
    ASSERT_EQ(remote.Open(), 0u);
    char text[256];
    uint8_t id = 0;
    ASSERT_EQ(remote.GetConnectionDescription(0, text, sizeof text, &id), 0u);
    EXPECT_STREQ(text, "Orvex 16 connected via Velun (127.0.0.2)");
    ASSERT_EQ(remote.GetConnectionDescription(1, text, sizeof text, &id), 0u);
    EXPECT_STREQ(text, "Orvex 8 connected via Velun (127.0.0.3)");
    EXPECT_EQ(id, 39);
}

TEST_F(RemoteOverNetworkTest, AFullImageIsProgrammedIntoTheConverterVerifiedAndBootsAfterAPowerCycle) {
    sim::OrvexUnit::Config config = DefaultConfig();
    config.bankRevision = {28, 27};
    sim::OrvexUnit& unit = AddCard(1, config);
    const Bytes image = MakeImage("OVF031B.BIN", 31, 0, 5);
    const Bytes cardBefore = unit.Flash(true, 1);
    auto remote = OpenRemote();
    std::string why;
    ASSERT_TRUE(Program(*remote, image, false, &why)) << why;
    EXPECT_TRUE(std::equal(image.begin(), image.end(), unit.Flash(false, 1).begin())) << "bank 2, the idle one";
    EXPECT_EQ(unit.Flash(false, 0)[sim::kImageRevisionAt], 28) << "the running bank is untouched";
    EXPECT_TRUE(unit.Flash(true, 1) == cardBefore) << "the card is untouched";
    EXPECT_TRUE(MessagesOn(0, 5647).empty());

    remote.reset();
    PowerCycle(unit);
    remote = OpenRemote();
    uint8_t revision = 0;
    remote->GetFirmwareRevision(&revision);
    EXPECT_EQ(revision, 31);
    EXPECT_EQ(unit.RunningBank(), 1);
}

TEST_F(RemoteOverNetworkTest, TheSlotTargetProgramsTheCardItselfWithoutABankAndWithBit7BeforeCompletion) {
    sim::OrvexUnit& unit = AddCard(1);
    const Bytes image = MakeImage("XCDNT1504NC.BIN", 15, 4, 9);
    const Bytes unitBanks[2] = {unit.Flash(false, 0), unit.Flash(false, 1)};
    auto remote = OpenRemote();
    cards[0]->ClearReceived();
    std::string why;
    ASSERT_TRUE(Program(*remote, image, true, &why)) << why;
    PumpCards();  // the last datagrams reach the card
    EXPECT_TRUE(std::equal(image.begin(), image.end(), unit.Flash(true, 1).begin())) << "the card's idle bank";
    EXPECT_TRUE(unit.Flash(false, 0) == unitBanks[0] && unit.Flash(false, 1) == unitBanks[1])
        << "the converter's banks are untouched";

    // Everything of the update went to the card's own port; no bank was selected;
    // register 9 was written with bit 7 before command 8 completed it.
    const auto onCard = MessagesOn(0, 5647);
    ASSERT_FALSE(onCard.empty());
    bool bit7 = false, completed = false;
    size_t packets = 0;
    for (const auto& m : onCard) {
        if (m.kind == orvex::HostMessage::kCommand && (m.command == orvex::kCmdSelectBank1 || m.command == orvex::kCmdSelectBank2))
            ADD_FAILURE() << "bank selected";
        if (m.kind == orvex::HostMessage::kWrite && m.reg == 9 && (m.value & 0x80)) bit7 = true;
        if (m.kind == orvex::HostMessage::kCommand && m.command == orvex::kCmdCompleteBank2Active) {
            EXPECT_TRUE(bit7) << "bit 7 set before completion";
            completed = true;
        }
        if (m.kind == orvex::HostMessage::kPacket) ++packets;
    }
    EXPECT_TRUE(completed);
    EXPECT_EQ(packets, (image.size() + 127) / 128);
    for (const auto& m : MessagesOn(0, 5645))
        EXPECT_FALSE(m.kind == orvex::HostMessage::kPacket || m.kind == orvex::HostMessage::kCommand)
            << "nothing of the update reached the converter";

    remote.reset();
    PowerCycle(unit);
    remote = OpenRemote();
    uint8_t revision = 0, second = 0;
    remote->GetXSlotFirmwareRevision(&revision, &second);
    EXPECT_EQ(revision, 15) << "the card boots the new image";
}

TEST_F(RemoteOverNetworkTest, TheCardSerialNumberIsWrittenToTheCardAndStored) {
    sim::OrvexUnit& unit = AddCard(1);
    auto remote = OpenRemote();
    uint32_t serial = 0, read = 0;
    ASSERT_TRUE(orvex::BuildSerialNumber(21, 26, 49, 124, &serial));
    cards[0]->ClearReceived();
    remote->PrepareForProgramming();
    ASSERT_EQ(remote->WriteXSlotSerialNumber(serial), 0u);
    EXPECT_EQ(WaitStatus(*remote, 2000, false) & 0x3F, 0);
    size_t writes = 0;
    for (const auto& m : MessagesOn(0, 5647))
        if (m.kind == orvex::HostMessage::kWrite && m.reg >= 28 && m.reg <= 31) ++writes;
    EXPECT_EQ(writes, 4u) << "registers 28 to 31 written to the card itself";
    for (const auto& m : MessagesOn(0, 5645))
        EXPECT_FALSE(m.kind == orvex::HostMessage::kWrite) << "nothing written to the converter";

    remote.reset();
    PowerCycle(unit);
    remote = OpenRemote();
    EXPECT_EQ(remote->RequestRegisterStatusVerified(28, 31), 0u);
    EXPECT_EQ(remote->GetXSlotSerialNumber(&read), 0u);
    EXPECT_EQ(read, serial);
}

TEST_F(RemoteOverNetworkTest, AnEmptyDatagramClosesTheTransportAndTheNextPollFindsTheUnitAgain) {
    AddCard(1);
    auto remote = OpenRemote();
    ASSERT_TRUE(cards[0]->SendToComputer({}));
    remote->Poll();
    uint8_t disconnected = 0, id = 0;
    remote->IsDisconnected(&disconnected);
    EXPECT_EQ(disconnected, 1);
    remote->GetDeviceID(&id);
    EXPECT_EQ(id, 0) << "the image is cleared with the unit lost";
    for (int i = 0; i < 5 && disconnected; ++i) {
        remote->Poll();
        remote->IsDisconnected(&disconnected);
    }
    EXPECT_EQ(disconnected, 0) << "a new discovery and the same connection selected again";
    remote->GetDeviceID(&id);
    EXPECT_EQ(id, 38);
}

// A real site: answers split over two datagrams, two in one, late; another
// host sending empty, oversized and forged datagrams to port 5646 all the
// while. The update goes through unchanged, and the strays never reach the link.
TEST_F(RemoteOverNetworkTest, AnUpdateGoesThroughSplitJoinedAndLateAnswersAndStraysFromAnotherHost) {
    struct Case {
        const char* what;
        bool split, join;
        uint64_t delayMicros;
        uint32_t strays;
    } cases[] = {
        {"split", true, false, 0, 0},
        {"joined", false, true, 0, 0},
        {"late", false, false, 3000, 0},
        {"strays", false, false, 0, sim::StraySender::kAllKinds},
        {"all of it", true, true, 2000, sim::StraySender::kAllKinds},
    };
    Bytes shortImage = MakeImage("OVF031B.BIN", 31, 0, 7);
    shortImage.resize(64 * 128);
    sim::StampImage(shortImage, "OVF031B.BIN", 31, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.strays && !DistinctLoopbackSources()) continue;  // another host needs an address of its own
        TearDown();
        SetUp();
        sim::OrvexUnit::Config config = DefaultConfig();
        config.bankRevision = {28, 27};
        sim::OrvexUnit& unit = AddCard(1, config);
        sim::StraySender stray;
        std::string why;
        ASSERT_TRUE(stray.Start(&why)) << why;
        plat::SetIdleHook([&] {
            sim::dnssd::Pump();
            PumpCards();
            stray.Pump();
        });
        auto remote = OpenRemote();
        VelunCard& card = *cards[0];
        if (c.split) card.SplitMessages(0, 0xFFFFFFFFu);
        if (c.join) card.JoinMessages(0, 0xFFFFFFFFu);
        card.SetAnswerDelay(c.delayMicros);
        stray.SendEvery(c.strays, 1500);
        if (c.join) {
            // Two requests at once: both answers come in one datagram, and both land.
            const uint64_t before = card.Datagrams(VelunCard::Way::kToComputer);
            remote->RegisterImageForTest()[12] = remote->RegisterImageForTest()[28] = 0;
            ASSERT_EQ(remote->RequestRegisterStatus(1, 24), 0u);
            ASSERT_EQ(remote->RequestRegisterStatus(28, 31), 0u);
            PumpCards();  // the card takes both at once
            EXPECT_EQ(card.Datagrams(VelunCard::Way::kToComputer) - before, 1u);
            ASSERT_EQ(remote->WaitForResponse(2), 0u);
            EXPECT_EQ(remote->RegisterImage()[12], unit.Register(12));
            EXPECT_EQ(remote->RegisterImage()[28], unit.Register(28));
        }
        const uint64_t messages0 = card.MessagesToComputer(), datagrams0 = card.Datagrams(VelunCard::Way::kToComputer);
        std::string failure;
        EXPECT_TRUE(Program(*remote, shortImage, false, &failure)) << failure;
        EXPECT_TRUE(std::equal(shortImage.begin(), shortImage.end(), unit.Flash(false, 1).begin()));
        const uint64_t messages = card.MessagesToComputer() - messages0;
        const uint64_t datagrams = card.Datagrams(VelunCard::Way::kToComputer) - datagrams0;
        if (c.split && !c.join) EXPECT_EQ(datagrams, 2 * messages) << "each answer in two datagrams";
        if (c.strays) EXPECT_GT(stray.Sent(), 100u);
        uint8_t disconnected = 1;
        remote->IsDisconnected(&disconnected);
        EXPECT_EQ(disconnected, 0) << "no stray closed the transport";
        remote.reset();
        PowerCycle(unit);
        EXPECT_EQ(unit.RunningBank(), 1) << "the unit boots the new image";
    }
}

// After a loss the link opens the transport again, and a new discovery may
// list the cards in another order, or without the selected one: the link
// selects the same card again (by its address) or none, and never sends a
// byte to the other card.
TEST_F(RemoteOverNetworkTest, AfterALossTheSameCardIsSelectedAgainWhateverTheNewOrderOrNone) {
    SKIP_WITHOUT_DISTINCT_SOURCES();
    sim::OrvexUnit& alpha = AddCard(2);
    sim::OrvexUnit::Config eight = DefaultConfig();
    eight.deviceId = 39;
    sim::OrvexUnit& beta = AddCard(3, eight);
    auto advertise = [](std::initializer_list<unsigned> order) {
        sim::dnssd::Reset();
        for (unsigned last : order)
            sim::dnssd::Advertise(sim::dnssd::MakeService("VA-VOVUZ-" + std::to_string(last),
                                                          "vovuz-" + std::to_string(last), Loopback(last), 5645));
    };
    COrvexRemote remote;
    ASSERT_EQ(remote.Open(), 0u);
    char text[256];
    uint8_t id = 0;
    ASSERT_EQ(remote.GetConnectionDescription(0, text, sizeof text, &id), 0u);
    ASSERT_EQ(remote.GetConnectionDescription(1, text, sizeof text, &id), 0u);
    ASSERT_STREQ(text, "Orvex 8 connected via Velun (127.0.0.3)");
    auto pollUntil = [&](uint8_t wanted) {
        uint8_t disconnected = !wanted;
        for (int i = 0; i < 400 && disconnected != wanted; ++i) {
            remote.Poll();
            plat::Sleep(5);
            remote.IsDisconnected(&disconnected);
        }
        return disconnected == wanted;
    };

    // Lost, and found again first in the list: the same card, now connection 0.
    advertise({3, 2});
    cards[0]->ClearReceived();
    cards[1]->ClearReceived();
    ASSERT_TRUE(cards[1]->SendToComputer({}));
    ASSERT_TRUE(pollUntil(1));
    ASSERT_TRUE(pollUntil(0));
    remote.GetDeviceID(&id);
    EXPECT_EQ(id, 39);
    ASSERT_EQ(remote.GetConnectionDescription(1, text, sizeof text, &id), 0u);
    EXPECT_STREQ(text, "Orvex 8 connected via Velun (127.0.0.3)") << "the caller's number still means the same card";
    remote.PrepareForProgramming();
    remote.SelectAlternateBank();
    remote.WaitForResponse(4);
    remote.EraseAlternateBank();
    EXPECT_EQ(WaitStatus(remote, 12000, false) & 0x3F, 0);
    PumpCards();
    EXPECT_TRUE(beta.LastUpdate().started) << "the erase reached the selected card";
    EXPECT_FALSE(alpha.LastUpdate().started);
    EXPECT_TRUE(cards[0]->Received().empty()) << "not a byte to the other card";
    EXPECT_FALSE(cards[1]->Received().empty());

    // Lost, and not found again: nothing is selected, nothing is sent anywhere.
    remote.PrepareForProgramming();  // out of programming mode, where silence is no loss
    advertise({2});
    cards[1]->SetUnplugged(true);
    cards[0]->ClearReceived();
    ASSERT_TRUE(pollUntil(1));
    for (int i = 0; i < 300; ++i) {
        remote.Poll();
        plat::Sleep(5);
    }
    const Bytes packet(128, 0x5A);
    EXPECT_NE(remote.WriteFirmwarePacket(packet.data(), 128), 0u) << "nowhere to send it";
    remote.CancelProgramming();  // as the updater does after a failure
    PumpCards();
    EXPECT_TRUE(cards[0]->Received().empty()) << "the other card, now connection 0, heard nothing";
    uint8_t disconnected = 0;
    remote.IsDisconnected(&disconnected);
    EXPECT_EQ(disconnected, 1);

    // Back on the network: the card it looked for, not connection 0.
    advertise({2, 3});
    cards[1]->SetUnplugged(false);
    ASSERT_TRUE(pollUntil(0));
    remote.GetDeviceID(&id);
    EXPECT_EQ(id, 39);
    PumpCards();
    EXPECT_TRUE(cards[0]->Received().empty());
}

// The entry point the simulation mode calls: cards for the given units on
// loopback, advertised, and the table installed; driven from the idle hook.
TEST_F(RemoteOverNetworkTest, TheStudioEntryPointStartsTheCardsAndTheRemotePathFindsThem) {
    orvex::CVelunIF::SetDnsSdApi(nullptr);
    orvex::CVelunIF::SetLibraryName("no-such-dnssd-library");  // nothing real to fall back on after Stop
    sim::OrvexUnit::Config eight = DefaultConfig();
    eight.deviceId = 39;
    sim::OrvexUnit sixteen(DefaultConfig()), eightUnit(eight), plain(sim::OrvexUnit::Config{});
    sim::NetworkStudio studio;
    std::string why;
    EXPECT_FALSE(studio.Start({&sixteen, &plain}, &why));
    EXPECT_EQ(why, "unit 1 carries no VA-VOVUZ card");
    EXPECT_EQ(studio.Cards(), 0u) << "nothing stays started";
    plat::SetIdleHook([&] { studio.Pump(); });
    if (DistinctLoopbackSources()) {
        // With a real site's faults: the cards are found among dead and withdrawn
        // advertisements, through duplicate, late and foreign DNS-SD answers,
        // and talked to through split, joined and late answers and strays.
        sim::NetworkFaults faults;
        faults.splitAnswers = faults.joinAnswers = true;
        faults.answerDelayMicros = 1000;
        faults.strayKinds = sim::StraySender::kAllKinds;
        faults.strayIntervalMicros = 2000;
        faults.dnssdFaults = sim::dnssd::kDuplicateAnswers | sim::dnssd::kOnTwoInterfaces;
        faults.dnssdLateMicros = 200'000;
        faults.staleDevices = 16;
        faults.withdrawnDevices = 2;
        ASSERT_TRUE(studio.Start({&sixteen, &eightUnit}, &why, faults)) << why;
        COrvexRemote remote;
        const uint32_t start = plat::GetTickCount();
        ASSERT_EQ(remote.Open(), 0u);
        EXPECT_LE(plat::GetTickCount() - start, 1000u + orvex::CVelunIF::kResolveBoundMs + 100);
        uint16_t count = 0;
        remote.GetNumConnections(&count);
        EXPECT_EQ(count, 2);
        char text[256];
        uint8_t id = 0;
        ASSERT_EQ(remote.GetConnectionDescription(0, text, sizeof text, &id), 0u);
        EXPECT_STREQ(text, "Orvex 16 connected via Velun (127.0.0.2)");
        ASSERT_EQ(remote.GetConnectionDescription(1, text, sizeof text, &id), 0u);
        EXPECT_STREQ(text, "Orvex 8 connected via Velun (127.0.0.3)");
        EXPECT_EQ(sim::NetworkStudio::DeviceName(1), "VA-VOVUZ-2");
        ASSERT_NE(studio.Stray(), nullptr);
        EXPECT_GT(studio.Stray()->Sent(), 100u);
        uint8_t disconnected = 1;
        remote.IsDisconnected(&disconnected);
        EXPECT_EQ(disconnected, 0);
    } else {
        // One card at most can be told apart; it sits on 127.0.0.1. Strays cannot.
        EXPECT_FALSE(studio.Start({&sixteen, &eightUnit}, &why));
        EXPECT_NE(why.find("one network card at most"), std::string::npos) << why;
        ASSERT_TRUE(studio.Start({&sixteen}, &why)) << why;
        {
            COrvexRemote remote;
            ASSERT_EQ(remote.Open(), 0u);
            char text[256];
            uint8_t id = 0;
            ASSERT_EQ(remote.GetConnectionDescription(0, text, sizeof text, &id), 0u);
            EXPECT_STREQ(text, "Orvex 16 connected via Velun (127.0.0.1)");
        }
        sim::NetworkFaults strays;
        strays.strayKinds = sim::StraySender::kEmpty;
        strays.strayIntervalMicros = 1000;
        EXPECT_FALSE(studio.Start({&sixteen}, &why, strays));
        EXPECT_NE(why.find("stray datagrams need an address of their own"), std::string::npos) << why;
        EXPECT_EQ(studio.Cards(), 1u) << "the card runs all the same";
    }
    studio.Stop();
    COrvexRemote remote;
    EXPECT_EQ(remote.Open(), 1u) << "stopped: no card, no table";
    EXPECT_EQ(velun::net_env_references(), 0);
}

// ---- the unit (and the card in its slot) loses its power during an update ----

enum class Strike { AfterBankChoice, MidPacket, BeforePacket, BeforeReadBack, BeforeCompletion, EmptyDatagram };

struct NetworkDipCase {
    const char* name;
    Strike at;
    uint32_t packet;
    uint64_t offMicros;
    bool card;     // the update is for the VA-VOVUZ card itself
    bool updated;  // the update ends in success
    // Where it fails, when that matters: a status that could not be read must
    // not pass for a packet written.
    const char* failure = nullptr;
};

void PrintTo(const NetworkDipCase& c, std::ostream* os) { *os << c.name; }

class NetworkPowerDipTest : public RemoteOverNetworkTest, public ::testing::WithParamInterface<NetworkDipCase> {};

TEST_P(NetworkPowerDipTest, TheRunningBankIsNeverWrittenAndTheNewImageBootsOnlyAfterASuccess) {
    const NetworkDipCase& c = GetParam();
    sim::OrvexUnit::Config config = DefaultConfig();
    config.bankRevision = {28, 27};
    sim::OrvexUnit& unit = AddCard(1, config);
    Bytes image = c.card ? MakeImage("XCDNT1504NC.BIN", 15, 4, 9) : MakeImage("OVF031B.BIN", 31, 0, 5);
    image.resize(96 * 128);  // short enough for many rows, long enough to strike inside
    sim::StampImage(image, c.card ? "XCDNT1504NC.BIN" : "OVF031B.BIN", c.card ? 15 : 31, c.card ? 4 : 0);
    const Bytes unitBanks[2] = {unit.Flash(false, 0), unit.Flash(false, 1)};
    const Bytes cardRunning = unit.Flash(true, unit.CardRunningBank());
    const uint8_t running = c.card ? unit.CardRunningBank() : unit.RunningBank();
    auto remote = OpenRemote();
    bool struck = false;
    auto dip = [&] {
        PumpCards();  // what is due has arrived before the power goes
        unit.PowerCycle(plat::ClockMicros(), c.offMicros);
        struck = true;
    };
    plat::SetIdleHook([&] {
        sim::dnssd::Pump();
        PumpCards();
        if (!struck && c.at == Strike::MidPacket && unit.Busy() && !unit.Erasing() &&
            unit.LastUpdate().written == c.packet)
            dip();
    });
    const size_t packetsBefore = [&] {
        size_t n = 0;
        for (uint16_t port : {5645, 5647})
            for (const auto& m : MessagesOn(0, port)) n += m.kind == orvex::HostMessage::kPacket;
        return n;
    }();

    std::string why;
    const bool updated = Program(*remote, image, c.card, &why, [&](Step step, uint32_t packet) {
        if (struck) return;
        if (c.at == Strike::EmptyDatagram && step == Step::Write && packet == c.packet) {
            // The unit goes on, but the link fails under the update: it takes
            // nothing more, and does not look for the unit again.
            ASSERT_TRUE(cards[0]->SendToComputer({}));
            struck = true;
            return;
        }
        if ((c.at == Strike::AfterBankChoice && step == Step::Bank) ||
            (c.at == Strike::BeforePacket && step == Step::Write && packet == c.packet) ||
            (c.at == Strike::BeforeReadBack && step == Step::Verify && packet == c.packet) ||
            (c.at == Strike::BeforeCompletion && step == Step::Complete))
            dip();
    });
    std::printf("%s: %s\n", c.name, updated ? "updated" : why.c_str());
    EXPECT_TRUE(struck) << "the fault never came";
    EXPECT_EQ(updated, c.updated) << why;
    if (c.failure) EXPECT_EQ(why, c.failure);
    PumpCards();
    if (c.at == Strike::EmptyDatagram) {
        size_t packets = 0;
        for (uint16_t port : {5645, 5647})
            for (const auto& m : MessagesOn(0, port)) packets += m.kind == orvex::HostMessage::kPacket;
        EXPECT_EQ(packets - packetsBefore, c.packet + 1) << "a packet went out after the link failed";
    }

    plat::AdvanceVirtualClock(c.offMicros + 100'000);
    PumpCards();
    remote.reset();
    PowerCycle(unit);
    EXPECT_TRUE(unit.Booted(c.card).boots) << unit.Booted(c.card).reason;
    const uint8_t boots = c.card ? unit.CardRunningBank() : unit.RunningBank();
    if (c.updated) {
        EXPECT_EQ(boots, 1 - running);
        EXPECT_EQ(unit.RunningRevision(c.card), c.card ? 15 : 31);
    } else {
        EXPECT_EQ(boots, running);
        EXPECT_TRUE(unit.Flash(c.card, running) == (c.card ? cardRunning : unitBanks[running]))
            << "the running bank was written";
    }
    if (c.card)
        EXPECT_TRUE(unit.Flash(false, 0) == unitBanks[0] && unit.Flash(false, 1) == unitBanks[1])
            << "the card's update went into the unit";

    remote = OpenRemote();
    ASSERT_TRUE(Program(*remote, image, c.card, &why)) << "retry: " << why;
    remote.reset();
    PowerCycle(unit);
    EXPECT_EQ(unit.RunningRevision(c.card), c.card ? 15 : 31);
}

INSTANTIATE_TEST_SUITE_P(
    Network, NetworkPowerDipTest,
    ::testing::Values(
        NetworkDipCase{"AfterBankChoiceInstantRestart", Strike::AfterBankChoice, 0, 0, false, true},
        NetworkDipCase{"AfterBankChoiceOff100ms", Strike::AfterBankChoice, 0, 100'000, false, true},
        NetworkDipCase{"MidPacketInstantRestart", Strike::MidPacket, 40, 0, false, false},
        NetworkDipCase{"MidPacketOff1500ms", Strike::MidPacket, 40, 1'500'000, false, false},
        NetworkDipCase{"BeforePacketInstantRestart", Strike::BeforePacket, 40, 0, false, false},
        NetworkDipCase{"BeforePacketOff20ms", Strike::BeforePacket, 40, 20'000, false, false},
        NetworkDipCase{"BeforeFirstPacketInstantRestart", Strike::BeforePacket, 0, 0, false, true},
        NetworkDipCase{"BeforeReadBackInstantRestart", Strike::BeforeReadBack, 60, 0, false, false},
        // Silent for more than a second while reading back: the unit is lost, and not looked for again.
        NetworkDipCase{"BeforeReadBackOff1500ms", Strike::BeforeReadBack, 60, 1'500'000, false, false},
        NetworkDipCase{"BeforeCompletionInstantRestart", Strike::BeforeCompletion, 0, 0, false, true},
        NetworkDipCase{"EmptyDatagramBeforePacket", Strike::EmptyDatagram, 30, 0, false, false, "packet 30 status 32"},
        // The VA-VOVUZ card itself, addressed on its own port, chooses its own bank.
        NetworkDipCase{"CardBeforePacketInstantRestart", Strike::BeforePacket, 40, 0, true, false},
        NetworkDipCase{"CardBeforeReadBackOff1500ms", Strike::BeforeReadBack, 60, 1'500'000, true, false},
        NetworkDipCase{"CardBeforeCompletionInstantRestart", Strike::BeforeCompletion, 0, 0, true, true},
        NetworkDipCase{"CardEmptyDatagramBeforePacket", Strike::EmptyDatagram, 30, 0, true, false, "packet 30 status 32"}),
    [](const ::testing::TestParamInfo<NetworkDipCase>& info) { return std::string(info.param.name); });

}  // namespace
