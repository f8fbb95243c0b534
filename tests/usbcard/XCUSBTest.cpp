// CXCUSB against the emulated USB audio driver served in-process: where it
// looks for the library, how it binds and opens, the download with its
// progress bar and its failures, the sample rate, and that nothing it takes
// is left behind.
#include "usbcard/XCUSB.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "platform/posix/PosixSystem.h"
#include "sim/usbcard/InProcess.h"
#include "tests/usbcard/UsbCardTestSupport.h"

namespace {

using namespace usbtest;
using orvex::CXCUSB;
using sim::usbcard::Config;
using sim::usbcard::InProcessDriver;

// The registry key the fake platform facts are read from; SetUp gives it both Program Files
// values, and the directory test clears it or fills it per row.
constexpr const char* kKey = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion";
// The four full library paths, in the order LibraryPaths must return them and the order Open is
// expected to try them, for a native Program Files directory of "C:\Program Files".
const std::string kFirst = "C:\\Program Files\\Corvane\\DO-ZAZ Audio Driver\\usbaudioapi.dll";
const std::string kSecond = "C:\\Program Files\\Corvane\\DO-ZAZ Audio Driver\\xcusbaudapi.dll";
const std::string kThird = "C:\\Program Files\\Harken\\Relay 4x4 Driver\\harkenaudapi.dll";
const std::string kFourth = "C:\\Program Files\\Corvane\\Tavi USB Audio Driver\\TaviUSBapi.dll";

// Builds the exact log line expected for a path where no library was found; the trailing newline
// makes each find also check that the line ends there.
std::string Unable(const std::string& path) { return "DO-ZAZ: Unable to locate [" + path + "]!\n"; }

// Members are built in declaration order, so run sets up the temporary directory, the virtual
// clock and the log program before boxes installs its answerer. They are destroyed in reverse, so
// the answerer is removed before the log closes and the clock goes back to real time.
class XCUSBTest : public ::testing::Test {
protected:
    RunScope run;
    Boxes boxes;
    // Facts are reset first, then both registry values are set, so any test that only builds a
    // CXCUSB finds its libraries under "C:\Program Files".
    void SetUp() override {
        plat::posix::ResetFacts();
        plat::posix::Facts().registry[kKey] = {{"ProgramFilesDir", "C:\\Program Files"},
                                               {"ProgramW6432Dir", "C:\\Program Files"}};
    }
    // Resetting again stops registry values, Wow64 flags, the Windows directory and debugger
    // output from one test reaching the next.
    void TearDown() override { plat::posix::ResetFacts(); }
    // Two emulated cards: device 0 holds version 5.30 and device 1 holds 10.0, the pairs being the
    // major and minor each card runs at the start.
    static Config TwoCards() {
        return sim::usbcard::StudioConfig({{5, 30}, {10, 0}});
    }
};

// ---- the Program Files directory ------------------------------------------------

TEST_F(XCUSBTest, ProgramFilesDirectoryIsTheNativeOneAndFallsBackToTheWindowsDrive) {
    // Each row sets whether IsWow64Process exists, whether the process runs under Wow64, the
    // registry values, whether the key exists at all, and the Windows directory, then gives the
    // directory expected back.
    struct Case {
        const char* name;
        bool wow64Available, wow64;
        std::map<std::string, std::string> values;  // absent key when empty and noKey
        bool noKey;
        const char* windows;
        const char* expected;
    };
    // 260 characters need 261 bytes with the terminator, one more than a 260-byte buffer, so that
    // row expects the fallback; 259 characters need exactly 260 bytes and come back unchanged.
    const std::string tooLong(260, 'x');    // 261 bytes with its terminator
    const std::string justFits(259, 'y');   // 260 bytes
    // Example, row three: under Wow64 with only ProgramFilesDir present, "E:\Apps (x86)" is not
    // used; the drive of "D:\WINNT" joined with "\Program Files" gives "D:\Program Files". Row
    // four shows that without IsWow64Process the wow64 flag is ignored and ProgramFilesDir is
    // read.
    const Case cases[] = {
        {"a native program reads ProgramFilesDir", true, false,
         {{"ProgramFilesDir", "E:\\Apps"}, {"ProgramW6432Dir", "F:\\Native"}}, false, "C:\\Windows", "E:\\Apps"},
        {"under Wow64 ProgramW6432Dir", true, true,
         {{"ProgramFilesDir", "E:\\Apps (x86)"}, {"ProgramW6432Dir", "F:\\Native"}}, false, "C:\\Windows", "F:\\Native"},
        {"under Wow64 without ProgramW6432Dir: the Windows drive", true, true,
         {{"ProgramFilesDir", "E:\\Apps (x86)"}}, false, "D:\\WINNT", "D:\\Program Files"},
        {"no IsWow64Process: ProgramFilesDir", false, true,
         {{"ProgramFilesDir", "E:\\Apps"}, {"ProgramW6432Dir", "F:\\Native"}}, false, "C:\\Windows", "E:\\Apps"},
        {"no key: the Windows drive", true, false, {}, true, "G:\\Windows", "G:\\Program Files"},
        {"a value too long for 260 bytes", true, false, {{"ProgramFilesDir", tooLong}}, false, "H:\\Windows",
         "H:\\Program Files"},
        {"a value of 259 characters fits", true, false, {{"ProgramFilesDir", justFits}}, false, "H:\\Windows",
         justFits.c_str()},
    };
    // Every row rewrites all four facts and clears the registry before refilling it, so no row
    // inherits the previous one's values; the key stays absent only when noKey is set.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& facts = plat::posix::Facts();
        facts.wow64Available = c.wow64Available;
        facts.wow64 = c.wow64;
        facts.windowsDirectory = c.windows;
        facts.registry.clear();
        if (!c.noKey) facts.registry[kKey] = c.values;
        EXPECT_EQ(CXCUSB::ProgramFilesDirectory(), c.expected);
    }
}

// With wow64 set, ProgramW6432Dir ("C:\Program Files") is chosen over the x86 value, so the four
// paths match the constants above exactly and in order.
TEST_F(XCUSBTest, TheFourPlacesAreUnderTheProgramFilesDirectory) {
    auto& facts = plat::posix::Facts();
    facts.wow64 = true;
    facts.registry[kKey] = {{"ProgramFilesDir", "C:\\Program Files (x86)"}, {"ProgramW6432Dir", "C:\\Program Files"}};
    EXPECT_EQ(CXCUSB::LibraryPaths(), (std::array<std::string, 4>{kFirst, kSecond, kThird, kFourth}));
}

// ---- finding and binding the library -------------------------------------------

TEST_F(XCUSBTest, TheLibraryIsTakenFromTheFirstPlaceThatHasIt) {
    // installed holds path tails below the Program Files directory where the emulated loader finds
    // the library; tried is the full list of load attempts expected in order; opened is the path
    // that succeeds.
    struct Case {
        const char* name;
        std::vector<std::string> installed;  // ends of the paths the library is at
        std::vector<std::string> tried;
        const char* opened;                  // null: none
    };
    const std::string a = "\\Corvane\\DO-ZAZ Audio Driver\\usbaudioapi.dll";
    const std::string b = "\\Corvane\\DO-ZAZ Audio Driver\\xcusbaudapi.dll";
    const std::string c3 = "\\Harken\\Relay 4x4 Driver\\harkenaudapi.dll";
    const std::string d = "\\Corvane\\Tavi USB Audio Driver\\TaviUSBapi.dll";
    // In the row "the second before the third", both the third and the second place are installed,
    // but attempts stop at the second. The search follows the fixed list, not the order of
    // installation.
    const Case cases[] = {
        {"the first", {a}, {kFirst}, kFirst.c_str()},
        {"only the third", {c3}, {kFirst, kSecond, kThird}, kThird.c_str()},
        {"only the fourth", {d}, {kFirst, kSecond, kThird, kFourth}, kFourth.c_str()},
        {"the second before the third", {c3, b}, {kFirst, kSecond}, kSecond.c_str()},
        {"none", {}, {kFirst, kSecond, kThird, kFourth}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Log() closes the log and reads the whole file, so its length before the row marks where
        // this row's lines begin.
        const size_t logStart = run.Log().size();
        boxes.seen.clear();
        InProcessDriver::Options options;
        options.locations = c.installed;
        // Each row builds its own driver with a single card at 5.30, so loads, references and
        // attempts start at zero.
        InProcessDriver usb(sim::usbcard::StudioConfig({{5, 30}}), options);
        {
            // The card is scoped to the block so that its destructor runs, and releases the device
            // and the library, before the log and the counters are checked.
            CXCUSB card;
            EXPECT_EQ(card.Open(0), c.opened != nullptr);
            EXPECT_EQ(usb.LoadAttempts(), c.tried);
        }
        const std::string log = run.Log().substr(logStart);
        // One miss line is expected for each attempt except a successful last one. For example,
        // "only the third" tries 3 paths and opens 1, giving 2 misses, while "none" tries 4 and
        // opens none, giving 4.
        EXPECT_EQ(Count(log, "DO-ZAZ: Unable to locate ["), c.tried.size() - (c.opened ? 1 : 0)) << log;
        // When a path opened, the bound skips the last attempt, which is the successful one and
        // has no miss line.
        for (size_t i = 0; i + (c.opened ? 1 : 0) < c.tried.size(); ++i)
            EXPECT_NE(log.find(Unable(c.tried[i])), std::string::npos) << c.tried[i];
        if (c.opened) {
            const size_t opened = log.find(std::string("DO-ZAZ: Opened [") + c.opened + "]\n");
            ASSERT_NE(opened, std::string::npos) << log;
            // The guard matters because with a single attempt there is no miss line: rfind would
            // return npos, and npos is never less than the position found.
            if (c.tried.size() > 1) {
                EXPECT_LT(log.rfind("Unable to locate"), opened);  // the misses come first
            }
            // The found line carries the manufacturer, product and serial of the emulated card and
            // is expected whenever a library opened.
            EXPECT_NE(log.find("Found DO-ZAZ [Corvane] [DO-ZAZ] [DZ000001]"), std::string::npos);
        } else {
            EXPECT_EQ(log.find("DO-ZAZ: Opened"), std::string::npos);
        }
        // After destruction, the library reference count and the open handles must both be back at
        // zero, and no box may have been shown.
        EXPECT_TRUE(boxes.seen.empty()) << "a missing library is only logged";
        EXPECT_EQ(usb.References(), 0u);
        EXPECT_EQ(usb.GetCounters().openHandles, 0u);
    }
}

// Resolved lists the names asked of the library, in order. It must equal kUsbAudioFunctionNames
// exactly, so adding an entry there or reordering it changes what every driver is asked for.
TEST_F(XCUSBTest, FunctionsAreBoundByNameInTheirOrder) {
    InProcessDriver usb(sim::usbcard::StudioConfig({{5, 30}}));
    CXCUSB card;
    ASSERT_TRUE(card.Open(0));
    const std::vector<std::string> expected(usbaudio::kUsbAudioFunctionNames.begin(),
                                            usbaudio::kUsbAudioFunctionNames.end());
    EXPECT_EQ(usb.Resolved(), expected);
    // The log must record the version value the emulated driver reports.
    EXPECT_NE(run.Log().find("APIVERSION 00030002"), std::string::npos);
}

// caption is the name expected in the single box. In row three both StatusCodeStringA and
// EnumerateDevices are missing, and the box names EnumerateDevices, so the rows expect it to be
// asked for first. The version line is expected whenever GetApiVersion itself was found.
TEST_F(XCUSBTest, AMissingFunctionIsNamedInItsBoxAndOpenFails) {
    struct Case {
        std::vector<std::string> missing;
        const char* caption;
        bool apiVersionLogged;
    };
    const Case cases[] = {
        {{"USBAUDIO_StartDfuUpload"}, "USBAUDIO_StartDfuUpload", true},  // never called, still required
        {{"USBAUDIO_GetApiVersion"}, "USBAUDIO_GetApiVersion", false},
        {{"USBAUDIO_StatusCodeStringA", "USBAUDIO_EnumerateDevices"}, "USBAUDIO_EnumerateDevices", true},
        {{"USBAUDIO_StatusCodeStringA"}, "USBAUDIO_StatusCodeStringA", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caption);
        const size_t logStart = run.Log().size();
        boxes.seen.clear();
        InProcessDriver::Options options;
        options.missingExports = c.missing;
        InProcessDriver usb(sim::usbcard::StudioConfig({{5, 30}}), options);
        {
            CXCUSB card;
            EXPECT_FALSE(card.Open(0));
            // A failed bind leaves one reference to the library while the card lives; only
            // destruction drops it to zero.
            EXPECT_EQ(usb.References(), 1u) << "the library stays loaded until Close";
        }
        ASSERT_EQ(boxes.seen.size(), 1u);
        EXPECT_EQ(boxes.seen[0].text, "GetProcAddress failed");
        EXPECT_EQ(boxes.seen[0].caption, c.caption);
        EXPECT_EQ(boxes.seen[0].type, plat::mb::Ok);
        const std::string log = run.Log().substr(logStart);
        EXPECT_EQ(log.find("APIVERSION") != std::string::npos, c.apiVersionLogged);
        // Once a function is missing, no enumeration may reach the driver.
        EXPECT_EQ(usb.GetCounters().enumerations, 0u) << "nothing is called once a function is missing";
        EXPECT_EQ(usb.References(), 0u);
    }
}

// ---- opening the device ---------------------------------------------------------

TEST_F(XCUSBTest, OpenStepsTheirLogAndTheirFailures) {
    // setUp edits the emulated config before the driver is built; logged and notLogged are lines
    // searched in this row's log; customIniBox says whether exactly one box is expected.
    struct Case {
        const char* name;
        int32_t index;
        std::function<void(Config&)> setUp;
        bool result;
        std::vector<std::string> logged;
        std::vector<std::string> notLogged;
        bool customIniBox;
    };
    const std::string found = "Found DO-ZAZ [Corvane] [DO-ZAZ] [DZ000001]";
    // The first row's found line doubles as the check that a successful open logs the card's
    // identity. In the negative-index row and the out-of-range row, Open must fail with the
    // no-devices line, yet the driver's version line is still logged before that.
    const Case cases[] = {
        {"device 0", 0, [](Config&) {}, true,
         {"APIVERSION 00030002", "Driver 3.14.2", found}, {"Failure"}, false},
        {"device 1 of two", 1, [](Config& c) { c.cardCount = 2; }, true,
         {"Found DO-ZAZ [Corvane] [DO-ZAZ] [DZ000002]"}, {}, false},
        {"custom.ini missing: box, and on", 0, [](Config& c) { c.customIniMissing = 1; }, true,
         {"CXCUSB::Open Failure! Unable to locate CUSTOM.INI file!", found}, {}, true},
        {"index 1 with one device", 1, [](Config&) {}, false,
         {"Driver 3.14.2", "CXCUSB::Open Failure! No Devices Found!"}, {"Found DO-ZAZ"}, false},
        {"a negative index", -1, [](Config&) {}, false, {"CXCUSB::Open Failure! No Devices Found!"}, {}, false},
        {"no devices at all", 0, [](Config& c) { c.cardCount = 0; }, false,
         {"CXCUSB::Open Failure! No Devices Found!"}, {}, false},
        {"the device does not open", 0, [](Config& c) { c.cards[0].openFails = 1; }, false, {},
         {"Found DO-ZAZ", "Failure"}, false},
        {"its properties cannot be read", 0, [](Config& c) { c.cards[0].propertiesFail = 1; }, false, {},
         {"Found DO-ZAZ", "Failure"}, false},
        // Any other answer of the enumeration is passed over; the device count decides.
        {"the enumeration fails and finds nothing", 0,
         [](Config& c) { c.enumerateStatus = sim::usbcard::kStatusFailed; }, false,
         {"Driver 3.14.2", "CXCUSB::Open Failure! No Devices Found!"}, {"CUSTOM.INI", "Found DO-ZAZ"}, false},
        {"the driver information cannot be had: no version line, and on", 0,
         [](Config& c) { c.driverInfoStatus = sim::usbcard::kStatusNotSupported; }, true, {found},
         {"Driver 3.14.2", "Driver -", "Failure"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t logStart = run.Log().size();
        boxes.seen.clear();
        // The config is built with two cards, but cardCount is cut to 1, so the second card can be
        // seen only when a row raises the count.
        Config config = sim::usbcard::StudioConfig({{5, 30}, {10, 0}});
        config.cardCount = 1;
        c.setUp(config);
        InProcessDriver usb(config);
        {
            CXCUSB card;
            EXPECT_EQ(card.Open(c.index), c.result);
            // A device whose properties cannot be read stays open until Close.
            EXPECT_EQ(card.IsOpen(), c.result || std::string(c.name) == "its properties cannot be read");
            // The driver's count of open handles must follow IsOpen, so a failed Open may not keep
            // a handle.
            EXPECT_EQ(usb.GetCounters().openHandles, card.IsOpen() ? 1u : 0u);
            if (c.result) {
                EXPECT_EQ(card.DeviceIndex(), c.index);
            }
        }
        const std::string log = run.Log().substr(logStart);
        for (const std::string& line : c.logged) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
        for (const std::string& line : c.notLogged) EXPECT_EQ(log.find(line), std::string::npos) << line;
        if (c.customIniBox) {
            ASSERT_EQ(boxes.seen.size(), 1u);
            EXPECT_EQ(boxes.seen[0].text, "Unable to locate \"custom.ini\" file!");
            EXPECT_EQ(boxes.seen[0].caption, "DO-ZAZ");
            EXPECT_EQ(boxes.seen[0].type, plat::mb::Ok);
        } else {
            EXPECT_TRUE(boxes.seen.empty());
        }
        // Whatever happened, destruction gave back the device and the library.
        EXPECT_EQ(usb.GetCounters().openHandles, 0u);
        // Equal opens and closes mean that every device opened in the row, including one left open
        // after a failure, was closed exactly once.
        EXPECT_EQ(usb.GetCounters().opens, usb.GetCounters().closes);
        EXPECT_EQ(usb.References(), 0u);
    }
}

// A product of 140 'P's is written into the config field, but the expected line holds exactly 128.
// The manufacturer with non-ASCII letters must appear in the log byte for byte.
TEST_F(XCUSBTest, PropertyTextsEndAtTheirFieldAndKeepTheirLetters) {
    Config config = sim::usbcard::StudioConfig({{5, 30}});
    const std::string longProduct(140, 'P');
    std::snprintf(config.cards[0].product, sizeof config.cards[0].product, "%s", longProduct.c_str());
    std::snprintf(config.cards[0].manufacturer, sizeof config.cards[0].manufacturer, "%s", "Corvane Ærø €");
    InProcessDriver usb(config);
    CXCUSB card;
    ASSERT_TRUE(card.Open(0));
    EXPECT_NE(run.Log().find("Found DO-ZAZ [Corvane Ærø €] [" + std::string(128, 'P') + "] [DZ000001]"),
              std::string::npos)
        << run.Log();
}

// Opening device 1 while device 0 is open must leave one library reference and one handle. The
// second Open therefore gives back the first device and does not load the library again.
TEST_F(XCUSBTest, OpeningAgainOrClosingLeavesNothingBehind) {
    InProcessDriver usb(TwoCards());
    CXCUSB card;
    ASSERT_TRUE(card.Open(0));
    ASSERT_TRUE(card.Open(1));
    EXPECT_EQ(card.DeviceIndex(), 1);
    EXPECT_EQ(usb.References(), 1u);
    EXPECT_EQ(usb.GetCounters().openHandles, 1u);
    card.Close();
    EXPECT_FALSE(card.IsOpen());
    EXPECT_EQ(usb.References(), 0u);
    EXPECT_EQ(usb.GetCounters().openHandles, 0u);
    card.Close();  // twice is harmless
    // After two Close calls, every load of the library has been matched by one release.
    EXPECT_EQ(usb.Releases(), usb.Loads());
    ProgressSurface window;
    const Bytes image = MakeImage(kImage10V00Size, 10, 0);
    // After Close, the download answers false, the rate calls answer kNotOpen, and imageLoads
    // stays 0, so none of the three reached the driver.
    EXPECT_FALSE(card.ProgramEEPROM(image.data(), uint32_t(image.size()), window));
    uint32_t hertz = 0;
    EXPECT_EQ(card.GetSampleRate(&hertz), CXCUSB::kNotOpen);
    EXPECT_EQ(card.SetSampleRate(48000), CXCUSB::kNotOpen);
    EXPECT_EQ(usb.GetCounters().imageLoads, 0u);
}

// ---- sample rate ---------------------------------------------------------------------

TEST_F(XCUSBTest, SampleRateGoesToTheOpenDevice) {
    // Device 1 is opened so that a rate change is seen to reach only that card; both cards start
    // at 48000.
    InProcessDriver usb(TwoCards());
    CXCUSB card;
    ASSERT_TRUE(card.Open(1));
    uint32_t hertz = 0;
    EXPECT_EQ(card.GetSampleRate(&hertz), 0u);
    EXPECT_EQ(hertz, 48000u);
    EXPECT_EQ(card.SetSampleRate(96000), 0u);
    EXPECT_EQ(card.GetSampleRate(&hertz), 0u);
    EXPECT_EQ(hertz, 96000u);
    EXPECT_EQ(usb.CardState(1).currentRate, 96000u);
    EXPECT_EQ(usb.CardState(0).currentRate, 48000u) << "only the opened card changes";
    // An unsupported rate returns the driver's own status unchanged, and the same holds for a
    // refusal while streams are active; in both cases the card stays at 96000.
    EXPECT_EQ(card.SetSampleRate(22050), uint32_t{sim::usbcard::kStatusRateUnsupported});
    usb.Emulated().SetStreamsActive(1, true);
    EXPECT_EQ(card.SetSampleRate(44100), usbaudio::USBAUDIO_STATUS_STREAMS_ACTIVE);
    EXPECT_EQ(usb.CardState(1).currentRate, 96000u);
}

// ---- the download --------------------------------------------------------------------

struct Download {
    // Each parameter is one image and the version the card ran before, chosen so that the download
    // always changes the card's version.
    const char* name;
    uint32_t size;
    uint8_t major, minor;          // the image's version
    uint8_t fromMajor, fromMinor;  // the card's before
};

// Deriving from XCUSBTest gives each parameter the same run scope, boxes and registry set-up.
class XCUSBDownloadTest : public XCUSBTest, public ::testing::WithParamInterface<Download> {};

TEST_P(XCUSBDownloadTest, TheWholeImageGoesInAndTheCardRunsIt) {
    const Download& d = GetParam();
    // The card on device 1, so the index handed to the download is seen to be the card's.
    InProcessDriver usb(sim::usbcard::StudioConfig({{1, 0}, {d.fromMajor, d.fromMinor}}));
    // The emulated timing is read back so that the minimum device time of a download can be
    // computed from it.
    const sim::usbcard::Timing timing = usb.Emulated().GetConfig().timing;
    CXCUSB card;
    ASSERT_TRUE(card.Open(1));
    const Bytes image = MakeImage(d.size, d.major, d.minor);
    ProgressSurface window;
    const uint64_t start = plat::ClockMicros();

    EXPECT_TRUE(card.ProgramEEPROM(image.data(), d.size, window));

    // The device's own time passed: detaching, every block, manifesting, re-attaching.
    const uint64_t blocks = (d.size + timing.blockBytes - 1) / timing.blockBytes;
    // The virtual clock must have advanced at least through detaching, every block, manifesting
    // and re-attaching, so the download polls until the card is back.
    EXPECT_GE(plat::ClockMicros() - start,
              timing.detachMicros + blocks * timing.blockMicros + timing.manifestMicros + timing.reattachMicros);
    // The range is set once with the progress id, from 0 to the image size. positionIds holds a
    // single entry because SetPosition records the id only on its first call.
    EXPECT_EQ(window.rangeId, kProgressId);
    EXPECT_EQ(window.low, 0);
    EXPECT_EQ(window.high, int(d.size));
    EXPECT_EQ(window.positionIds, std::vector<int>{kProgressId});
    ASSERT_FALSE(window.positions.empty());
    EXPECT_EQ(window.positions.front(), 0);
    EXPECT_EQ(window.positions.back(), int(d.size)) << "the bar reaches the image size";
    // Positions start at 0, end at the size and never go down.
    EXPECT_TRUE(std::is_sorted(window.positions.begin(), window.positions.end()));
    const sim::usbcard::Counters counters = usb.GetCounters();
    // Each status poll gives exactly one bar position and one Pump call.
    EXPECT_EQ(window.positions.size(), counters.dfuPolls);
    EXPECT_EQ(unsigned(window.pumped), counters.dfuPolls) << "one message per poll";
    EXPECT_EQ(counters.imageBytes, d.size);
    // The image is loaded with flags 0. The download starts on index 1, the opened device, with
    // target 0 and flags 0, and the procedure is ended exactly once.
    EXPECT_EQ(counters.loadFlags, 0u);
    EXPECT_EQ(counters.dfuStarts, 1u);
    EXPECT_EQ(counters.lastStartIndex, 1u);
    EXPECT_EQ(counters.lastStartTarget, 0u);
    EXPECT_EQ(counters.lastStartFlags, 0u);
    EXPECT_EQ(counters.dfuEnds, 1u);

    // The opened card now runs the image's version after one download, while card 0 has none.
    const sim::usbcard::Card after = usb.CardState(1);
    EXPECT_EQ(after.major, d.major);
    EXPECT_EQ(after.minor, d.minor);
    EXPECT_EQ(after.downloads, 1u);
    EXPECT_EQ(usb.CardState(0).downloads, 0u);

    const std::string log = run.Log();
    // The log must name the image size in decimal on a line of its own.
    EXPECT_NE(log.find("ProgramEEPROM DO-ZAZ " + std::to_string(d.size) + "\n"), std::string::npos);
    EXPECT_NE(log.find("ProgramEEPROM DO-ZAZ Success!"), std::string::npos);
    // A successful download writes nothing to the debugger output.
    EXPECT_TRUE(plat::posix::Facts().debugOutput.empty());
}

// Two instances, each swapping the card's version: 10.0 over 5.30 and 5.30 over 10.0. The name
// lambda makes each instance's test name end with the image's name.
INSTANTIATE_TEST_SUITE_P(BothImages, XCUSBDownloadTest,
                         ::testing::Values(Download{"XCUSB10V00", kImage10V00Size, 10, 0, 5, 30},
                                           Download{"XCUSB5V30", kImage5V30Size, 5, 30, 10, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(XCUSBTest, DownloadFailuresAreReportedAndAnswerFalse) {
    using namespace sim::usbcard;
    // fault picks the emulated failure; faultStatus is the status it reports; faultAtBytes is how
    // far the download gets before it; faultPolls is how many status polls fail.
    struct Case {
        const char* name;
        uint32_t fault, faultStatus, faultAtBytes, faultPolls;
        bool result;
        std::vector<std::string> reported;  // the debugger's lines, which the log has too
        bool takesImage;
        int lastPosition;  // -1: the bar is not touched
        const char* failedLine = nullptr;  // the log's word on a download the driver said had failed
    };
    const uint32_t size = kImage10V00Size;
    // Rows with two identical reported lines expect the failing status once from the completion
    // status and once from the end of the procedure. lastPosition -1 marks the failures that come
    // before the download starts, which must leave the bar untouched.
    const Case cases[] = {
        {"the image is refused", kFaultLoadRefused, kStatusBadImage, 0, 0, false,
         {"USBAUDIO_STATUS_INVALID_FIRMWARE_IMAGE\t\t= 0xE0001003"}, false, -1},
        {"the download does not start", kFaultStartRefused, kStatusDfuBusy, 0, 0, false,
         {"USBAUDIO_STATUS_DFU_BUSY\t\t= 0xE0001005"}, false, -1},
        {"state 6 during the download", kFaultFailDuringDownload, kStatusDfuBlockRejected, 4096, 0, false,
         {"USBAUDIO_STATUS_DFU_BLOCK_REJECTED\t\t= 0xE0002001",     // the completion status
          "USBAUDIO_STATUS_DFU_BLOCK_REJECTED\t\t= 0xE0002001"},    // and the end of the procedure
         false, 4096},
        // The driver says the download failed: that is the answer, whatever the
        // end of the procedure says (here 0) and whatever the card then holds.
        {"state 6 after the card took the image, and the end of the procedure answers 0", kFaultFailAfterCommit,
         kStatusDfuNoReattach, 0, 0, false, {"USBAUDIO_STATUS_DFU_DEVICE_DID_NOT_REATTACH\t\t= 0xE0002003"}, true,
         int(size), "ProgramEEPROM DO-ZAZ Failed! (state 6, completion 0xE0002003)"},
        {"state 6 with completion status 0 half-way, and the end of the procedure answers 0", kFaultFailDuringDownload,
         0, 4096, 0, false, {}, false, 4096, "ProgramEEPROM DO-ZAZ Failed! (state 6, completion 0x00000000)"},
        {"the end of the procedure fails", kFaultEndDfuFails, kStatusDfuVerifyFailed, 0, 0, false,
         {"USBAUDIO_STATUS_DFU_VERIFY_FAILED\t\t= 0xE0002002"}, false, int(size)},
        {"status polls that fail are reported once a run and the loop goes on", kFaultStatusErrors, kStatusFailed, 0,
         3, true, {"USBAUDIO_STATUS_FAILED\t\t= 0xE0000001"}, true, int(size)},
        {"the card leaves the bus mid-download", kFaultDeviceLost, 0, 2048, 0, false,
         {"USBAUDIO_STATUS_NO_SUCH_DEVICE\t\t= 0xE0001002", "USBAUDIO_STATUS_NO_SUCH_DEVICE\t\t= 0xE0001002"}, false,
         2048},
        {"a block that reached the card changed fails its check", kFaultCorruptBlock, 0, 300, 0, false,
         {"USBAUDIO_STATUS_DFU_VERIFY_FAILED\t\t= 0xE0002002", "USBAUDIO_STATUS_DFU_VERIFY_FAILED\t\t= 0xE0002002"},
         false, int(size)},
    };
    // Debugger output and the log start are taken afresh each row, so reported and failedLine are
    // checked against this row's output alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plat::posix::Facts().debugOutput.clear();
        const size_t logStart = run.Log().size();
        Config config = StudioConfig({{5, 30}});
        config.fault = c.fault;
        config.faultStatus = c.faultStatus;
        config.faultAtBytes = c.faultAtBytes;
        config.faultPolls = c.faultPolls;
        InProcessDriver usb(config);
        const Bytes image = MakeImage(size, 10, 0);
        ProgressSurface window;
        {
            CXCUSB card;
            ASSERT_TRUE(card.Open(0));
            EXPECT_EQ(card.ProgramEEPROM(image.data(), size, window), c.result);
        }
        // Debugger lines must match exactly, in count and order, not just be present.
        EXPECT_EQ(plat::posix::Facts().debugOutput, c.reported);
        const std::string log = run.Log().substr(logStart);
        // Each debugger line must also appear in the log, followed by a newline.
        for (const std::string& line : c.reported) EXPECT_NE(log.find(line + "\n"), std::string::npos) << line;
        EXPECT_EQ(log.find("ProgramEEPROM DO-ZAZ Success!") != std::string::npos, c.result);
        if (c.failedLine) EXPECT_NE(log.find(c.failedLine), std::string::npos) << log;
        // A row that never started the download must leave the range unset and the position list
        // empty; any other row must end the bar at lastPosition.
        if (c.lastPosition < 0) {
            EXPECT_EQ(window.rangeId, -1);
            EXPECT_TRUE(window.positions.empty());
        } else {
            EXPECT_EQ(window.high, int(size));
            ASSERT_FALSE(window.positions.empty());
            EXPECT_EQ(window.positions.back(), c.lastPosition);
        }
        // Only rows where the card took the image leave it at 10.0 holding exactly those bytes;
        // every other row leaves it at 5.30 with an empty image.
        const Card after = usb.CardState(0);
        EXPECT_EQ(after.major, c.takesImage ? 10 : 5);
        EXPECT_EQ(after.minor, c.takesImage ? 0 : 30);
        EXPECT_EQ(usb.Emulated().CardImage(0) == image, c.takesImage);
        EXPECT_EQ(usb.Emulated().CardImage(0).empty(), !c.takesImage);
        EXPECT_EQ(usb.GetCounters().openHandles, 0u);
        EXPECT_EQ(usb.References(), 0u);
    }
}

// Two minutes without a sign of life end the download as a failure, whatever
// the driver answers to its end; a card that says it is committing its new
// image is waited for however long that takes.
TEST_F(XCUSBTest, TheDownloadIsAbandonedOnlyWhenTheDriverShowsNoLife) {
    using namespace sim::usbcard;
    // setUp shapes the emulated fault or timing; atLeastMicros is the minimum device time the
    // download must take before giving up or finishing.
    struct Case {
        const char* name;
        std::function<void(Config&)> setUp;
        bool result;
        const char* logged;                  // the line that says why (null: none of the give-up lines)
        std::vector<std::string> reported;   // the debugger's lines
        uint8_t majorAfter;                  // what the card runs afterwards
        uint64_t atLeastMicros;              // device time the download took at least
    };
    const uint32_t size = kImage10V00Size;
    // kDfuStallMs is in milliseconds and the clock counts microseconds, hence the factor of 1000.
    const uint64_t limit = uint64_t{CXCUSB::kDfuStallMs} * 1000;
    // Both stall rows stop the card at 8192 bytes. When the abort answers 0, nothing goes to the
    // debugger. In the row where every poll fails, the card still ends at 10 because the driver
    // finished the download unseen.
    const Case cases[] = {
        {"stuck mid-download: abandoned, and the driver says so", [](Config& c) {
             c.fault = kFaultStall;
             c.faultAtBytes = 8192;
         },
         false, "ProgramEEPROM DO-ZAZ no progress for", {"USBAUDIO_STATUS_DFU_ABORTED\t\t= 0xE0001008"}, 5, limit},
        {"stuck mid-download, and the driver answers 0 to the abort", [](Config& c) {
             c.fault = kFaultStall;
             c.faultAtBytes = 8192;
             c.abortStatus = 0;
         },
         false, "ProgramEEPROM DO-ZAZ no progress for", {}, 5, limit},
        {"every status call fails: abandoned after the limit, reported once", [](Config& c) {
             c.fault = kFaultStatusErrors;
             c.faultStatus = kStatusFailed;
             c.faultPolls = kEveryPoll;
         },
         // The driver carried the download through unseen: the card runs the new image all the same.
         false, "ProgramEEPROM DO-ZAZ no status for", {"USBAUDIO_STATUS_FAILED\t\t= 0xE0000001"}, 10, limit},
        {"a manifest phase longer than the limit is waited out", [](Config& c) {
             c.timing.manifestMicros = 150'000'000;
         },
         true, nullptr, {}, 10, 150'000'000},
    };
    // Minutes of polling go by in fewer, longer steps.
    plat::SetVirtualClockStep(1000);
    // Each row builds its own driver and card, so no stall or timing carries over between rows.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plat::posix::Facts().debugOutput.clear();
        const size_t logStart = run.Log().size();
        Config config = sim::usbcard::StudioConfig({{5, 30}});
        c.setUp(config);
        InProcessDriver usb(config);
        const Bytes image = MakeImage(size, 10, 0);
        ProgressSurface window;
        const uint64_t start = plat::ClockMicros();
        {
            CXCUSB card;
            ASSERT_TRUE(card.Open(0));
            EXPECT_EQ(card.ProgramEEPROM(image.data(), size, window), c.result);
        }
        // The elapsed time must lie between atLeastMicros and 20 s beyond it. For example, the
        // manifest row must finish between 150 s and 170 s of device time.
        const uint64_t took = plat::ClockMicros() - start;
        EXPECT_GE(took, c.atLeastMicros);
        EXPECT_LT(took, c.atLeastMicros + 20'000'000) << "no longer than the limit or the card needs";
        EXPECT_EQ(plat::posix::Facts().debugOutput, c.reported);
        const std::string log = run.Log().substr(logStart);
        EXPECT_EQ(log.find("ProgramEEPROM DO-ZAZ Success!") != std::string::npos, c.result) << log;
        if (c.logged) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("ProgramEEPROM DO-ZAZ no "), std::string::npos) << log;
            // In the long-manifest row, no give-up line is expected; a line reporting state 3 must
            // explain the wait instead.
            EXPECT_NE(log.find("ProgramEEPROM DO-ZAZ state 3 for"), std::string::npos) << "the long wait is explained";
        }
        // In every row, whether it succeeds, stalls or loses its status, EndDfuProc is called
        // exactly once.
        EXPECT_EQ(usb.GetCounters().dfuEnds, 1u) << "the procedure is always ended";
        const Card after = usb.CardState(0);
        EXPECT_EQ(after.major, c.majorAfter);
        EXPECT_EQ(after.firmwareLost, 0) << "never cut off while committing";
    }
    // Sets the clock step back to 10 for the tests that follow.
    plat::SetVirtualClockStep(10);
}

// What the abandoned rule protects against: a card cut off while it commits
// its image keeps none, in the emulated driver as on the bench.
TEST_F(XCUSBTest, EndingTheProcedureWhileTheCardManifestsLeavesItWithoutFirmware) {
    // The emulated driver is driven directly here, with a 10 s manifest phase, so there is time to
    // end the procedure while the card manifests.
    Config config = sim::usbcard::StudioConfig({{5, 30}});
    config.timing.manifestMicros = 10'000'000;
    InProcessDriver usb(config);
    sim::usbcard::Driver& driver = usb.Emulated();
    ASSERT_EQ(driver.EnumerateDevices(), 0u);
    const Bytes image = MakeImage(kImage10V00Size, 10, 0);
    ASSERT_EQ(driver.LoadFirmwareImageFromBuffer(image.data(), kImage10V00Size, 0), 0u);
    ASSERT_EQ(driver.StartDfuDownload(0, 0, 0), 0u);
    uint32_t state = 0, done = 0, total = 0, completion = 0;
    // The loop polls every 100 ms of virtual time until the card reports manifesting; it ends
    // inside that 10 s window.
    do {
        plat::AdvanceVirtualClock(100'000);
        ASSERT_EQ(driver.GetDfuStatus(&state, &done, &total, &completion), 0u);
    } while (state != sim::usbcard::kDfuManifesting);
    // Ending during manifest returns the aborted status and leaves the card with its firmware
    // lost, major 0 and no image.
    EXPECT_EQ(driver.EndDfuProc(), uint32_t{sim::usbcard::kStatusDfuAborted});
    const sim::usbcard::Card after = usb.CardState(0);
    EXPECT_EQ(after.firmwareLost, 1);
    EXPECT_EQ(after.major, 0);
    EXPECT_TRUE(driver.CardImage(0).empty());
}

// 0x100 is 256 bytes, shorter than the 274 bytes MakeImage needs for its version at offset 0x110.
// Together with the null pointer, the two refused calls must produce exactly one debugger line in
// total and no download.
TEST_F(XCUSBTest, ADownloadWithNoImageBytesIsRefusedByTheDriver) {
    InProcessDriver usb(sim::usbcard::StudioConfig({{5, 30}}));
    CXCUSB card;
    ASSERT_TRUE(card.Open(0));
    ProgressSurface window;
    const Bytes image = MakeImage(kImage5V30Size, 5, 30);
    EXPECT_FALSE(card.ProgramEEPROM(image.data(), 0x100, window)) << "too short to carry its version";
    EXPECT_FALSE(card.ProgramEEPROM(nullptr, 100, window));
    EXPECT_EQ(plat::posix::Facts().debugOutput,
              std::vector<std::string>{"USBAUDIO_STATUS_INVALID_FIRMWARE_IMAGE\t\t= 0xE0001003"});
    EXPECT_EQ(usb.CardState(0).downloads, 0u);
}

}  // namespace
