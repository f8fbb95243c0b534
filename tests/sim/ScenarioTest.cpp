// Scenario files of simulation mode: every built-in one reads, and a bad one
// is reported with its file, line and key. The studio's report at the power
// cycle: what every unit and card boots, a summary line for every update by
// any path, and the scenario faults that never struck.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/Log.h"
#include "platform/Platform.h"
#include "protocol/RemoteMessages.h"
#include "sim/studio/Scenario.h"
#include "sim/studio/Studio.h"
#include "tests/support/BankImage.h"
#include "tests/support/TempDir.h"

namespace {

// Checks the built-in list in two ways: each expected name must be in it, and every listed name
// must load with at least one unit and a description.
TEST(Scenario, EveryBuiltInScenarioReads) {
    const std::vector<std::string> names = sim::BuiltInScenarioNames();
    for (const char* expected : {"default", "di-zo", "vi-rizo", "va-vovuz", "do-zaz", "do-zaz-down", "do-zaz-first",
                                 "orvex8-blank-serial", "orvex16-blank-serial", "fails-mid-update", "din"})
        EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
    for (const std::string& name : names) {
        sim::Scenario s;
        std::string error;
        EXPECT_TRUE(sim::LoadScenario(name, &s, &error)) << error;
        EXPECT_FALSE(s.units.empty()) << name;
        EXPECT_FALSE(s.description.empty()) << name;
    }
}

TEST(Scenario, TheDefaultStudio) {
    sim::Scenario s;
    std::string error;
    // An empty name loads the scenario named "default".
    ASSERT_TRUE(sim::LoadScenario("", &s, &error)) << error;
    EXPECT_EQ(s.name, "default");
    // The default has 0 bytes per second, while the "din" built-in loaded below has 3125; the two
    // differ only in what is checked here.
    EXPECT_EQ(s.bytesPerSecond, 0u);
    EXPECT_EQ(s.eraseMicros, 4'000'000u);
    EXPECT_EQ(s.packetMicros, 1'000u);
    ASSERT_EQ(s.units.size(), 1u);
    const sim::UnitSpec& u = s.units[0];
    EXPECT_EQ(u.deviceId, 38);
    EXPECT_EQ(u.port, "Studio A");
    EXPECT_EQ(u.firmware, (std::array<uint8_t, 2>{28, 28}));
    EXPECT_EQ(u.runningBank, 0);
    EXPECT_EQ(u.pcb, 2);
    // The serial is given as ten digits and stored packed into 32 bits; the label in the next test
    // is packed the same way.
    EXPECT_EQ(u.serial, 0x26C0F07Bu);  // 26 12 15 0123
    EXPECT_EQ(u.card.kind, 0);
    EXPECT_EQ(u.fault.kind, sim::FaultSpec::kNone);

    // The same Scenario object is loaded again, so a second load has to replace the earlier
    // values, not add to them.
    ASSERT_TRUE(sim::LoadScenario("din", &s, &error)) << error;
    EXPECT_EQ(s.bytesPerSecond, 3125u);
}

TEST(Scenario, EveryKeyIsRead) {
    // Sets every key the parser knows at least once, so a key that is read into the wrong field,
    // or not read at all, shows up as a wrong value below.
    const char* text = R"toml(description = "all of it"
[link]
pacing = 31250
latency_ms = 1.5
[times]
erase_ms = 100
packet_ms = 0.25
serial_store_ms = 7
report_interval_ms = 3
[[unit]]
model = "Orvex(n)"
port = "P"
firmware = [5, 6]
running_bank = 2
pcb = "NC"
serial = "blank"
label = "2612150123"
  [unit.card]
  kind = "DO-ZAZ"
  firmware = 5
  firmware_minor = 30
  pcb = "C"
  serial = "3211020003"
  label = "3212010001"
  [unit.fault]
  kind = "power-loss"
  at = 12
[[unit]]
model = 128
  [unit.fault]
  kind = "silent-at-packet"
  at = 830
)toml";
    sim::Scenario s;
    std::string error;
    ASSERT_TRUE(sim::ParseScenario(text, "x.toml", &s, &error)) << error;
    EXPECT_EQ(s.bytesPerSecond, 31250u);
    // Millisecond values may be fractional and are turned into whole microseconds: latency_ms 1.5
    // gives 1 500, and packet_ms 0.25 gives 250.
    EXPECT_EQ(s.latencyMicros, 1500u);
    EXPECT_EQ(s.eraseMicros, 100'000u);
    EXPECT_EQ(s.packetMicros, 250u);
    EXPECT_EQ(s.serialStoreMicros, 7'000u);
    EXPECT_EQ(s.reportIntervalMicros, 3'000u);
    ASSERT_EQ(s.units.size(), 2u);
    const sim::UnitSpec& u = s.units[0];
    EXPECT_EQ(u.deviceId, 38);
    EXPECT_EQ(u.variant, 96);
    EXPECT_EQ(u.firmware, (std::array<uint8_t, 2>{5, 6}));
    // running_bank is counted from 1 in the file and from 0 in UnitSpec, so 2 becomes 1.
    EXPECT_EQ(u.runningBank, 1);
    // Both pcb spellings are mapped to numbers: "NC" gives 0 here, and the card's "C" gives 3.
    EXPECT_EQ(u.pcb, 0);
    // serial = "blank" is stored as 0.
    EXPECT_EQ(u.serial, 0u);
    EXPECT_EQ(u.card.kind, 50);
    EXPECT_EQ(u.card.firmware, 5);
    EXPECT_EQ(u.card.firmwareMinor, 30);
    EXPECT_EQ(u.card.pcb, 3);
    EXPECT_EQ(u.card.serial, 0x32B02003u);  // 32 11 02 0003: the card's own kind in the top byte
    EXPECT_EQ(u.label, 0x26C0F07Bu);
    EXPECT_EQ(u.card.label, 0x32C01001u);
    EXPECT_EQ(u.fault.kind, sim::FaultSpec::kPowerLoss);
    EXPECT_EQ(u.fault.at, 12u);
    // A model given as a number becomes the deviceId unchanged, and a unit with no port gets a
    // default name built from its position: the second unit gets "Studio Port 2".
    EXPECT_EQ(s.units[1].deviceId, 128);
    EXPECT_EQ(s.units[1].port, "Studio Port 2");
    EXPECT_EQ(s.units[1].fault.kind, sim::FaultSpec::kSilentAtPacket);
    EXPECT_EQ(s.units[1].fault.at, 830u);
    // FaultKindName turns the kind back into the same text the file uses, so a fault read from a
    // file can be reported with its original spelling.
    EXPECT_STREQ(sim::FaultKindName(s.units[1].fault.kind), "silent-at-packet");
}

// Each case gives a file text and the start of the error it must produce: file name, line, dotted
// key path with a 1-based unit index, then the reason.
TEST(Scenario, ABadFileIsReportedWithItsLineAndKey) {
    struct Case {
        const char* text;
        // Only a prefix of the error is given, because some messages continue with the list of
        // allowed values.
        const char* error;
    } cases[] = {
        {"description = \"x\"\n", "s.toml:1: unit: is missing"},
        {"[[unit]]\nmodel = \"Orvex 32\"\n", "s.toml:2: unit[1].model: must be one of"},
        {"[[unit]]\nport = \"A\"\ncolour = \"red\"\n", "s.toml:3: unit[1].colour: unknown key"},
        {"[[unit]]\nfirmware = [28]\n", "s.toml:2: unit[1].firmware: must be two revisions"},
        {"[[unit]]\nfirmware = [28, 64]\n", "s.toml:2: unit[1].firmware: must be two revisions"},
        {"[[unit]]\nrunning_bank = 3\n", "s.toml:2: unit[1].running_bank: must be from 1 to 2"},
        {"[[unit]]\nrunning_bank = 1e300\n", "s.toml:2: unit[1].running_bank: must be a whole number"},
        {"[[unit]]\nrunning_bank = 2.0\n", "s.toml:2: unit[1].running_bank: must be a whole number"},
        {"[[unit]]\nfirmware = [1e300, 28]\n", "s.toml:2: unit[1].firmware: must be two revisions"},
        {"[[unit]]\nserial = \"26121501\"\n", "s.toml:2: unit[1].serial: must be \"blank\" or ten digits"},
        {"[[unit]]\nserial = \"2612640001\"\n", "s.toml:2: unit[1].serial: must be"},
        {"[[unit]]\n[unit.card]\nkind = \"VA-VOVUZ\"\nserial = \"1517000608\"\n", "s.toml:4: unit[1].card.serial: must be"},
        {"[[unit]]\npcb = \"b\"\n", "s.toml:2: unit[1].pcb: must be \"NC\" or a letter"},
        {"[[unit]]\n[unit.card]\nfirmware = 3\n", "s.toml:2: unit[1].card.kind: is missing"},
        {"[[unit]]\n[unit.card]\nkind = \"XX\"\n", "s.toml:3: unit[1].card.kind: must be one of"},
        {"[[unit]]\n[unit.fault]\nkind = \"smoke\"\n",
         "s.toml:3: unit[1].fault.kind: must be \"fail-packet\", \"corrupt-read-back\", \"drop-answer\", "
         "\"silent-after\", \"silent-at-packet\", \"power-loss\", \"download-fails\", \"clock-stuck\" or \"never-locks\""},
        {"[link]\npacing = \"fast\"\n[[unit]]\n", "s.toml:2: link.pacing: must be \"unpaced\", \"din\""},
        {"[times]\nerase_ms = -1\n[[unit]]\n", "s.toml:2: times.erase_ms: must be from 0 to 600000"},
        {"[link]\nlatency_ms = nan\n[[unit]]\n", "s.toml:2: link.latency_ms: must be from 0 to 600000"},
        {"[times]\npacket_ms = -nan\n[[unit]]\n", "s.toml:2: times.packet_ms: must be from 0 to 600000"},
        // Letters outside ASCII where the parser looks for whitespace (toml++ 3.3.0 once took a wrong turn there).
        {"[[unit]]\nport = \"A\"\xc3\xa9\n", "s.toml:2: "},
        {"\xd0\x96on = \"o\"\n", "s.toml:1: "},
        {"[times]\nreport_interval_ms = 0\n[[unit]]\n", "s.toml:2: times.report_interval_ms: must be above 0"},
        {"[[unit]]\nport = 5\n", "s.toml:2: unit[1].port: must be a text in quotes"},
        {"[[unit]\n", "s.toml:1: "},
        {"unit = 3\n", "s.toml:1: unit: must be one or more [[unit]] tables"},
    };
    // Every Case uses a fresh Scenario and error, so no case can pass on what an earlier one left
    // behind.
    for (const Case& c : cases) {
        sim::Scenario s;
        std::string error;
        EXPECT_FALSE(sim::ParseScenario(c.text, "s.toml", &s, &error)) << c.text;
        // rfind(c.error, 0) only looks for a match at position 0, so this is a starts-with check;
        // it returns 0 only when the error begins with the expected text.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << " -> " << error;
    }
}

TEST(Scenario, TextsOutsideAsciiAreKept) {
    sim::Scenario s;
    std::string error;
    // Raw UTF-8 bytes go into the description, the port and a trailing comment; the comment must
    // be skipped and the two texts kept byte for byte.
    ASSERT_TRUE(sim::ParseScenario("description = \"Caf\xc3\xa9 \xd0\x96\"\n[[unit]]\nport = \"\xce\xa3tudio\" # \xc3\xa9\n",
                                   "s.toml", &s, &error))
        << error;
    EXPECT_EQ(s.description, "Caf\xc3\xa9 \xd0\x96");
    EXPECT_EQ(s.units[0].port, "\xce\xa3tudio");
}

TEST(Scenario, AFileIsReadByPathAndAMissingOneNamesTheBuiltIns) {
    TempDir dir;
    // Writing a second time to the same path replaces the file, since std::ofstream truncates by
    // default.
    const std::string path = dir / "mine.toml";
    std::ofstream(path) << "[[unit]]\nmodel = \"Orvex 8\"\nport = \"Mine\"\n";
    sim::Scenario s;
    std::string error;
    ASSERT_TRUE(sim::LoadScenario(path, &s, &error)) << error;
    // A scenario loaded from a file is named by the path as given, not by the file's stem.
    EXPECT_EQ(s.name, path);
    // The model "Orvex 8" gives deviceId 39, while the default's model gives 38.
    EXPECT_EQ(s.units.at(0).deviceId, 39);

    std::ofstream(path) << "[[unit]]\nmodel = \"Orvex 8\"\nmodl = 1\n";
    EXPECT_FALSE(sim::LoadScenario(path, &s, &error));
    // An error in a file that was read from a path carries that full path, followed by the line
    // number.
    EXPECT_EQ(error, path + ":3: unit[1].modl: unknown key");

    EXPECT_FALSE(sim::LoadScenario(dir / "none.toml", &s, &error));
    // A name that is neither a file nor a built-in gets an error that lists the built-ins; this
    // checks the start of it and that "default" is among them.
    EXPECT_EQ(error.rfind(dir / "none.toml: no such file, and no built-in scenario of that name (built in: ", 0), 0u)
        << error;
    EXPECT_NE(error.find("default"), std::string::npos);
}

// ---- the studio's report ----

using Bytes = std::vector<uint8_t>;

// A studio of one scenario, its units driven with raw host messages on the virtual clock.
class StudioReport : public ::testing::Test {
protected:
    // Each test gets its own directory, so the OrvexUpdate.log read by LogLines only holds that
    // test's lines.
    TempDir dir;
    // Declared after dir, so it is built once the directory exists and destroyed before the
    // directory is.
    ChangeDir cd{dir.path};
    std::unique_ptr<sim::Studio> studio;

    // Every clock read in these tests comes from the virtual clock, so time moves only when Step
    // advances it.
    void SetUp() override { plat::UseVirtualClock(true); }
    void TearDown() override {
        // The studio is destroyed before the log is closed.
        studio.reset();
        orvex::LogClose();
    }
    // A file that fails to parse stops the test right here, through the ASSERT in this void
    // helper; no studio is made for it.
    void Open(const std::string& toml) {
        sim::Scenario scenario;
        std::string error;
        ASSERT_TRUE(sim::ParseScenario(toml, "test.toml", &scenario, &error)) << error;
        studio = std::make_unique<sim::Studio>(scenario);
        studio->Install();
    }
    // Every message goes to unit 0 and is stamped with the current virtual time.
    void Send(const Bytes& bytes) { studio->Unit(0).Receive(bytes.data(), bytes.size(), plat::ClockMicros()); }
    void Cmd(uint8_t command) { Send(orvex::EncodeCommand(command)); }
    void Step(uint64_t micros) {
        // The clock is moved first and the studio pumped after, so the pump sees every event that
        // has fallen due by the new time.
        plat::AdvanceVirtualClock(micros);
        studio->Pump();
    }
    // Erase (with the bank chosen first, if any), packets, read-backs, and the completion, if any.
    void Update(uint8_t select, const Bytes& image, uint32_t packets, uint32_t readBacks, uint8_t complete) {
        // A select of 0 means no bank is chosen first and a complete of 0 means no completion is
        // sent; image must hold at least 128 × packets bytes, since packet k is taken from offset
        // 128 × k.
        if (select) Cmd(select);
        Cmd(orvex::kCmdPrefix);
        Cmd(orvex::kCmdErase);
        // 50 ms covers the 40 ms erase_ms of kUnitWithCard, and each 2 ms step below covers its
        // packet_ms of 1.
        Step(50'000);
        for (uint32_t k = 0; k < packets; ++k) {
            Cmd(orvex::kCmdPrefix);
            Cmd(orvex::kCmdPacketFollows);
            Send(orvex::EncodeFirmwarePacket(&image[128 * k], 128));
            Step(2'000);
        }
        for (uint32_t k = 0; k < readBacks; ++k) {
            Cmd(orvex::kCmdVerifyPacket);
            Step(1'000);
        }
        if (complete) Cmd(complete);
        Step(1'000);
    }
    // Returns each log line holding the text, cut to start at that text, so whatever the log puts
    // before it on the line does not matter.
    std::vector<std::string> LogLines(const std::string& containing) {
        // The log is closed before its file is read.
        orvex::LogClose();
        std::vector<std::string> lines;
        std::istringstream in(ReadFileText(dir / "OrvexUpdate.log"));
        for (std::string line; std::getline(in, line);)
            if (line.find(containing) != std::string::npos) lines.push_back(line.substr(line.find(containing)));
        return lines;
    }
};

// A unit with a DI-ZO card and short erase and packet times; tests add a [unit.fault] table by
// appending to this text, which works because the card table is the last one open.
constexpr const char* kUnitWithCard = R"toml(description = "x"
[times]
erase_ms = 40
packet_ms = 1
[[unit]]
port = "Studio A"
firmware = [28, 27]
serial = "2612150123"
  [unit.card]
  kind = "DI-ZO"
  firmware = 13
  pcb = "B"
)toml";

TEST_F(StudioReport, EveryUpdateIsSummedUpWithWhatItsTargetBoots) {
    Open(kUnitWithCard);
    // A 1280-byte image is exactly 10 packets of 128 bytes, so the 10 packets written and 10 read
    // back cover all of it.
    Bytes image = TestImage(1280, "OVF031B.BIN", 31);
    Update(orvex::kCmdSelectBank2, image, 10, 10, orvex::kCmdCompleteBank1Active);
    // The card: three packets of its image, then completed all the same.
    Send(orvex::EncodeRegisterWrite(5, 0x10, false));
    // The summary line shows that this Update went to the DI-ZO card after the register write; its
    // 3 packets are 384 of the 1280 bytes, so the card's bank 2 is reported as half written.
    Update(0, TestImage(1280, "XCHD015B.BIN", 15), 3, 0, orvex::kCmdCompleteBank1Active);
    // The summaries cover every update since the last power cycle, one line each in the order they
    // ran, and the log gets one line per unit and per card.
    studio->PowerCycleAndReport();
    ASSERT_EQ(studio->Summaries().size(), 2u);
    EXPECT_EQ(studio->Summaries()[0],
              "Orvex 16 on \"Studio A\", firmware 28 -> 31, 10 packets written and 10 verified, 0.1 s");
    EXPECT_EQ(studio->Summaries()[1],
              "DI-ZO in Orvex 16 on \"Studio A\", firmware 13 -> does not boot: bank 2 is half written "
              "(384 of 1280 bytes); update completed, 3 packets written and 0 verified, 0.1 s");
    EXPECT_EQ(LogLines("power cycle:"),
              (std::vector<std::string>{
                  "power cycle: Orvex 16 on \"Studio A\" boots bank 2, firmware 31, serial 2612150123",
                  "power cycle: Orvex 16 on \"Studio A\": its DI-ZO card does not boot: bank 2 is half written "
                  "(384 of 1280 bytes)"}));

    // Only what came since is summed up; the unit now starts from what it booted.
    Update(orvex::kCmdSelectBank1, image, 4, 0, 0);
    // Bank 1 was only partly written and never completed, so the unit still boots bank 2 with
    // firmware 31, and only this one update is summed up.
    studio->PowerCycleAndReport();
    ASSERT_EQ(studio->Summaries().size(), 1u);
    EXPECT_EQ(studio->Summaries()[0],
              "Orvex 16 on \"Studio A\", firmware 31 -> 31 (bank 2); update not completed, 4 packets written and 0 "
              "verified, 0.1 s");
}

TEST_F(StudioReport, AUnitWhoseRunningBankWasErasedDoesNotBootAndSaysWhy) {
    Open(kUnitWithCard);
    // Choosing bank 1 and erasing it with no packets leaves the unit's running bank, bank 1 in
    // this scenario, empty.
    Update(orvex::kCmdSelectBank1, {}, 0, 0, 0);
    studio->PowerCycleAndReport();
    ASSERT_EQ(studio->Summaries().size(), 1u);
    EXPECT_EQ(studio->Summaries()[0], "Orvex 16 on \"Studio A\", firmware 28 -> does not boot: bank 1 is erased; "
                                      "update not completed, 0 packets written and 0 verified, 0.0 s");
    // With no update since the first cycle the summary list is empty, yet the boot failure is
    // logged again, so the log holds that line twice.
    studio->PowerCycleAndReport();
    EXPECT_TRUE(studio->Summaries().empty());
    EXPECT_EQ(LogLines("power cycle: Orvex 16 on \"Studio A\" does"),
              std::vector<std::string>(2, "power cycle: Orvex 16 on \"Studio A\" does not boot: bank 1 is erased"));
}

// The fault text closes the kind's quote itself and may add an "at" line, since Open appends it
// right after kind = ".
TEST_F(StudioReport, FaultsThatNeverStruckAreNamedFirst) {
    struct Case {
        const char* fault;
        uint32_t packets;  // written before the power cycle
        const char* note;  // empty: it struck
    } cases[] = {
        {"silent-after\"\nat = 1000", 4,
         "Orvex 16 on \"Studio A\": the fault \"silent-after\" at 1000 never struck (the unit was asked 0 status "
         "requests): this run proves nothing about it"},
        {"silent-at-packet\"\nat = 12", 4,
         "Orvex 16 on \"Studio A\": the fault \"silent-at-packet\" at 12 never struck (no update came to packet 12: "
         "the most packets written were 4): this run proves nothing about it"},
        {"silent-at-packet\"\nat = 2", 4, ""},
        {"fail-packet\"\nat = 20", 10,
         "Orvex 16 on \"Studio A\": the fault \"fail-packet\" at 20 never struck (no update came to packet 20: the "
         "most packets written were 10): this run proves nothing about it"},
        {"power-loss\"\nat = 3", 4, ""},
        {"corrupt-read-back\"\nat = 0", 4,
         "Orvex 16 on \"Studio A\": the fault \"corrupt-read-back\" at 0 never struck (no packet 0 was read back): "
         "this run proves nothing about it"},
        {"never-locks\"", 4, ""},  // no count to reach
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // Each case makes a new studio, while the fixture's directory and log stay the same for
        // every case.
        Open(std::string(kUnitWithCard) + "  [unit.fault]\n  kind = \"" + c.fault + "\n");
        Update(orvex::kCmdSelectBank2, TestImage(1280, "OVF031B.BIN", 31), c.packets, 0, 0);
        studio->PowerCycleAndReport();
        ASSERT_GE(studio->Summaries().size(), 1u);
        // For "silent-at-packet" at 12 only 4 packets are written, so it never struck; at 2 the 4
        // packets pass packet 2 and it struck.
        if (*c.note) {
            EXPECT_EQ(studio->Summaries()[0], c.note);
        } else {
            EXPECT_EQ(studio->Summaries()[0].find("never struck"), std::string::npos) << studio->Summaries()[0];
        }
        // Whether or not a fault note came first, the update's own summary is the last line.
        EXPECT_EQ(studio->Summaries().back().rfind("Orvex 16 on \"Studio A\", firmware 28", 0), 0u)
            << "the update's own line comes last";
        // The studio is dropped so that the next case's Open starts from a fresh unit, with no
        // summaries carried over.
        studio.reset();
    }
}

TEST_F(StudioReport, SilentAtAPacketSilencesTheUnitWhileItIsWritten) {
    Open(std::string(kUnitWithCard) + "  [unit.fault]\n  kind = \"silent-at-packet\"\n  at = 2\n");
    const Bytes image = TestImage(1280, "OVF031B.BIN", 31);
    Cmd(orvex::kCmdSelectBank2);
    Cmd(orvex::kCmdPrefix);
    Cmd(orvex::kCmdErase);
    Step(50'000);
    // The bytes counted on the studio's in-port cable show whether the unit replied to each
    // packet.
    sim::VirtualMidi& midi = studio->Midi();
    for (uint32_t k = 0; k < 4; ++k) {
        const uint64_t before = midi.CableBytes(studio->InPort(0));
        Cmd(orvex::kCmdPrefix);
        Cmd(orvex::kCmdPacketFollows);
        Send(orvex::EncodeFirmwarePacket(&image[128 * k], 128));
        Step(2'000);
        // At = 2 counts packets from 0: packets 0 and 1 get replies, and from packet 2 on nothing
        // more arrives.
        EXPECT_EQ(midi.CableBytes(studio->InPort(0)) == before, k >= 2) << "packet " << k << ": its end reported";
    }
    // The unit goes silent but still writes each packet, so all 4 are counted.
    EXPECT_EQ(studio->Unit(0).LastUpdate().written, 4u) << "it goes on working";
}

// The DO-ZAZ card's download through its USB driver is an update of its own.
TEST_F(StudioReport, ADoZazDownloadIsSummedUpWithWhatTheCardBoots) {
    // Both images are 47616 bytes with the same version numbers and differ only in their file
    // name, so the second case's failure to boot comes from the name alone.
    struct Case {
        const char* name;
        Bytes image;
        const char* summary;
    } cases[] = {
        {"its own image", TestImage(47616, "XCUSB5V30.BIN", 5, 30),
         "DO-ZAZ in Orvex 16 on \"Studio A\", firmware 10 -> 5.30, 47616 bytes sent by USB, 6.5 s"},
        {"a converter's image", TestImage(47616, "OVF031B.BIN", 5, 30),
         "DO-ZAZ in Orvex 16 on \"Studio A\", firmware 10 -> does not boot: bank 1 holds an image for another device "
         "(OVF031B.BIN), 47616 bytes sent by USB, 6.5 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Open("[[unit]]\nport = \"Studio A\"\nfirmware = [25, 25]\n  [unit.card]\n  kind = \"DO-ZAZ\"\n  firmware = 10\n");
        sim::usbcard::Driver& usb = studio->Usb().Emulated();
        usb.EnumerateDevices();
        // A return of 0 is taken as success for each driver call.
        ASSERT_EQ(usb.LoadFirmwareImageFromBuffer(c.image.data(), uint32_t(c.image.size()), 0), 0u);
        ASSERT_EQ(usb.StartDfuDownload(0, 0, 0), 0u);
        uint32_t state = 0, done = 0, total = 0, completion = 0;
        // Steps of 10 ms up to 1000 times give up to 10 s of virtual time, enough for the 6.5 s
        // download, and the loop stops as soon as the status reports kDfuFinished.
        for (int i = 0; i < 1000 && state != sim::usbcard::kDfuFinished; ++i) {
            Step(10'000);
            usb.GetDfuStatus(&state, &done, &total, &completion);
        }
        ASSERT_EQ(usb.EndDfuProc(), 0u);
        // The download counts as an update of the card by itself, with no host messages, so it
        // gives exactly one summary.
        studio->PowerCycleAndReport();
        ASSERT_EQ(studio->Summaries().size(), 1u);
        EXPECT_EQ(studio->Summaries()[0], c.summary);
        studio.reset();
    }
}

}  // namespace

// The network's faults: a section of its own.
TEST(Scenario, TheNetworkSectionIsReadAndChecked) {
    sim::Scenario s;
    std::string error;
    // Sets every key of [network], each to a value other than its default.
    ASSERT_TRUE(sim::ParseScenario("[network]\nsplit_answers = true\njoin_answers = true\nanswer_delay_ms = 2.5\n"
                                   "stray = [\"empty\", \"read-back\"]\nstray_every_ms = 3\ndnssd_duplicates = true\n"
                                   "dnssd_other_interface = true\ndnssd_late_ms = 400\nstale_devices = 20\n"
                                   "withdrawn_devices = 2\n[[unit]]\n",
                                   "n.toml", &s, &error))
        << error;
    const sim::NetworkSpec& n = s.network;
    EXPECT_TRUE(n.splitAnswers && n.joinAnswers && n.dnssdDuplicates && n.dnssdOtherInterface);
    EXPECT_EQ(n.answerDelayMicros, 2500u);
    // The stray list becomes a bit set: "empty" and "read-back" give 1 | 8 = 9.
    EXPECT_EQ(n.strayKinds, 1u | 8u);
    EXPECT_EQ(n.strayIntervalMicros, 3000u);
    // dnssd_late_ms = 400 is stored as 400 000 µs.
    EXPECT_EQ(n.dnssdLateMicros, 400'000u);
    EXPECT_EQ(n.staleDevices, 20u);
    EXPECT_EQ(n.withdrawnDevices, 2u);
    // The same Scenario is parsed again with no [network] table, and the network falls back to its
    // defaults, so no values are kept from the first parse.
    ASSERT_TRUE(sim::ParseScenario("[[unit]]\n", "d.toml", &s, &error));
    EXPECT_EQ(s.network.strayKinds, 0u) << "no faults unless asked for";

    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"network = 1\n[[unit]]\n", "s.toml:1: network: must be a table [network]"},
        {"[network]\nsplit_answers = 1\n[[unit]]\n", "s.toml:2: network.split_answers: must be true or false"},
        {"[network]\nstray = [\"smoke\"]\n[[unit]]\n", "s.toml:2: network.stray: must be a list of"},
        {"[network]\nstray = \"empty\"\n[[unit]]\n", "s.toml:2: network.stray: must be a list of"},
        {"[network]\nstray = [\"empty\"]\nstray_every_ms = 0\n[[unit]]\n", "s.toml:3: network.stray_every_ms: must be above 0"},
        {"[network]\nstale_devices = 41\n[[unit]]\n", "s.toml:2: network.stale_devices: must be from 0 to 40"},
        {"[network]\nlate = 1\n[[unit]]\n", "s.toml:2: network.late: unknown key"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(sim::ParseScenario(c.text, "s.toml", &s, &error)) << c.text;
        // rfind at position 0 passes only when the error begins with the expected text.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << " -> " << error;
    }
}
