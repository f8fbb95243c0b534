// COrvexMixer against the emulated adapter driver and converters: counting,
// descriptions, selection and identity, the control surface, the status
// block, the waits and PrepareForProgramming with each of its failures.
#include "adapter/OrvexMixer.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "protocol/RemoteMessages.h"
#include "tests/support/AdapterFixture.h"
#include "tests/support/NullMixerInterface.h"

namespace {

using orvex::COrvexMixer;
using orvex::kStatusFailure;
using orvex::kStatusOutOfRange;
using orvex::kStatusSuccess;
namespace st = adapter::status;
using Cards = std::vector<std::pair<sim::AdapterCard::Config, std::optional<sim::OrvexUnit::Config>>>;

// Fixture for every test below: it builds the emulated cards and converters through Start, opens a
// COrvexMixer with OpenMixer, and records message boxes in boxes and log text through Log. The
// helpers added here act only through those calls and the virtual clock.
class MixerTest : public AdapterFixture {
protected:
    // A converter's register, written as if from its front panel.
    static void Poke(sim::OrvexUnit& unit, uint16_t reg, uint8_t value) {
        // The unit gets the same bytes a register write on the wire would carry, stamped with the
        // current virtual time. A test can then change a register the way the converter itself
        // would, without going through the mixer's setters.
        const auto bytes = orvex::EncodeRegisterWrite(reg, value, false);
        unit.Receive(bytes.data(), bytes.size(), plat::ClockMicros());
    }
    // Lets the card poll and the next Poll make a full read.
    static void SlowPoll(COrvexMixer& mixer) {
        // 60 ms is more than the 50 ms between full reads, so this Poll reads the whole status
        // block, output mixer included. A plain Poll right after would make only the fast read.
        plat::AdvanceVirtualClock(60'000);
        mixer.Poll();
    }
    // Builds one card carrying one converter and selects connection 0. EXPECT is used rather than
    // ASSERT because gtest's fatal assertions can only be used in functions that return void.
    std::unique_ptr<COrvexMixer> Selected(const sim::OrvexUnit::Config& unit = Converter(),
                                          const sim::AdapterCard::Config& card = Card()) {
        Start({{card, unit}});
        auto mixer = OpenMixer();
        EXPECT_EQ(mixer->SelectConnection(0), kStatusSuccess);
        return mixer;
    }
};

// ---- counting ----

TEST_F(MixerTest, CountsTheListedConvertersOnlyAndOnlyOnce) {
    // Five cards give three connections: 38 on the Tarsel-X, 39 on the Tarsel-XR and 128 on the
    // Kell. The Tavi (49) and the empty cable are skipped, and the order of the cards is kept.
    Start({{Card(adapter::kModelTarselX, 3), Converter(38)},
           {Card(adapter::kModelTarsel, 4), Converter(49)},  // a Tavi is not listed
           {Card(adapter::kModelTarselXR, 0), Converter(39)},
           {Card(adapter::kModelTarselR, 6), std::nullopt},  // nothing on the cable
           {Card(adapter::kModelKell, 7), Converter(128)}});
    // A mixer device from another driver sits among the cards and must not be counted either.
    studio->Driver().AddForeignMixer("Line Mixer");
    uint16_t count = 0;
    auto mixer = OpenMixer(&count);
    EXPECT_EQ(count, 3);
    // Counting opens each mixer device to look at its lines and closes it again before Open
    // returns.
    EXPECT_EQ(studio->Driver().OpenMixers(), 0) << "every device closed again after counting";

    char text[256];
    uint8_t id = 0;
    // These follow card order with the two skipped cards left out. The Tarsel-XR has slot 0, so it
    // is named by bus and device instead of a PCI slot.
    const char* expected[3] = {"Orvex 16 on Pelk Tarsel-X in PCI Slot 3", "Orvex 8 on Pelk Tarsel-XR at Bus 2, Device 0",
                               "Relay 4x4 on Pelk Kell in PCI Slot 7"};
    for (uint16_t i = 0; i < 3; ++i) {
        ASSERT_EQ(mixer->GetConnectionDescription(i, text, sizeof text, &id), kStatusSuccess);
        EXPECT_STREQ(text, expected[i]);
    }

    // Counted once for each opening: asking again touches no device.
    const uint32_t opens = studio->Driver().CallCount(sim::PelkDriver::Call::Open);
    const uint32_t lines = studio->Driver().CallCount(sim::PelkDriver::Call::GetLineInfo);
    count = 0;
    EXPECT_EQ(mixer->GetNumConnections(&count), kStatusSuccess);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(studio->Driver().CallCount(sim::PelkDriver::Call::Open), opens);
    EXPECT_EQ(studio->Driver().CallCount(sim::PelkDriver::Call::GetLineInfo), lines);
}

// Each Open counts the converters afresh: one gone since the last opening is
// gone, one added is found, and each connection leads to its own card.
TEST_F(MixerTest, EachOpeningCountsAfreshAConverterGoneIsGoneAndANewOneIsFound) {
    // Two converters to begin with. Each step below is applied on top of the ones before it, so
    // the faults pile up.
    Start({{Card(adapter::kModelTarselX, 3), Converter(38)}, {Card(adapter::kModelTarselXR, 0), Converter(39)}});
    uint16_t count = 0;
    auto mixer = OpenMixer(&count);
    ASSERT_EQ(count, 2);
    ASSERT_EQ(mixer->SelectConnection(0), kStatusSuccess);
    const std::string x16 = "Orvex 16 on Pelk Tarsel-X in PCI Slot 3", xr8 = "Orvex 8 on Pelk Tarsel-XR at Bus 2, Device 0",
                      kell = "Relay 4x4 on Pelk Kell in PCI Slot 7";
    // One opening per row: change runs while the mixer is closed, then found and ids give the
    // descriptions and device IDs expected, in connection order.
    struct Step {
        const char* what;
        std::function<void()> change;  // made between Close and the next Open
        std::vector<std::string> found;
        std::vector<uint8_t> ids;
    } steps[] = {
        {"the first card's converter is gone", [&] { CardAt(0).Fault().noConverterLine = true; }, {xr8}, {39}},
        {"a third card with a converter is added",
         [&] { studio->Driver().AddCard(Card(adapter::kModelKell, 7), AddUnit(Converter(128))); }, {xr8, kell}, {39, 128}},
        {"the first is back", [&] { CardAt(0).Fault().noConverterLine = false; }, {x16, xr8, kell}, {38, 39, 128}},
        {"the second card's mixer no longer opens", [&] { studio->Driver().FailMixerOpen(1, true); }, {x16, kell},
         {38, 128}},
        {"every converter gone",
         [&] {
             // The Tarsel-XR still fails its mixer open from the step before, so once cards 0 and
             // 2 lose their converter lines no connection is left and count must be 0.
             CardAt(0).Fault().noConverterLine = true;
             CardAt(2).Fault().noConverterLine = true;
         },
         {}, {}},
    };
    // Each pass closes, changes the studio, opens again, and checks the fresh count against that
    // step's table.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        mixer->Close();
        step.change();
        ASSERT_EQ(mixer->Open(), kStatusSuccess);
        // A new Open must not keep a device handle from the list it replaced.
        EXPECT_FALSE(mixer->HasDeviceHandle()) << "a handle of the old count";
        // 99 matches no expected size, so a GetNumConnections that left count untouched would show
        // here.
        count = 99;
        ASSERT_EQ(mixer->GetNumConnections(&count), kStatusSuccess);
        ASSERT_EQ(count, step.found.size());
        for (uint16_t i = 0; i < count; ++i) {
            char text[256] = {};
            uint8_t product = 0, id = 0;
            ASSERT_EQ(mixer->GetConnectionDescription(i, text, sizeof text, &product), kStatusSuccess);
            EXPECT_EQ(text, step.found[i]);
            // Selecting each index and reading the device ID shows that the connection leads to
            // its own card, not just that the description text matches.
            ASSERT_EQ(mixer->SelectConnection(i), kStatusSuccess);
            mixer->GetDeviceID(&id);
            EXPECT_EQ(id, step.ids[i]);
        }
        char text[256];
        // Index count is one past the end. With zero connections this is index 0, which must fail
        // as well.
        EXPECT_EQ(mixer->GetConnectionDescription(count, text, sizeof text, nullptr), kStatusFailure);
        EXPECT_EQ(mixer->SelectConnection(count), kStatusFailure);
    }
}

// With no cards at all, Open fails and leaves no binding. GetNumConnections still writes 0 over
// the 9 while returning failure, and nothing shows a message box.
TEST_F(MixerTest, WithoutCardsOpenFailsAndThereIsNothingToCount) {
    Start({});
    COrvexMixer mixer;
    EXPECT_EQ(mixer.Open(), kStatusFailure);
    EXPECT_EQ(mixer.Binding(), nullptr);
    uint16_t count = 9;
    EXPECT_EQ(mixer.GetNumConnections(&count), kStatusFailure);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(mixer.SelectConnection(0), kStatusFailure);
    EXPECT_TRUE(boxes.empty());
}

// Card 0's mixer device refuses to open, so only card 1's converter (39) is counted, and
// connection 0 now leads to it.
TEST_F(MixerTest, ACardWhoseMixerWillNotOpenIsSkipped) {
    Start({{Card(), Converter(38)}, {Card(), Converter(39)}});
    studio->Driver().FailMixerOpen(0, true);
    uint16_t count = 0;
    auto mixer = OpenMixer(&count);
    EXPECT_EQ(count, 1);
    ASSERT_EQ(mixer->SelectConnection(0), kStatusSuccess);
    uint8_t id = 0;
    mixer->GetDeviceID(&id);
    EXPECT_EQ(id, 39);
}

// 18 converters are offered but 16 are kept. Mixer devices 16 and 17 (counted from zero) each get
// a log line, and index 16 is past the end for both calls.
TEST_F(MixerTest, SixteenConnectionsAtMostTheRestLogged) {
    Cards cards;
    for (int i = 0; i < 18; ++i) cards.push_back({Card(), Converter(39)});
    Start(cards);
    uint16_t count = 0;
    auto mixer = OpenMixer(&count);
    EXPECT_EQ(count, 16);
    const std::string log = Log();
    EXPECT_NE(log.find("COrvexMixer::GetNumConnections: 16 connections already, mixer device 16 not counted"),
              std::string::npos);
    EXPECT_NE(log.find("mixer device 17 not counted"), std::string::npos);
    char text[256];
    EXPECT_EQ(mixer->GetConnectionDescription(16, text, sizeof text, nullptr), kStatusFailure);
    EXPECT_EQ(mixer->SelectConnection(16), kStatusFailure);
}

// ---- descriptions ----

struct DescribeCase {
    // Adapter model code. The table below pairs each code with the adapter name expected in the
    // text, and the unlisted codes (42, 38) come out as "Unknown!".
    uint16_t model;
    // PCI slot number. 0 makes the description name the bus and device instead.
    uint32_t slot;
    uint16_t bus, device;
    // Converter product ID: 38, 39 and 128 name the Orvex 16, Orvex 8 and Relay 4x4 in the table
    // below.
    uint8_t product;
    uint8_t modelBits;  // register 7: bit 6 clear "/1824", bit 7 clear "/VT"
    // Revision set on both firmware banks. At 17 the variant bits are ignored, and from 18 they
    // add a suffix.
    uint8_t firmware;
    const char* text;
};

TEST_F(MixerTest, DescriptionsNameConverterAdapterAndPlace) {
    // Worked rows: 0x80 clears bit 6 and gives "/1824", and 0x40 clears bit 7 and gives "/VT".
    // 0x00 clears both and at revision 28 gives only "/1824", so that suffix wins over "/VT". The
    // same 0x00 at revision 17 gives no suffix.
    const DescribeCase cases[] = {
        {40, 3, 2, 0, 38, 0xC0, 28, "Orvex 16 on Pelk Tarsel-X in PCI Slot 3"},
        {41, 0, 2, 0, 39, 0xC0, 28, "Orvex 8 on Pelk Tarsel-XR at Bus 2, Device 0"},
        {48, 12, 1, 1, 128, 0xC0, 28, "Relay 4x4 on Pelk Tarsel-XL in PCI Slot 12"},
        {42, 0, 5, 17, 38, 0xC0, 28, "Orvex 16 on Unknown! at Bus 5, Device 17"},
        {38, 1, 0, 0, 39, 0xC0, 28, "Orvex 8 on Unknown! in PCI Slot 1"},
        {36, 1, 0, 0, 38, 0x80, 28, "Orvex 16/1824 on Pelk Tarsel in PCI Slot 1"},
        {37, 2, 0, 0, 39, 0x40, 18, "Orvex 8/VT on Pelk Tarsel-R in PCI Slot 2"},
        {35, 4, 0, 0, 38, 0x00, 28, "Orvex 16/1824 on Pelk Kell in PCI Slot 4"},
        {32, 4, 0, 0, 38, 0x00, 17, "Orvex 16 on Corda-A in PCI Slot 4"},  // variants only from revision 18
        {33, 0, 0, 9, 39, 0xC0, 28, "Orvex 8 on Corda-B at Bus 0, Device 9"},
        {34, 8, 0, 0, 128, 0xC0, 28, "Relay 4x4 on Corda-C in PCI Slot 8"},
    };
    // Each row tears the studio down and starts one card with one converter, so every case is
    // counted and described on its own.
    for (const DescribeCase& c : cases) {
        SCOPED_TRACE(c.text);
        studio.reset();
        units.clear();
        sim::AdapterCard::Config card = Card(c.model, c.slot);
        card.bus = c.bus;
        card.device = c.device;
        sim::OrvexUnit::Config unit = Converter(c.product);
        unit.modelBits = c.modelBits;
        unit.bankRevision = {c.firmware, c.firmware};
        Start({{card, unit}});
        auto mixer = OpenMixer();
        ASSERT_EQ(mixer->SelectConnection(0), kStatusSuccess);
        char text[256];
        // The buffer is filled with 'x' so that a description written without its terminator would
        // fail the comparison.
        std::memset(text, 'x', sizeof text);
        uint8_t id = 0;
        ASSERT_EQ(mixer->GetConnectionDescription(0, text, sizeof text, &id), kStatusSuccess);
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(id, c.product);
        // A description opens the card's device only for as long as the request lasts.
        EXPECT_EQ(studio->Driver().OpenDevices(), 0) << "the device is closed again";
    }
}

// With one converter, index 1 is past the end. The buffer must be emptied before the call fails,
// so "old text" may not survive.
TEST_F(MixerTest, DescriptionFailuresAndASmallBuffer) {
    Start({{Card(), Converter(38)}});
    auto mixer = OpenMixer();
    char text[256] = "old text";
    EXPECT_EQ(mixer->GetConnectionDescription(1, text, sizeof text, nullptr), kStatusFailure);
    EXPECT_STREQ(text, "") << "cleared first";

    // A device that will not open makes the call fail quietly: no box is shown.
    studio->Driver().FailDeviceOpen(0, true);
    EXPECT_EQ(mixer->GetConnectionDescription(0, text, sizeof text, nullptr), kStatusFailure);
    EXPECT_TRUE(boxes.empty()) << "a device that does not open fails without a word";
    studio->Driver().FailDeviceOpen(0, false);

    // When the adapter information request itself fails, one warning box names the call. The
    // product ID output keeps its 77, and the device is still closed again.
    CardAt(0).Fault().failCode = adapter::kIoctlAdapterInformation;
    uint8_t id = 77;
    EXPECT_EQ(mixer->GetConnectionDescription(0, text, sizeof text, &id), kStatusFailure);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Unable to retrieve the Orvex information!");
    EXPECT_EQ(boxes[0].caption, "COrvexMixer::GetConnectionDescription");
    EXPECT_EQ(boxes[0].type, plat::mb::Ok | plat::mb::IconWarning);
    EXPECT_EQ(id, 77) << "outputs untouched";
    EXPECT_EQ(studio->Driver().OpenDevices(), 0);
    CardAt(0).Fault().failCode = 0;

    // A 10-byte buffer takes 9 characters and the terminator, so the description is cut to "Orvex
    // 16 " and the call still succeeds.
    char small[10];
    ASSERT_EQ(mixer->GetConnectionDescription(0, small, sizeof small, nullptr), kStatusSuccess);
    EXPECT_STREQ(small, "Orvex 16 ");
}

// The card's device opens as the system opens a device: as an existing one,
// under the sharing rules of files, and a request needs write access.
TEST_F(MixerTest, TheCardsDeviceOpensAsTheSystemOpensOne) {
    using D = sim::PelkDriver;
    // RW and R are the access masks. host shares only reading and both shares reading and writing.
    // The updater opens with RW access, host sharing and open-existing.
    constexpr uint32_t RW = D::kGenericRead | D::kGenericWrite, R = D::kGenericRead;
    constexpr uint32_t host = D::kShareRead, both = D::kShareRead | D::kShareWrite;
    struct Case {
        const char* name;
        std::optional<D::OpenMode> held;  // another handle of the device, open first
        D::OpenMode mode;
        bool opens, requests;
    };
    // Rules the rows trace: only open-existing finds the device, and a request needs write access.
    // A second handle opens only if each handle shares the other's access. Example: a held RW
    // handle sharing only reading blocks any new writer, and blocks a new reader that does not
    // share writing.
    const Case cases[] = {
        {"the updater's way", std::nullopt, {RW, host, D::kOpenExisting}, true, true},
        {"read access only: it opens, its requests are refused", std::nullopt, {R, both, D::kOpenExisting}, true, false},
        {"no access at all", std::nullopt, {0, both, D::kOpenExisting}, true, false},
        {"created always", std::nullopt, {RW, host, D::kCreateAlways}, false, false},
        {"opened always", std::nullopt, {RW, host, D::kOpenAlways}, false, false},
        {"created new", std::nullopt, {RW, host, D::kCreateNew}, false, false},
        {"twice the updater's way: the first shares no writing", D::OpenMode{RW, host, D::kOpenExisting},
         {RW, host, D::kOpenExisting}, false, false},
        {"a reader that shares everything beside a writer that shares reading", D::OpenMode{RW, host, D::kOpenExisting},
         {R, both, D::kOpenExisting}, true, false},
        {"the updater beside a reader that shares everything", D::OpenMode{R, both, D::kOpenExisting},
         {RW, host, D::kOpenExisting}, true, true},
        {"the updater beside a reader that shares only reading", D::OpenMode{R, host, D::kOpenExisting},
         {RW, host, D::kOpenExisting}, false, false},
        {"a reader that shares no writing beside a writer", D::OpenMode{RW, both, D::kOpenExisting},
         {R, host, D::kOpenExisting}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start({{Card(), Converter(38)}});
        D& driver = studio->Driver();
        const std::string path = "\\\\.\\C2Mixer0";
        // The held handle is opened first and is left open while the case's own handle is tried.
        if (c.held) ASSERT_NE(driver.CreateFile(path, *c.held), plat::kInvalidFile);
        const plat::FileHandle h = driver.CreateFile(path, c.mode);
        EXPECT_EQ(h != plat::kInvalidFile, c.opens);
        if (h == plat::kInvalidFile) continue;
        // The adapter information request uses one buffer of kAdapterInfoSize bytes for both input
        // and output.
        std::array<uint8_t, adapter::kAdapterInfoSize> block{};
        uint32_t returned = 0;
        EXPECT_EQ(driver.DeviceIoControl(h, adapter::kIoctlAdapterInformation, block.data(), adapter::kAdapterInfoSize,
                                         block.data(), adapter::kAdapterInfoSize, &returned),
                  c.requests);
        // Closing a handle a second time must report false.
        EXPECT_EQ(driver.CloseHandle(h), true);
        EXPECT_EQ(driver.CloseHandle(h), false) << "closed is closed";
    }
}

// While the programming handle is open, the description of the same card is
// asked through it: a second handle would be refused by the first one's sharing.
TEST_F(MixerTest, TheDescriptionOfThePreparedCardComesThroughItsOpenHandle) {
    // PrepareForProgramming keeps card 0's device open with sharing that refuses another writer.
    // Card 0's description therefore has to be asked through that handle, while card 1's device
    // opens and closes as usual.
    Start({{Card(adapter::kModelTarselX, 3), Converter(38)}, {Card(adapter::kModelTarselXR, 0), Converter(39)}});
    auto mixer = OpenMixer();
    ASSERT_EQ(mixer->SelectConnection(0), kStatusSuccess);
    ASSERT_EQ(mixer->PrepareForProgramming(), kStatusSuccess);
    char text[256] = {};
    uint8_t id = 0;
    ASSERT_EQ(mixer->GetConnectionDescription(0, text, sizeof text, &id), kStatusSuccess);
    EXPECT_STREQ(text, "Orvex 16 on Pelk Tarsel-X in PCI Slot 3");
    EXPECT_EQ(id, 38);
    ASSERT_EQ(mixer->GetConnectionDescription(1, text, sizeof text, &id), kStatusSuccess);
    EXPECT_STREQ(text, "Orvex 8 on Pelk Tarsel-XR at Bus 2, Device 0");
    EXPECT_EQ(studio->Driver().OpenDevices(), 1) << "only the programming handle stays";
    EXPECT_TRUE(mixer->HasDeviceHandle());
    EXPECT_TRUE(boxes.empty());
    // The programming handle still works.
    uint8_t status = 0xFF;
    EXPECT_EQ(mixer->GetProgrammingStatus(&status), kStatusSuccess);
}

// The capabilities record is copied only as far as the caller's size says.
TEST_F(MixerTest, CapabilitiesFillOnlyTheSizeGiven) {
    // The card's mixer is device 0 and the foreign mixer is device 1, so both drivers' capability
    // copies are checked.
    Start({{Card(), Converter(38)}});
    studio->Driver().AddForeignMixer("Line Mixer");
    for (uint32_t device : {0u, 1u}) {
        SCOPED_TRACE(device);
        // Eight bytes of guard follow the record, and 0xCC marks every byte the driver leaves
        // alone.
        std::array<uint8_t, sizeof(mixer::MIXERCAPSA) + 8> buffer;
        buffer.fill(0xCC);
        auto* caps = reinterpret_cast<mixer::MIXERCAPSA*>(buffer.data());
        // With a size of 10, only the first 10 bytes may change: wMid changes, and every byte from
        // offset 10 on keeps 0xCC.
        ASSERT_EQ(studio->Driver().GetDevCaps(device, caps, 10), mixer::MMSYSERR_NOERROR);
        EXPECT_NE(caps->wMid, 0xCCCC) << "the first bytes were written";
        for (size_t i = 10; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xCC) << i;
        buffer.fill(0xCC);
        // Given more than the record's size, the driver still writes no further than the record,
        // so the eight guard bytes stay 0xCC.
        ASSERT_EQ(studio->Driver().GetDevCaps(device, caps, sizeof(mixer::MIXERCAPSA) + 8), mixer::MMSYSERR_NOERROR);
        for (size_t i = sizeof(mixer::MIXERCAPSA); i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xCC) << i;
        EXPECT_NE(caps->szPname[0], 0);
    }
    mixer::MIXERCAPSA caps{};
    // Only devices 0 and 1 exist, so 2 is a bad ID. A null record is refused as an invalid
    // parameter.
    EXPECT_EQ(studio->Driver().GetDevCaps(2, &caps, sizeof caps), mixer::MMSYSERR_BADDEVICEID);
    EXPECT_EQ(studio->Driver().GetDevCaps(0, nullptr, sizeof caps), mixer::MMSYSERR_INVALPARAM);
}

// Line IDs are not destination indexes: a source line is asked for by its
// destination's index, and the converter's outputs are found that way.
TEST_F(MixerTest, LineIDsAreNotIndexes) {
    // The converter line is looked up by component type. It is destination 0, yet its line ID
    // differs from 0, so the two cannot be used for each other.
    auto mixer = Selected();
    const orvex::CMixerAPI& api = *mixer->Binding();
    mixer::MIXERLINEA converter{};
    converter.cbStruct = sizeof converter;
    converter.dwComponentType = adapter::kConverterLineType;
    ASSERT_EQ(api.GetLineInfo(&converter, mixer::MIXER_GETLINEINFOF_COMPONENTTYPE), mixer::MMSYSERR_NOERROR);
    EXPECT_EQ(converter.dwDestination, 0u);
    EXPECT_NE(converter.dwLineID, converter.dwDestination);
    mixer::MIXERLINEA source{};
    source.cbStruct = sizeof source;
    source.dwDestination = converter.dwLineID;
    source.dwSource = 32;
    // Passing the line ID where the destination index belongs is refused as an invalid line. The
    // same source number under index 0 is found, with six controls.
    EXPECT_EQ(api.GetLineInfo(&source, mixer::MIXER_GETLINEINFOF_SOURCE), mixer::MIXERR_INVALLINE);
    source.dwDestination = converter.dwDestination;
    ASSERT_EQ(api.GetLineInfo(&source, mixer::MIXER_GETLINEINFOF_SOURCE), mixer::MMSYSERR_NOERROR);
    EXPECT_NE(source.dwLineID, 32u);
    EXPECT_EQ(source.cControls, 6u);
    // And so the selection bound the outputs.
    mixer->SetMixerVolume(0, 3, 77, 0);
    plat::AdvanceVirtualClock(60'000);
    mixer->Poll();
    uint8_t level = 0;
    mixer->GetMixerVolume(0, 3, &level);
    EXPECT_EQ(level, 77);
}

// ---- selection and identity ----

TEST_F(MixerTest, SelectionBindsTheControlsAndReadsTheIdentity) {
    // bankRevision gives the running bank 28 and the alternate 25. The X-Slot card carries
    // firmware 7 and PCB revision 2.
    sim::OrvexUnit::Config unit = Converter(38);
    unit.pcbRevision = 3;
    unit.bankRevision = {28, 25};
    unit.card = {orvex::kXSlotDiZo, 7, 0, 2, (uint32_t{orvex::kXSlotDiZo} << 24) | (3u << 12) | 5u};
    sim::AdapterCard::Config card = Card(adapter::kModelTarselR);
    card.firmware = 22;
    auto mixer = Selected(unit, card);

    uint8_t b = 0;
    uint32_t serial = 0;
    mixer->GetDeviceID(&b);
    EXPECT_EQ(b, 38);
    EXPECT_FALSE(mixer->IsTavi());
    mixer->GetSerialNumber(&serial);
    EXPECT_EQ(serial, unit.serial);
    mixer->GetPCBRevision(&b);
    EXPECT_EQ(b, 3);
    mixer->GetFirmwareRevision(&b);
    EXPECT_EQ(b, 28);
    // The X-Slot getters read the converter's card fields: device ID, first firmware revision and
    // PCB revision.
    mixer->GetXSlotDeviceID(&b);
    EXPECT_EQ(b, orvex::kXSlotDiZo);
    uint8_t second = 0xAA;
    mixer->GetXSlotFirmwareRevision(&b, &second);
    EXPECT_EQ(b, 7);
    EXPECT_EQ(second, 0xAA) << "the second revision byte is left alone";
    mixer->GetXSlotPCBRevision(&b);
    EXPECT_EQ(b, 2);
    mixer->IsDisconnected(&b);
    EXPECT_EQ(b, 0);
    uint16_t w = 9;
    mixer->GetCurrentConnection(&w);
    EXPECT_EQ(w, 0);
    mixer->GetConnectionType(&w);
    EXPECT_EQ(w, orvex::kConnectionAdapter);

    // The adapter firmware rule's two controls.
    uint32_t value = 0;
    // ReadAdapterControl looks a name up among the controls of the card's own line. "Device ID"
    // gives the adapter model, and "Firmware Rev" gives the card's firmware 22.
    ASSERT_TRUE(orvex::ReadAdapterControl(*mixer, "Device ID", &value));
    EXPECT_EQ(value, adapter::kModelTarselR);
    ASSERT_TRUE(orvex::ReadAdapterControl(*mixer, "Firmware Rev", &value));
    EXPECT_EQ(value, 22u);
    EXPECT_FALSE(orvex::ReadAdapterControl(*mixer, "Serial Number", &value)) << "not a control of the card's line";
    // A mixer interface of another kind has no adapter controls, so the lookup fails.
    NullMixerInterface other;
    EXPECT_FALSE(orvex::ReadAdapterControl(other, "Device ID", &value));

    // The alternate bank's revision comes with the adapter information.
    mixer->GetAlternateFirmwareRevision(&b);
    // Before PrepareForProgramming no adapter information has been read, so the alternate revision
    // reads 0. Afterwards it reads 25.
    EXPECT_EQ(b, 0);
    ASSERT_EQ(mixer->PrepareForProgramming(), kStatusSuccess);
    mixer->GetAlternateFirmwareRevision(&b);
    EXPECT_EQ(b, 25);
}

// A serial of 0 is not passed through: GetSerialNumber reports all ones, so a caller can tell a
// blank serial apart.
TEST_F(MixerTest, ABlankSerialNumberReadsAsAllOnes) {
    sim::OrvexUnit::Config unit = Converter(38);
    unit.serial = 0;  // week 0: blank
    auto mixer = Selected(unit);
    uint32_t serial = 0;
    mixer->GetSerialNumber(&serial);
    EXPECT_EQ(serial, 0xFFFFFFFFu);
}

// Two converters on two cards. Failures are checked first by index, then through a card that has
// lost its adapter line.
TEST_F(MixerTest, SelectionFailures) {
    Start({{Card(), Converter(38)}, {Card(), Converter(39)}});
    auto mixer = OpenMixer();
    uint8_t b = 0;
    uint16_t w = 0;

    // Index 2 is one past the two connections. The selection fails without a box, but the index is
    // still stored and the mixer counts as disconnected.
    EXPECT_EQ(mixer->SelectConnection(2), kStatusFailure) << "past the count";
    mixer->GetCurrentConnection(&w);
    EXPECT_EQ(w, 2) << "the index stays recorded";
    mixer->IsDisconnected(&b);
    EXPECT_EQ(b, 1);
    EXPECT_TRUE(boxes.empty());

    // Without the adapter line, selecting card 1 shows one warning box naming the lookup.
    CardAt(1).Fault().noAdapterLine = true;
    EXPECT_EQ(mixer->SelectConnection(1), kStatusFailure);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "m_pMixer->GetLineIDByType 'Adapter' Failed!");
    EXPECT_EQ(boxes[0].caption, "COrvexMixer");
    EXPECT_EQ(boxes[0].type, plat::mb::Ok | plat::mb::IconWarning);
    mixer->IsDisconnected(&b);
    EXPECT_EQ(b, 1);
    // The mixer device opened for card 1 stays open after that failure.
    EXPECT_EQ(studio->Driver().OpenMixers(), 1) << "the mixer device stays open";

    // A later selection closes it first.
    ASSERT_EQ(mixer->SelectConnection(0), kStatusSuccess);
    EXPECT_EQ(studio->Driver().OpenMixers(), 1);
    mixer->GetDeviceID(&b);
    EXPECT_EQ(b, 38);
    // Close releases the mixer device and leaves the mixer disconnected.
    mixer->Close();
    EXPECT_EQ(studio->Driver().OpenMixers(), 0);
    mixer->IsDisconnected(&b);
    EXPECT_EQ(b, 1);
}

// The mixer device of a counted converter that later will not open, or whose
// driver no longer presents the converter line, fails the selection quietly
// and leaves no device open.
TEST_F(MixerTest, SelectionFailsWithoutAWordWhenTheMixerDeviceOrItsConverterLineIsGone) {
    // Each row breaks one counted converter after Open and before SelectConnection.
    struct Case {
        const char* name;
        std::function<void(sim::PelkDriver&, sim::AdapterCard&)> fault;
    };
    const Case cases[] = {
        {"the mixer device will not open", [](sim::PelkDriver& d, sim::AdapterCard&) { d.FailMixerOpen(0, true); }},
        {"no converter line", [](sim::PelkDriver&, sim::AdapterCard& c) { c.Fault().noConverterLine = true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.clear();
        Start({{Card(), Converter(38)}});
        uint16_t count = 0;
        auto mixer = OpenMixer(&count);
        ASSERT_EQ(count, 1);
        c.fault(studio->Driver(), CardAt(0));
        const uint32_t reads = studio->Driver().CallCount(sim::PelkDriver::Call::GetControlDetails);
        // Both faults must fail the selection with no box and no mixer device left open. No
        // control is read either, so GetControlDetails keeps its count and the device ID stays 0.
        EXPECT_EQ(mixer->SelectConnection(0), kStatusFailure);
        EXPECT_TRUE(boxes.empty());
        EXPECT_EQ(studio->Driver().OpenMixers(), 0);
        uint8_t b = 0;
        mixer->IsDisconnected(&b);
        EXPECT_EQ(b, 1);
        mixer->GetDeviceID(&b);
        EXPECT_EQ(b, 0) << "nothing bound";
        EXPECT_EQ(studio->Driver().CallCount(sim::PelkDriver::Call::GetControlDetails), reads);
    }
}

// Open makes a fresh binding: controls bound through the old one must not
// reach through it (it is gone).
TEST_F(MixerTest, OpeningAgainForgetsTheControlsOfTheOldBinding) {
    // Binds the controls through the first Open, then reopens. The adapter controls of the old
    // binding must be forgotten, not reached through it.
    auto mixer = Selected();
    uint32_t value = 0;
    ASSERT_TRUE(orvex::ReadAdapterControl(*mixer, "Device ID", &value));
    mixer->Close();
    ASSERT_EQ(mixer->Open(), kStatusSuccess);
    EXPECT_EQ(mixer->AdapterControl("Device ID"), nullptr);
    EXPECT_FALSE(orvex::ReadAdapterControl(*mixer, "Device ID", &value));
    // Snapshot of every get and set sent to the driver, to show that the unbound calls below send
    // nothing.
    const uint32_t calls = studio->Driver().CallCount(sim::PelkDriver::Call::GetControlDetails) +
                           studio->Driver().CallCount(sim::PelkDriver::Call::SetControlDetails);
    uint8_t b = 0xAA;
    // Unbound, GetDeviceID writes 0 over 0xAA, while GetSerialNumber leaves its output alone.
    mixer->GetDeviceID(&b);
    EXPECT_EQ(b, 0);
    uint32_t serial = 0x12345678;
    mixer->GetSerialNumber(&serial);
    EXPECT_EQ(serial, 0x12345678u);
    mixer->SetSampleRate(1);
    EXPECT_EQ(studio->Driver().CallCount(sim::PelkDriver::Call::GetControlDetails) +
                  studio->Driver().CallCount(sim::PelkDriver::Call::SetControlDetails),
              calls)
        << "nothing went to the driver";
    // Selecting through the new binding restores the identity, so only the stale controls were
    // lost.
    ASSERT_EQ(mixer->SelectConnection(0), kStatusSuccess);
    mixer->GetDeviceID(&b);
    EXPECT_EQ(b, 38) << "selected again, through the new binding";
}

// The list is made with converter 38, then the studio is rebuilt with a Tavi (49) on the same
// card. Selection must check the product again and refuse, closing the mixer device.
TEST_F(MixerTest, AConverterThatTurnedIntoATaviIsRefusedAtSelection) {
    Start({{Card(), Converter(38)}});
    auto mixer = OpenMixer();
    // The converter list was made; now a Tavi sits on that card.
    studio.reset();
    units.clear();
    Start({{Card(), Converter(49)}});
    EXPECT_EQ(mixer->SelectConnection(0), kStatusFailure);
    EXPECT_EQ(studio->Driver().OpenMixers(), 0);
}

// ---- the status block ----

TEST_F(MixerTest, PollAlternatesFastReadsWithAFullReadEveryFiftyMilliseconds) {
    // Output 3 on side 0 gets volume 100, and output 31 on side 1 gets source 7. Only a full read
    // brings them into the block.
    auto mixer = Selected();
    mixer->SetMixerVolume(0, 3, 100, 0);
    mixer->SetMixerSource(1, 31, 7);
    SlowPoll(*mixer);
    uint8_t v = 0;
    mixer->GetMixerVolume(0, 3, &v);
    EXPECT_EQ(v, 100);
    mixer->GetMixerSource(1, 31, &v);
    EXPECT_EQ(v, 7);

    // The fast read carries no output mixer, so the whole output range, from kOutputSource through
    // 64 bytes past kOutputMute, reads 0 until the next full read.
    mixer->Poll();  // within 50 ms: the fast read, which carries no output mixer
    mixer->GetMixerVolume(0, 3, &v);
    EXPECT_EQ(v, 0);
    for (uint32_t i = st::kOutputSource; i < st::kOutputMute + 64; ++i) ASSERT_EQ(mixer->StatusBlock()[i], 0) << i;
    uint8_t clock = 9;
    mixer->GetSyncSource(&clock);
    EXPECT_EQ(clock, 1) << "the settings come with the fast read";

    // The next full read brings the output mixer back.
    SlowPoll(*mixer);
    mixer->GetMixerSource(1, 31, &v);
    EXPECT_EQ(v, 7);
}

// Mute on output 5 side 0. After a full read the volume reads 0 and the mute flag reads 1.
TEST_F(MixerTest, AMutedOutputReadsAsVolumeZeroAndMarksItselfMuted) {
    auto mixer = Selected();
    // As the driver reports it: volume 255.
    mixer->SetMixerMute(0, 5, 1);
    SlowPoll(*mixer);
    uint8_t v = 9, m = 0;
    mixer->GetMixerVolume(0, 5, &v);
    mixer->GetMixerMute(0, 5, &m);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(m, 1);

    // Volume 255 without the mute flag: reading the volume sets the flag.
    auto& block = mixer->StatusBlockForTest();
    // The block interleaves the two sides for each output: side 1 of output 4 is at 1 + 2 × 4 = 9
    // past kOutputVolume and past kOutputMute.
    block[st::kOutputVolume + 1 + 2 * 4] = 255;
    block[st::kOutputMute + 1 + 2 * 4] = 0;
    // GetMixerVolume sees 255 and answers 0, and also writes 1 into the mute byte in the block, so
    // GetMixerMute agrees afterwards.
    mixer->GetMixerVolume(1, 4, &v);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(block[st::kOutputMute + 1 + 2 * 4], 1);
    mixer->GetMixerMute(1, 4, &m);
    EXPECT_EQ(m, 1);
}

TEST_F(MixerTest, OutputVolumesSourcesAndMutesReachTheConverter) {
    auto mixer = Selected();
    // Examples of the register layout: output 2 side A volume is register 136, side B is 138, and
    // output 0 source is 129.
    EXPECT_EQ(mixer->SetMixerVolume(0, 2, 255, 0), kStatusSuccess);
    EXPECT_EQ(UnitAt(0).Register(128 + 8), 254) << "volume 255 is written as 254";
    mixer->SetMixerVolume(7, 2, 30, 0);  // any non-zero input is side B
    EXPECT_EQ(UnitAt(0).Register(128 + 8 + 2), 30);
    mixer->SetMixerSource(0, 0, 3);
    EXPECT_EQ(UnitAt(0).Register(129), 3);

    // Outputs run 0 to 31, so 32, 40 and 255 are out of range. A getter that refuses leaves its
    // output byte at 0x5A.
    EXPECT_EQ(mixer->SetMixerVolume(0, 32, 10, 0), kStatusOutOfRange);
    EXPECT_EQ(mixer->SetMixerSource(0, 32, 1), kStatusOutOfRange);
    EXPECT_EQ(mixer->SetMixerMute(1, 40, 1), kStatusOutOfRange);
    uint8_t v = 0x5A;
    EXPECT_EQ(mixer->GetMixerVolume(0, 32, &v), kStatusOutOfRange);
    EXPECT_EQ(mixer->GetMixerMute(0, 255, &v), kStatusOutOfRange);
    EXPECT_EQ(mixer->GetMixerSource(1, 32, &v), kStatusOutOfRange);
    EXPECT_EQ(v, 0x5A);
}

TEST_F(MixerTest, TrimGroupsAreWrittenInvertedAndReadFromTheBlock) {
    auto mixer = Selected();
    // Groups 0 to 7 map to bits 0 to 7 of register 2. Setting 1 writes 0 to the control, and bit g
    // of the register ends up set.
    for (uint16_t g = 0; g < 8; ++g) {
        SCOPED_TRACE(g);
        ASSERT_EQ(mixer->SetTrim(g, 1), kStatusSuccess);  // setting 1 writes 0 to the control
        EXPECT_NE(UnitAt(0).Register(2) & (1 << g), 0);
        SlowPoll(*mixer);
        uint8_t t = 9;
        mixer->GetTrim(g, &t);
        EXPECT_EQ(t, 1);
        // In the block, each group takes four bytes, and the byte at kTrims + 4 × g holds the 0
        // written to the control.
        EXPECT_EQ(mixer->StatusBlock()[st::kTrims + 4 * g], 0);
        // Settings 0 and 2 both write 1 to the control, so the register bit is cleared and GetTrim
        // reads 0.
        for (uint8_t other : {0, 2}) {
            mixer->SetTrim(g, other);  // any other setting writes 1
            EXPECT_EQ(UnitAt(0).Register(2) & (1 << g), 0);
            SlowPoll(*mixer);
            mixer->GetTrim(g, &t);
            EXPECT_EQ(t, 0);
        }
    }
    uint8_t t = 0x5A;
    // Group 8 is out of range for both calls, and t keeps 0x5A.
    EXPECT_EQ(mixer->SetTrim(8, 1), kStatusOutOfRange);
    EXPECT_EQ(mixer->GetTrim(8, &t), kStatusOutOfRange);
    EXPECT_EQ(t, 0x5A);
}

TEST_F(MixerTest, ClockSourcesGoThroughTheDriverCodes) {
    auto mixer = Selected();
    // Maps each interface code to the driver code in the low three bits of register 3. Codes 0 to
    // 2 match, code 3 becomes 6, and codes 4 to 6 become 3 to 5.
    const uint8_t driverCode[7] = {0, 1, 2, 6, 3, 4, 5};
    for (uint8_t code = 0; code < 7; ++code) {
        SCOPED_TRACE(code);
        ASSERT_EQ(mixer->SetSyncSource(code), kStatusSuccess);
        EXPECT_EQ(UnitAt(0).Register(3) & 7, driverCode[code]);
        SlowPoll(*mixer);
        uint8_t back = 99;
        mixer->GetSyncSource(&back);
        EXPECT_EQ(back, code);
    }
    // Code 7 is out of range and must leave register 3 untouched.
    const uint8_t before = UnitAt(0).Register(3);
    EXPECT_EQ(mixer->SetSyncSource(7), kStatusOutOfRange);
    EXPECT_EQ(UnitAt(0).Register(3), before);

    // Driver code 7 has no interface code. GetSyncSource still returns success but leaves back at
    // 42.
    mixer->StatusBlockForTest()[st::kClockSource] = 7;  // a driver code without an interface code
    uint8_t back = 42;
    EXPECT_EQ(mixer->GetSyncSource(&back), kStatusSuccess);
    EXPECT_EQ(back, 42);
}

TEST_F(MixerTest, SampleRatesAreHertzOnTheControl) {
    auto mixer = Selected();
    // Rate codes 0 to 5 land in bits 4 to 6 of register 3. GetSampleRate gives them back straight
    // away, with no Poll, because it reads the control.
    for (uint8_t code = 0; code < 6; ++code) {
        SCOPED_TRACE(code);
        ASSERT_EQ(mixer->SetSampleRate(code), kStatusSuccess);
        EXPECT_EQ((UnitAt(0).Register(3) >> 4) & 7, code);
        uint8_t back = 99;
        ASSERT_EQ(mixer->GetSampleRate(&back), kStatusSuccess);
        EXPECT_EQ(back, code);
    }
    EXPECT_EQ(mixer->SetSampleRate(6), kStatusOutOfRange);

    // The control holds none of the six rates: a code the card shows as 0 Hz.
    Poke(UnitAt(0), 3, 0x70);
    plat::AdvanceVirtualClock(2000);
    uint8_t back = 42;
    EXPECT_EQ(mixer->GetSampleRate(&back), kStatusOutOfRange);
    EXPECT_EQ(back, 42);

    // A mixer never opened has no rate control, and reports out of range rather than failure.
    COrvexMixer unselected;
    EXPECT_EQ(unselected.GetSampleRate(&back), kStatusOutOfRange) << "no control to read";
}

// Each row names a setter and getter, the value to set, and the register bits that must then hold
// it.
TEST_F(MixerTest, ConverterSettingsReachTheConverterAndComeBackThroughTheBlock) {
    auto mixer = Selected();
    struct Setting {
        const char* name;
        uint32_t (COrvexMixer::*set)(uint8_t);
        uint32_t (COrvexMixer::*get)(uint8_t*);
        uint8_t value;
        uint16_t reg;
        // mask selects the setting's bits in reg, and bits is what they must hold after the set.
        // Register 4 packs two two-bit sources in bits 0 to 3 and one flag in each of bits 4 to 7.
        // SL enable is bit 3 of register 3.
        uint8_t mask, bits;
    } settings[] = {
        {"FPAOutSource", &COrvexMixer::SetFPAOutSource, &COrvexMixer::GetFPAOutSource, 2, 4, 0x03, 0x02},
        {"FPDOutSource", &COrvexMixer::SetFPDOutSource, &COrvexMixer::GetFPDOutSource, 3, 4, 0x0C, 0x0C},
        {"WideWireIn", &COrvexMixer::SetWideWireIn, &COrvexMixer::GetWideWireIn, 1, 4, 0x10, 0x10},
        {"WideWireOut", &COrvexMixer::SetWideWireOut, &COrvexMixer::GetWideWireOut, 1, 4, 0x20, 0x20},
        {"FPMeterSource", &COrvexMixer::SetFPMeterSource, &COrvexMixer::GetFPMeterSource, 1, 4, 0x40, 0x40},
        {"XSlotOutSource", &COrvexMixer::SetXSlotOutSource, &COrvexMixer::GetXSlotOutSource, 1, 4, 0x80, 0x80},
        {"SLEnable", &COrvexMixer::SetSLEnable, &COrvexMixer::GetSLEnable, 1, 3, 0x08, 0x08},
    };
    for (const Setting& s : settings) {
        SCOPED_TRACE(s.name);
        // Member-function pointers let one loop drive every pair. The getter is read after a full
        // read, so the value has to come back through the block.
        ASSERT_EQ((mixer.get()->*s.set)(s.value), kStatusSuccess);
        EXPECT_EQ(UnitAt(0).Register(s.reg) & s.mask, s.bits);
        SlowPoll(*mixer);
        uint8_t back = 99;
        ASSERT_EQ((mixer.get()->*s.get)(&back), kStatusSuccess);
        EXPECT_EQ(back, s.value);
    }
}

// Option A is bit 4 and option B is bit 5 of register 19. Clearing A must leave B set, giving
// 0x20.
TEST_F(MixerTest, XSlotModeAndOptionsLiveInTheModeWord) {
    auto mixer = Selected();
    ASSERT_EQ(mixer->SetXSlotOptionA(1), kStatusSuccess);
    EXPECT_EQ(UnitAt(0).Register(19) & 0x30, 0x10);
    mixer->SetXSlotOptionB(1);
    EXPECT_EQ(UnitAt(0).Register(19) & 0x30, 0x30);
    mixer->SetXSlotOptionA(0);
    EXPECT_EQ(UnitAt(0).Register(19) & 0x30, 0x20) << "option B stays";
    uint8_t on = 9;
    mixer->GetXSlotOptionA(&on);
    EXPECT_EQ(on, 0);
    mixer->GetXSlotOptionB(&on);
    EXPECT_EQ(on, 1);

    // Register 5 is changed on the converter's side, and after 2 ms GetXSlotMode reports mode 1
    // without a Poll.
    Poke(UnitAt(0), 5, 0x08);  // the card locks the front panel
    plat::AdvanceVirtualClock(2000);
    uint8_t mode = 0;
    mixer->GetXSlotMode(&mode);
    EXPECT_EQ(mode, 1);
}

// Meter entries sit in registers 64 to 127. Channel c reads entry (c − 8) mod 64, so 8 reads entry
// 0, 7 and 71 read entry 63, and 72 reads entry 0 again.
TEST_F(MixerTest, MetersComeFromTheBlockByChannelLessEight) {
    auto mixer = Selected();
    Poke(UnitAt(0), 64, 0xA8);   // entry 0: level A, overload
    Poke(UnitAt(0), 127, 0x50);  // entry 63
    SlowPoll(*mixer);
    uint8_t v = 0;
    mixer->GetPeakMeter(8, &v);
    EXPECT_EQ(v, 0xA8);
    mixer->GetOverload(8, &v);
    EXPECT_EQ(v, 1);
    mixer->GetPeakMeter(7, &v);
    EXPECT_EQ(v, 0x50) << "channel 7 wraps to entry 63";
    // Entry 63 holds 0x50, which GetOverload reports as 0, while entry 0's 0xA8 reports 1.
    mixer->GetOverload(71, &v);
    EXPECT_EQ(v, 0);
    mixer->GetPeakMeter(72, &v);
    EXPECT_EQ(v, 0xA8) << "entry (72 - 8) mod 64 = 0";
}

// The block is filled by hand, so each getter is checked against its own offset with no converter
// involved.
TEST_F(MixerTest, StatusBlockGettersReadTheirOffsets) {
    auto mixer = Selected();
    auto& block = mixer->StatusBlockForTest();
    block.fill(0);
    block[st::kRegister5Bit0] = 3;
    block[st::kRegister5Bit1] = 0;
    block[st::kModelVariant] = 96;
    block[st::kStatusWord] = 0x3C;
    block[st::kStatusWord + 1] = 0x40;  // bit 14
    uint8_t v = 0;
    // Register5Bit0 reports any non-zero byte (3 here) as 1, while Register5Bit1 is inverted and
    // reports 1 when its byte is 0.
    mixer->GetRegister5Bit0(&v);
    EXPECT_EQ(v, 1);
    mixer->GetRegister5Bit1(&v);
    EXPECT_EQ(v, 1) << "set when its byte is zero";
    mixer->GetModelVariant(&v);
    EXPECT_EQ(v, 96);
    mixer->GetRegister7Low(&v);
    EXPECT_EQ(v, 0x3C);
    // With the high byte 0x40 (bit 14 of the word), IsVariant1824 reports 1 and IsVariantVT
    // reports 0. With 0x80 (bit 15) the two swap.
    mixer->IsVariant1824(&v);
    EXPECT_EQ(v, 1);
    mixer->IsVariantVT(&v);
    EXPECT_EQ(v, 0);
    block[st::kStatusWord + 1] = 0x80;  // bit 15
    block[st::kRegister5Bit0] = 0;
    block[st::kRegister5Bit1] = 1;
    mixer->IsVariant1824(&v);
    EXPECT_EQ(v, 0);
    mixer->IsVariantVT(&v);
    EXPECT_EQ(v, 1);
    mixer->GetRegister5Bit0(&v);
    EXPECT_EQ(v, 0);
    mixer->GetRegister5Bit1(&v);
    EXPECT_EQ(v, 0);
    mixer->GetSLStatus(&v);
    EXPECT_EQ(v, 0);
}

// Calls the mixer answers without touching the converter. status is the value each must return,
// and clears says whether its byte output is overwritten.
TEST_F(MixerTest, WhatThisPathDoesNotOffer) {
    auto mixer = Selected();
    COrvexMixer& m = *mixer;
    struct Case {
        const char* name;
        std::function<uint32_t(uint8_t*)> call;
        uint32_t status;
        bool clears;  // the byte output becomes 0; otherwise it is left alone
    } cases[] = {
        {"GetStatusTriple", [&](uint8_t* b) { return m.GetStatusTriple(b, b, b); }, 1, false},
        {"SelectBank", [&](uint8_t*) { return m.SelectBank(1); }, 1, false},
        {"WriteXSlotSerialNumber", [&](uint8_t*) { return m.WriteXSlotSerialNumber(0x18001001); }, 1, false},
        {"SetRegisters48To51", [&](uint8_t*) { return m.SetRegisters48To51(5); }, 1, false},
        {"SetRegister5Bit2", [&](uint8_t*) { return m.SetRegister5Bit2(1); }, 1, false},
        {"GetRegister5Bit2", [&](uint8_t* b) { return m.GetRegister5Bit2(b); }, 1, false},
        {"SetXSlotMode", [&](uint8_t*) { return m.SetXSlotMode(1); }, 1, false},
        {"GetRegister5Bit5", [&](uint8_t* b) { return m.GetRegister5Bit5(b); }, 1, false},
        {"GetXSlotSerialNumber", [&](uint8_t*) { uint32_t s = 7; return m.GetXSlotSerialNumber(&s) | (s != 7); }, 1, false},
        {"GetRegister24", [&](uint8_t* b) { return m.GetRegister24(b); }, 1, true},
        {"GetRegister20PlusOne", [&](uint8_t* b) { return m.GetRegister20PlusOne(b); }, 1, true},
        {"GetRegister21PlusOne", [&](uint8_t* b) { return m.GetRegister21PlusOne(b); }, 1, true},
        {"GetWord22PlusOne", [&](uint8_t* b) { uint16_t w = 7; uint32_t r = m.GetWord22PlusOne(&w); *b = static_cast<uint8_t>(w); return r; }, 1, true},
        {"GetWord7", [&](uint8_t*) { uint16_t w = 7; return m.GetWord7(&w) | (w != 7); }, 1, false},
        {"SetRegister27", [&](uint8_t*) { return m.SetRegister27(1); }, 1, false},
        {"RefreshAllRegisters", [&](uint8_t*) { return m.RefreshAllRegisters(); }, 1, false},
        {"GetFirmwareDate", [&](uint8_t*) { uint16_t w = 7; return m.GetFirmwareDate(&w) | (w != 7); }, 1, false},
        {"GetRegister125Bit7", [&](uint8_t* b) { return m.GetRegister125Bit7(b); }, 1, false},
        {"GetPortSampleRate", [&](uint8_t*) { uint32_t r = 7; return m.GetPortSampleRate(0, &r) | (r != 7); }, 1, false},
        {"GetLevelMeter", [&](uint8_t* b) { uint32_t l = 7; return m.GetLevelMeter(0, 0, &l, b) | (l != 7); }, 1, false},
        {"SetMatrixGain", [&](uint8_t*) { return m.SetMatrixGain(0, 0, 1); }, 1, false},
        {"GetMatrixGain", [&](uint8_t*) { int16_t g = 7; return m.GetMatrixGain(0, 0, &g) | (g != 7); }, 1, false},
        {"SetOutputGain", [&](uint8_t*) { return m.SetOutputGain(0, 1); }, 1, false},
        {"GetOutputGain", [&](uint8_t*) { int16_t g = 7; return m.GetOutputGain(0, &g) | (g != 7); }, 1, false},
        {"SetMatrixSwitchA", [&](uint8_t*) { return m.SetMatrixSwitchA(0, 0, 1); }, 1, false},
        {"GetMatrixSwitchA", [&](uint8_t* b) { return m.GetMatrixSwitchA(0, 0, b); }, 1, false},
        {"SetSwitchFlag", [&](uint8_t*) { return m.SetSwitchFlag(0, 1); }, 1, false},
        {"GetSwitchFlag", [&](uint8_t* b) { return m.GetSwitchFlag(0, b); }, 1, false},
        {"SetMatrixSwitchB", [&](uint8_t*) { return m.SetMatrixSwitchB(0, 0, 1); }, 1, false},
        {"GetMatrixSwitchB", [&](uint8_t* b) { return m.GetMatrixSwitchB(0, 0, b); }, 1, false},
        {"GetRegister", [&](uint8_t* b) { return m.GetRegister(9, b); }, 1, true},
        {"SetRegister", [&](uint8_t*) { return m.SetRegister(9, 0x80); }, 1, false},
        {"SetChangeCallback", [&](uint8_t*) { return m.SetChangeCallback(9, 9, nullptr, 0, 0); }, 1, false},
        {"NoOperation", [&](uint8_t*) { return m.NoOperation(123); }, 0, false},
        {"SetMode", [&](uint8_t*) { return m.SetMode(4); }, 0, false},
    };
    // Register 9 is read before the calls so the check after them can show that SetRegister(9,
    // 0x80) never reached the converter.
    const uint8_t reg9 = UnitAt(0).Register(9);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every call starts with 0x5A in its byte output, so both writing 0 and leaving the byte
        // alone can be seen.
        uint8_t out = 0x5A;
        EXPECT_EQ(c.call(&out), c.status);
        EXPECT_EQ(out, c.clears ? 0 : 0x5A);
    }
    // The four predicates all answer false.
    EXPECT_FALSE(m.HasExtendedMixer());
    EXPECT_FALSE(m.GetRegister125Bit2());
    EXPECT_FALSE(m.GetRegister124Bit7());
    EXPECT_FALSE(m.GetRegister42Bit3());
    EXPECT_EQ(UnitAt(0).Register(9), reg9) << "none of them reached the converter";
}

// ---- waits ----

class MixerWaitTest : public MixerTest {
protected:
    // Selected and prepared in SetUp, so every wait test has the programming handle open.
    std::unique_ptr<COrvexMixer> mixer;
    // UseScript comes before PrepareForProgramming so that the device is opened through the
    // scripted table. Resetting reads afterwards leaves only the test's own counter readings
    // counted.
    void SetUp() override {
        MixerTest::SetUp();
        mixer = Selected();
        UseScript();  // the device is opened through the scripted table
        ASSERT_EQ(mixer->PrepareForProgramming(), kStatusSuccess);
        script.reads = 0;
    }
    // The mixer is destroyed first, so it closes its device and mixer handles before the base
    // fixture's teardown runs.
    void TearDown() override {
        mixer.reset();
        MixerTest::TearDown();
    }
};

// Only the low eight bits of the counter are compared. 0 is the reference, and 1, 2, 3 and 4 are
// the four changes, so the wait ends after the sixth reading. The repeated 1 is not a change.
TEST_F(MixerWaitTest, WaitForResponseCountsChangesOfTheLowEightBits) {
    script.readings = {0, 1, 1, 2, 3, 4};
    EXPECT_EQ(mixer->WaitForResponse(4), kStatusSuccess);
    EXPECT_EQ(script.reads, 6u);

    script.reads = 0;
    // Low bytes run 00, 00, 01, 02, 03, 04, so again four changes in six readings. 0x100 to 0x200
    // changes only the upper bits.
    script.readings = {0x100, 0x200, 0x201, 0x302, 0x303, 0x404};
    EXPECT_EQ(mixer->WaitForResponse(4), kStatusSuccess);
    EXPECT_EQ(script.reads, 6u) << "0x100 to 0x200 is no change in bits 0-7";
}

TEST_F(MixerWaitTest, AFailedFirstReadingIsNoReference) {
    // The failed first reading sets no reference. The 5 does, then 6, 7 and 8 count three. The
    // later failed reading is skipped, and 9 is the fourth change, at reading 8.
    script.readings = {std::nullopt, 5, 5, 6, 7, 8, std::nullopt, 9};
    EXPECT_EQ(mixer->WaitForResponse(4), kStatusSuccess);
    EXPECT_EQ(script.reads, 8u) << "changes count from the 5, not from a made-up 0";
}

// A counter that never moves makes the wait give up once three seconds of virtual time have
// passed, and no more than 10 ms after that.
TEST_F(MixerWaitTest, ACounterThatNeverChangesFailsAfterThreeSeconds) {
    script.freeze = [] { return true; };
    const uint64_t start = plat::ClockMicros();
    EXPECT_EQ(mixer->WaitForResponse(4), kStatusFailure);
    const uint64_t elapsed = plat::ClockMicros() - start;
    EXPECT_GE(elapsed, 3'000'000u);
    EXPECT_LT(elapsed, 3'010'000u);
}

// With nothing to wait for, the counter is read twice. The block filled with 0xEE must be replaced
// by fresh meter data.
TEST_F(MixerWaitTest, WaitingForNoAnswerReadsOnceAndRefreshesTheBlock) {
    script.readings = {1, 2};
    mixer->StatusBlockForTest().fill(0xEE);
    EXPECT_EQ(mixer->WaitForResponse(0), kStatusSuccess);
    EXPECT_EQ(script.reads, 2u);
    EXPECT_NE(mixer->StatusBlock()[st::kPeakMeters], 0xEE) << "the wait ends with a Poll";
}

// Without PrepareForProgramming there is no device handle. Every request fails at once, with under
// 1 ms of virtual time spent and no counter request reaching the card.
TEST_F(MixerTest, WithoutTheDeviceTheRequestsFailAtOnce) {
    auto mixer = Selected();
    const uint64_t start = plat::ClockMicros();
    EXPECT_EQ(mixer->WaitForResponse(4), kStatusFailure);
    EXPECT_LT(plat::ClockMicros() - start, 1000u);
    // A failed status request leaves its output at 0x5A.
    uint8_t status = 0x5A;
    EXPECT_EQ(mixer->GetProgrammingStatus(&status), kStatusFailure);
    EXPECT_EQ(status, 0x5A);
    const uint8_t packet[128] = {};
    EXPECT_EQ(mixer->WriteFirmwarePacket(packet, 128), kStatusFailure);
    EXPECT_EQ(mixer->RequestVerifyPacket(), kStatusFailure);
    EXPECT_EQ(mixer->SetProgrammingComplete(), kStatusFailure);
    EXPECT_EQ(mixer->CancelProgramming(), kStatusFailure);
    EXPECT_EQ(mixer->SelectXSlotFirmware(1), kStatusFailure);
    // Selecting slot 0 succeeds even without the handle.
    EXPECT_EQ(mixer->SelectXSlotFirmware(0), kStatusSuccess);
    EXPECT_EQ(CardAt(0).RequestCount(adapter::kIoctlResponseCounter), 0u);
}

// ---- PrepareForProgramming ----

TEST_F(MixerTest, PrepareForProgrammingPutsConverterAndCardIntoTheProgrammingState) {
    // The alternate bank holds 27. Wide wire in and out are switched on first so that preparation
    // can be seen to clear them.
    sim::OrvexUnit::Config unit = Converter(38);
    unit.bankRevision = {28, 27};
    auto mixer = Selected(unit);
    mixer->SetWideWireIn(1);
    mixer->SetWideWireOut(1);
    // One second passes first, so any earlier wait has ended before the preparation is timed.
    plat::AdvanceVirtualClock(1'000'000);
    const uint64_t start = plat::ClockMicros();
    ASSERT_EQ(mixer->PrepareForProgramming(), kStatusSuccess);
    const uint64_t elapsed = plat::ClockMicros() - start;

    // Register 3 must end with driver code 0 in bits 0 to 2, rate code 5 in bits 4 to 6, and bit 3
    // set.
    const uint8_t r3 = UnitAt(0).Register(3);
    EXPECT_EQ(r3 & 7, 0) << "internal clock";
    EXPECT_EQ((r3 >> 4) & 7, 5) << "192 kHz";
    EXPECT_EQ(r3 & 0x08, 0x08) << "SL enabled";
    EXPECT_EQ(UnitAt(0).Register(4) & 0x30, 0) << "no wide wire";
    // The card's own controls are changed as well: preferred source 4 and settings 0 to 2 cleared.
    EXPECT_EQ(CardAt(0).PreferredSource(), 4);
    EXPECT_EQ(CardAt(0).CardSetting(0), 0);
    EXPECT_EQ(CardAt(0).CardSetting(1), 0);
    EXPECT_EQ(CardAt(0).CardSetting(2), 0);
    EXPECT_TRUE(mixer->HasDeviceHandle());
    EXPECT_EQ(mixer->AdapterInformation()[19], 38) << "product ID in bits 24-31 of the word at 16";
    uint8_t alternate = 0;
    mixer->GetAlternateFirmwareRevision(&alternate);
    EXPECT_EQ(alternate, 27);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(Log().find("PrepareForProgramming"), std::string::npos);
    // Three waits for the card's input to lock again after clock, rate and SL changes.
    EXPECT_GE(elapsed, 3 * CardAt(0).Settings().lockMicros);
    EXPECT_LT(elapsed, 3 * CardAt(0).Settings().lockMicros + 100'000);

    // A second preparation reopens the device: one handle at a time.
    ASSERT_EQ(mixer->PrepareForProgramming(), kStatusSuccess);
    EXPECT_EQ(studio->Driver().OpenDevices(), 1);
    mixer.reset();
    EXPECT_EQ(studio->Driver().OpenDevices(), 0) << "the destructor closes the device";
    EXPECT_EQ(studio->Driver().OpenMixers(), 0);
}

// One preparation failure. The fault is set up after selection and before PrepareForProgramming is
// called.
struct PrepareCase {
    const char* name;
    // Sets up the fault; the card, its converter and the counter script are at hand.
    std::function<void(sim::PelkDriver&, sim::AdapterCard&, sim::OrvexUnit&, CounterScript&)> fault;
    // Status PrepareForProgramming must return: 1 for failure, or 0 where the sequence goes on
    // past its warnings.
    uint32_t status;
    std::vector<std::string> boxes;   // in order, all captioned "COrvexMixer"
    std::vector<std::string> logged;  // after "COrvexMixer::PrepareForProgramming: "
};

// gtest prints a parameter with PrintTo when it exists, so a failing row is named instead of
// dumped as bytes.
void PrintTo(const PrepareCase& c, std::ostream* os) { *os << c.name; }

class PrepareFailures : public MixerTest, public ::testing::WithParamInterface<PrepareCase> {};

// Rate code from bits 4 to 6 of register 3. 5 is the code that preparation sets.
uint8_t RateCode(const sim::OrvexUnit& u) { return (u.Register(3) >> 4) & 7; }

// Checks the boxes in their order, then each expected log line at or after the previous one.
// Finally, every "PrepareForProgramming: " line in the log is counted, so an extra line fails the
// row too.
TEST_P(PrepareFailures, EachFailureSaysSoInOrder) {
    const PrepareCase& c = GetParam();
    auto mixer = Selected();
    UseScript();
    c.fault(studio->Driver(), CardAt(0), UnitAt(0), script);
    EXPECT_EQ(mixer->PrepareForProgramming(), c.status);
    EXPECT_EQ(BoxTexts(), c.boxes);
    for (const Box& b : boxes) {
        EXPECT_EQ(b.caption, "COrvexMixer");
        EXPECT_EQ(b.type, plat::mb::Ok | plat::mb::IconWarning);
    }
    const std::string log = Log();
    size_t at = 0;
    for (const std::string& line : c.logged) {
        // Searching from at keeps the expected lines in order. A line that is not found sets at to
        // npos, so the lines after it are not found either.
        at = log.find("COrvexMixer::PrepareForProgramming: " + line + "\n", at);
        EXPECT_NE(at, std::string::npos) << line;
    }
    size_t lines = 0;
    // The search restarts one past each hit, so each occurrence is counted once.
    for (size_t p = log.find("PrepareForProgramming: "); p != std::string::npos; p = log.find("PrepareForProgramming: ", p + 1)) ++lines;
    EXPECT_EQ(lines, c.logged.size());
}

// Read together, the rows give the sequence's order: clock to internal and its wait, lock 1, the
// card's settings and response wait 1, the rate and its wait, lock 2, response wait 2, the SL
// change, lock 3, then response wait 3.
INSTANTIATE_TEST_SUITE_P(
    Rows, PrepareFailures,
    ::testing::Values(
        PrepareCase{"DeviceMissing", [](auto& d, auto&, auto&, auto&) { d.FailDeviceOpen(0, true); }, 1,
                    {"Unable to locate the Pelk driver!"}, {"Unable to locate the Pelk driver!"}},
        PrepareCase{"AnotherProgramHoldsTheDeviceForWriting",
                    [](auto& d, auto&, auto&, auto&) {
                        using D = sim::PelkDriver;
                        // Another program holding the device for writing, sharing only reading,
                        // makes the mixer's own open fail. The message is the same as for a device
                        // that is missing.
                        ASSERT_NE(d.CreateFile("\\\\.\\C2Mixer0", {D::kGenericRead | D::kGenericWrite, D::kShareRead,
                                                                    D::kOpenExisting}),
                                  plat::kInvalidFile);
                    },
                    1, {"Unable to locate the Pelk driver!"}, {"Unable to locate the Pelk driver!"}},
        PrepareCase{"InformationRequestFails",
                    [](auto&, auto& card, auto&, auto&) { card.Fault().failCode = adapter::kIoctlAdapterInformation; },
                    1, {}, {"DeviceIoControl FAILED!"}},
        PrepareCase{"ClockNeverInternal", [](auto&, auto& card, auto&, auto&) { card.Fault().clockStuck = true; }, 0,
                    {"TIMEOUT: Unable to set Orvex Clock Source to Internal!",
                     "Unable to set Orvex Clock Source to Internal!"},
                    {"TIMEOUT: Unable to set Orvex Clock Source to Internal!",
                     "Unable to set Orvex Clock Source to Internal!"}},
        PrepareCase{"SilentConverter", [](auto&, auto&, auto&, auto& s) { s.freeze = [] { return true; }; }, 1,
                    {"PrepareForProgramming WaitForResponse (Set SyncSource) Failed!",
                     "Unable to set Orvex Clock Source to Internal!", "PrepareForProgramming WaitForResponse1 Failed!"},
                    {"WaitForResponse (Set SyncSource) Failed!", "Unable to set Orvex Clock Source to Internal!",
                     "WaitForResponse1 Failed!"}},
        PrepareCase{"LockNeverComes", [](auto&, auto& card, auto&, auto&) { card.Fault().neverLocks = true; }, 1,
                    {"PrepareForProgramming WaitForLock1 Failed!"}, {"WaitForLock1 Failed!"}},
        PrepareCase{"AnswersStopAfterTheCardSettings",
                    [](auto&, auto& card, auto&, auto& s) { s.freeze = [&card] { return card.PreferredSource() == 4; }; },
                    1, {"PrepareForProgramming WaitForResponse1 Failed!"}, {"WaitForResponse1 Failed!"}},
        PrepareCase{"RateNeverReaches192k", [](auto&, auto& card, auto&, auto&) { card.Fault().rateCeilingHz = 96000; },
                    1, {"TIMEOUT: Unable to set Orvex Samplerate!"}, {"TIMEOUT: Unable to set Orvex Samplerate!"}},
        PrepareCase{"AnswersStopAtTheRateChange",
                    [](auto&, auto&, auto& unit, auto& s) { s.freeze = [&unit] { return RateCode(unit) == 5; }; }, 1,
                    {"PrepareForProgramming WaitForResponse (Set SampleRate) Failed!"},
                    {"WaitForResponse (Set SampleRate) Failed!"}},
        PrepareCase{"LockLostForGoodAtTheRateChange",
                    [](auto&, auto& card, auto& unit, auto& s) {
                        // The freeze never stops the counter. It only watches for rate code 5 and
                        // then takes the card's lock away for good, so lock 2 is the first wait to
                        // fail.
                        s.freeze = [&card, &unit] {
                            if (RateCode(unit) == 5) card.Fault().neverLocks = true;
                            return false;
                        };
                    },
                    1, {"PrepareForProgramming WaitForLock2 Failed!"}, {"WaitForLock2 Failed!"}},
        PrepareCase{"AnswersStopAfterTheRateLock",
                    [](auto&, auto&, auto& unit, auto& s) {
                        // The stored function can be copied and called as const, so the time rate
                        // code 5 was first seen is kept behind a shared pointer that every copy
                        // reads and writes.
                        auto since = std::make_shared<uint64_t>(0);
                        s.freeze = [&unit, since] {
                            if (RateCode(unit) != 5) return false;
                            if (*since == 0) *since = plat::ClockMicros();
                            // The counter keeps moving for 20 ms after the rate change, long
                            // enough for the rate wait and lock 2 to pass, and then freezes, so
                            // response wait 2 fails.
                            return plat::ClockMicros() - *since > 20'000;
                        };
                    },
                    1, {"PrepareForProgramming WaitForResponse2 Failed!"}, {"WaitForResponse2 Failed!"}},
        PrepareCase{"LockLostForGoodAtTheSLChange",
                    [](auto&, auto& card, auto& unit, auto& s) {
                        // When the rate first reaches code 5, the card is told that the next lock
                        // loss is the last. That loss comes with the SL change, so lock 3 never
                        // returns.
                        s.freeze = [&card, &unit] {
                            if (RateCode(unit) == 5 && card.Fault().neverLocksAfterLosses == 0)
                                card.Fault().neverLocksAfterLosses = card.LockLosses() + 1;
                            return false;
                        };
                    },
                    1, {"PrepareForProgramming WaitForLock3 Failed!"}, {"WaitForLock3 Failed!"}},
        PrepareCase{"AnswersStopAfterTheSLChange",
                    [](auto&, auto&, auto& unit, auto& s) { s.freeze = [&unit] { return (unit.Register(3) & 0x08) != 0; }; },
                    1, {"PrepareForProgramming WaitForResponse3 Failed!"}, {"WaitForResponse3 Failed!"}}),
    [](const ::testing::TestParamInfo<PrepareCase>& info) { return std::string(info.param.name); });

// With the clock stuck on driver code 1, the clock loop runs its three seconds and shows its
// boxes. The sequence still sets the card and the rate and returns success.
TEST_F(MixerTest, TheClockLoopTimesOutOnceThenTheSequenceGoesOn) {
    auto mixer = Selected();
    CardAt(0).Fault().clockStuck = true;
    const uint64_t start = plat::ClockMicros();
    ASSERT_EQ(mixer->PrepareForProgramming(), kStatusSuccess);
    EXPECT_GE(plat::ClockMicros() - start, 3'000'000u) << "the loop ran its three seconds";
    EXPECT_EQ(UnitAt(0).Register(3) & 7, 1) << "still on the external clock";
    EXPECT_EQ(CardAt(0).PreferredSource(), 4) << "the card's controls were set after the boxes";
    EXPECT_EQ((UnitAt(0).Register(3) >> 4) & 7, 5);
}

// Each row times a wait that can never end.
TEST_F(MixerTest, EachWaitOfThePreparationGivesUpAfterThreeSeconds) {
    const struct {
        const char* name;
        std::function<void(sim::AdapterCard&)> fault;
        uint64_t atLeast, below;  // microseconds
    } rows[] = {
        // the lock wait right after the clock loop
        {"lock", [](sim::AdapterCard& c) { c.Fault().neverLocks = true; }, 3'000'000, 3'100'000},
        // the first lock (250 ms), then the rate loop
        {"rate", [](sim::AdapterCard& c) { c.Fault().rateCeilingHz = 96000; }, 3'250'000, 3'400'000},
    };
    // Each row builds its own studio. The mixer is destroyed at the end of the row so that it
    // releases its handles before the next Start.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto mixer = Selected();
        row.fault(CardAt(0));
        const uint64_t start = plat::ClockMicros();
        EXPECT_EQ(mixer->PrepareForProgramming(), kStatusFailure);
        const uint64_t elapsed = plat::ClockMicros() - start;
        EXPECT_GE(elapsed, row.atLeast);
        EXPECT_LT(elapsed, row.below);
        mixer.reset();
    }
}

// ---- programming requests ----

TEST_F(MixerTest, SelectXSlotFirmwareForgivesOnlyTheConverterItself) {
    // The converter carries a DiZo X-Slot card, so slot 1 can be selected, and bit 4 of register 5
    // follows the choice.
    sim::OrvexUnit::Config unit = Converter(38);
    unit.card.id = orvex::kXSlotDiZo;
    auto mixer = Selected(unit);
    ASSERT_EQ(mixer->PrepareForProgramming(), kStatusSuccess);
    ASSERT_EQ(mixer->SelectXSlotFirmware(1), kStatusSuccess);
    EXPECT_EQ(UnitAt(0).Register(5) & 0x10, 0x10);
    ASSERT_EQ(mixer->SelectXSlotFirmware(0), kStatusSuccess);
    EXPECT_EQ(UnitAt(0).Register(5) & 0x10, 0);

    // With the request failing, slot 0 still reports success, while slot 1 fails and bit 4 stays
    // clear.
    CardAt(0).Fault().failCode = adapter::kIoctlSelectXSlotFirmware;
    EXPECT_EQ(mixer->SelectXSlotFirmware(0), kStatusSuccess) << "slot 0 succeeds even when the request fails";
    EXPECT_EQ(mixer->SelectXSlotFirmware(1), kStatusFailure);
    EXPECT_EQ(UnitAt(0).Register(5) & 0x10, 0);
}

// The default converter has no X-Slot card, so slot 1 is refused even with the handle open. Slot 0
// still succeeds.
TEST_F(MixerTest, AConverterWithoutAnXSlotCardCannotTargetIt) {
    auto mixer = Selected();
    ASSERT_EQ(mixer->PrepareForProgramming(), kStatusSuccess);
    EXPECT_EQ(mixer->SelectXSlotFirmware(1), kStatusFailure);
    EXPECT_EQ(mixer->SelectXSlotFirmware(0), kStatusSuccess);
}

// Selecting and erasing the alternate bank share one warning text when their request fails.
TEST_F(MixerTest, BankRequestsThatFailSayTheyCouldNotErase) {
    auto mixer = Selected();
    ASSERT_EQ(mixer->PrepareForProgramming(), kStatusSuccess);
    struct {
        uint32_t code;
        uint32_t (COrvexMixer::*call)();
    } rows[] = {{adapter::kIoctlSelectAlternateBank, &COrvexMixer::SelectAlternateBank},
                {adapter::kIoctlEraseAlternateBank, &COrvexMixer::EraseAlternateBank}};
    for (const auto& row : rows) {
        boxes.clear();
        CardAt(0).Fault().failCode = row.code;
        EXPECT_EQ((mixer.get()->*row.call)(), kStatusFailure);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, "Unable to retrieve erase the Orvex firmware!");
        EXPECT_EQ(boxes[0].caption, "COrvexMixer");
    }
    // After both failures the unit's JudgeBank still reports that the bank boots.
    EXPECT_TRUE(UnitAt(0).JudgeBank(false, 1).boots) << "nothing was erased";
}

// With the converter running from bank 1, the status's low byte is kProgRunningBank. A failed
// request leaves status at 0x5A.
TEST_F(MixerTest, ProgrammingStatusIsTheLowByteOfTheCardsAnswer) {
    sim::OrvexUnit::Config unit = Converter(38);
    unit.runningBank = 1;
    auto mixer = Selected(unit);
    ASSERT_EQ(mixer->PrepareForProgramming(), kStatusSuccess);
    uint8_t status = 0;
    ASSERT_EQ(mixer->GetProgrammingStatus(&status), kStatusSuccess);
    EXPECT_EQ(status, orvex::kProgRunningBank);
    CardAt(0).Fault().failCode = adapter::kIoctlProgrammingStatus;
    status = 0x5A;
    EXPECT_EQ(mixer->GetProgrammingStatus(&status), kStatusFailure);
    EXPECT_EQ(status, 0x5A);
}

}  // namespace
