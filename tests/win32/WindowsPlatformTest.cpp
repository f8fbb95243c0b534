// The OS layer against the real Windows API: resources, the system's LZ
// expansion next to our own expander, embedded-file extraction and the log.
#include <gtest/gtest.h>

#include <windows.h>

#include "platform/win32/Win32Names.h"

#include <cstdio>
#include <thread>
#include <fstream>
#include <iterator>

#include "common/EmbeddedFile.h"
#include "common/Log.h"
#include "common/Szdd.h"
#include "platform/Platform.h"

namespace {

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Looks the resource up by name and hands back a pointer to its locked bytes and its size; false
// when the name is not found or locking yields null.
bool ResourceBytes(const std::string& name, const uint8_t** data, uint32_t* size) {
    plat::ResourceHandle r = plat::FindResource(name);
    if (!r) return false;
    *data = static_cast<const uint8_t*>(plat::LockResource(plat::LoadResource(r)));
    *size = plat::SizeofResource(r);
    return *data != nullptr;
}

// While one of these lives, every message box goes to this answerer, which records its text and
// caption and answers 1 without showing anything; the destructor removes it, so each test or loop
// pass scopes its own instance.
struct Boxes {
    std::vector<std::string> texts, captions;
    Boxes() {
        plat::SetMessageBoxAnswerer([this](const std::string& t, const std::string& c, unsigned) {
            texts.push_back(t);
            captions.push_back(c);
            return 1;
        });
    }
    ~Boxes() { plat::SetMessageBoxAnswerer(nullptr); }
};

// Every firmware image and the small fixture "A" must appear in the enumeration; lookup ignores
// case, and an unknown name gives null.
TEST(WindowsResources, TheNineImagesAndTheFixturesAreEnumeratedAndFound) {
    std::vector<std::string> names = plat::EnumResourceNames();
    for (const char* name : {"OV8028A.BIN", "OV8031B.BIN", "OVF028A.BIN", "OVF031B.BIN", "XCDNT0102NC.BIN",
                             "XCHD015B.BIN", "XCMA006B.BIN", "XCUSB10V00.BIN", "XCUSB5V30.BIN", "A"})
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    EXPECT_NE(plat::FindResource("xcusb5v30.bin"), nullptr) << "names are found whatever their case";
    EXPECT_EQ(plat::FindResource("NOPE.BIN"), nullptr);
}

// The system's LZ32 and our expander must give the same bytes for the same container.
TEST(WindowsLz, SystemExpansionAndOurExpanderAgree) {
    // Each container is paired with its expanded size; the 0- and 1-byte cases cover the smallest
    // outputs, and REPEAT.BIN gives a small container a larger output.
    struct Case {
        const char* name;
        uint32_t size;
    } cases[] = {{"EMPTY.BIN", 0},          {"ONE.BIN", 1},           {"A", 44},
                 {"REPEAT.BIN", 5000},      {"XCUSB5V30.BIN", 47616}, {"OVF031B.BIN", 212392},
                 {"XCDNT0102NC.BIN", 340884}};
    std::string temp = plat::GetTempPath();
    for (const Case& c : cases) {
        const uint8_t* data = nullptr;
        uint32_t size = 0;
        ASSERT_TRUE(ResourceBytes(c.name, &data, &size)) << c.name;

        std::vector<uint8_t> ours;
        // The buffer expander returns the expanded length, which must equal the expected size
        // before the system's result is compared.
        ASSERT_EQ(orvex::SzddExpandBuffer(data, size, ours), long(c.size)) << c.name;

        // The system's LZ calls work on files, so the container is first written to the temp
        // directory; both names are reused for every case and deleted at the end of each pass.
        std::string packed = temp + "lzcheck.in", expanded = temp + "lzcheck.out";
        {
            std::ofstream out(packed, std::ios::binary);
            out.write(reinterpret_cast<const char*>(data), size);
        }
        // The flag is true only for the destination file that LZCopy writes.
        int src = plat::LZOpenFile(packed, false);
        int dst = plat::LZOpenFile(expanded, true);
        ASSERT_GE(src, 0) << c.name;
        ASSERT_GE(dst, 0) << c.name;
        // LZCopy returns the count of bytes written, which must match both the expected size and
        // our own output.
        long result = plat::LZCopy(src, dst);
        plat::LZClose(src);
        plat::LZClose(dst);
        EXPECT_EQ(result, long(c.size)) << c.name;
        std::string system = ReadAll(expanded);
        EXPECT_EQ(system.size(), ours.size()) << c.name;
        EXPECT_TRUE(system == std::string(ours.begin(), ours.end())) << c.name;
        plat::DeleteFile(packed);
        plat::DeleteFile(expanded);
    }
}

// Extracting "A" writes it into the temp directory under its own name, leaves no "_" marker file
// behind, and shows no box.
TEST(WindowsEmbeddedFile, OneCharacterNameExpandsThroughTheMarkerFile) {
    Boxes boxes;
    std::string destination;
    ASSERT_TRUE(orvex::ExtractEmbeddedFile(orvex::UpdaterEmbeddedForm(), "A", &destination));
    EXPECT_EQ(destination, plat::GetTempPath() + "A");
    EXPECT_EQ(ReadAll(destination), "Orvex remote control, packed and unpacked.\r\n");
    EXPECT_EQ(plat::GetFileAttributes(plat::GetTempPath() + "_"), plat::kInvalidAttributes) << "marker file removed";
    EXPECT_TRUE(boxes.texts.empty());
    plat::DeleteFile(destination);
}

// Each broken container must make extraction fail with exactly one box whose caption carries the
// code in the table, and must leave no file at the destination; a name with no resource ("Q")
// instead shows "Cannot Find Resource" with the name as caption.
TEST(WindowsEmbeddedFile, BrokenContainersFailInsteadOfPassingAsImages) {
    struct Case {
        const char* name;
        const char* caption;
    } cases[] = {{"BADSIG.BIN", "File Copy Failure! [-8]"}, {"TRUNC.BIN", "File Copy Failure! [-3]"}};
    for (const Case& c : cases) {
        Boxes boxes;
        EXPECT_FALSE(orvex::ExtractEmbeddedFile(orvex::UpdaterEmbeddedForm(), c.name)) << c.name;
        std::string destination = plat::GetTempPath() + c.name;
        ASSERT_EQ(boxes.texts.size(), 1u);
        EXPECT_EQ(boxes.texts[0], "Unable to expand file '" + destination + "'!");
        EXPECT_EQ(boxes.captions[0], c.caption);
        EXPECT_EQ(plat::GetFileAttributes(destination), plat::kInvalidAttributes) << "no partial file left";
    }
    Boxes boxes;
    EXPECT_FALSE(orvex::ExtractEmbeddedFile(orvex::UpdaterEmbeddedForm(), "Q"));
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0], "Cannot Find Resource");
    EXPECT_EQ(boxes.captions[0], "Q");
}

// The installer form sends every name to one target path; an existing read-only file there is
// replaced, all three of its times get one fixed local time, and the log records both the write
// and the removal.
TEST(WindowsEmbeddedFile, InstallerReplacesAReadOnlyFileAndStampsTheFixedTime) {
    Boxes boxes;
    // Switching to QenSetup makes the log file QenSetup.log beside the executable, as checked
    // below; the program is set back afterwards so later tests log to OrvexUpdate.log.
    orvex::LogSetProgram(orvex::LogProgram::QenSetup);
    std::string log = orvex::LogFilePath();
    plat::DeleteFile(log);
    std::string target = plat::GetTempPath() + "installed-A.txt";
    {
        std::ofstream(target) << "old";
    }
    ASSERT_TRUE(plat::SetFileAttributes(target, plat::kAttrReadOnly));
    auto form = orvex::InstallerEmbeddedForm([&](const std::string&) { return target; });
    ASSERT_TRUE(orvex::ExtractEmbeddedFile(form, "A"));
    EXPECT_TRUE(boxes.texts.empty());

    plat::FileHandle f = plat::CreateFile(target, plat::kAccessRead, plat::FileShare::Read,
                                          plat::FileDisposition::OpenExisting);
    ASSERT_NE(f, plat::kInvalidFile);
    uint64_t times[3] = {};
    ASSERT_TRUE(plat::GetFileTime(f, &times[0], &times[1], &times[2]));
    plat::CloseHandle(f);
    for (uint64_t t : times) {
        plat::LocalTime local{};
        ASSERT_TRUE(plat::FileTimeToLocalTime(t, &local));
        EXPECT_EQ(local.year, 2019);
        EXPECT_EQ(local.month, 11);
        EXPECT_EQ(local.day, 20);
        EXPECT_EQ(local.hour, 2);
        EXPECT_EQ(local.minute, 0);
        EXPECT_EQ(local.second, 24);
        EXPECT_EQ(local.milliseconds, 2);
    }
    EXPECT_EQ(ReadAll(target), "Orvex remote control, packed and unpacked.\r\n");
    plat::DeleteFile(target);

    // The log is closed before it is read so that everything written is in the file.
    orvex::LogClose();
    orvex::LogSetProgram(orvex::LogProgram::OrvexUpdate);
    std::string text = ReadAll(log);
    EXPECT_NE(text.find("Writing A to " + target + " from " + plat::GetTempPath() + "$"), std::string::npos) << text;
    EXPECT_NE(text.find("File Already Exists... Removed " + target), std::string::npos) << text;
    std::string exe = plat::GetModuleFileName();
    EXPECT_EQ(log, exe.substr(0, exe.find_last_of('\\') + 1) + "QenSetup.log");
    plat::DeleteFile(log);
}

// Each log line has a 20-character prefix that is skipped; 41 is the first message's 39 characters
// plus CR LF, so substr(20 + 41, 20) takes the second line's prefix as it is, followed by
// "Exiting" and a line of 77 asterisks.
TEST(WindowsLog, TextModeWritesCarriageReturnLineFeed) {
    plat::DeleteFile("OrvexUpdate.log");
    OrvexLog("OrvexUpdate Built: Dec 21 2017 14:34:42");
    orvex::LogExitLine();
    orvex::LogClose();
    std::string text = ReadAll("OrvexUpdate.log");
    ASSERT_GE(text.size(), 20u);
    EXPECT_EQ(text.substr(20), "OrvexUpdate Built: Dec 21 2017 14:34:42\r\n" + text.substr(20 + 41, 20) +
                                   "Exiting\r\n" + std::string(77, '*') + "\r\n");
    plat::DeleteFile("OrvexUpdate.log");
}

}  // namespace

// The OS layer's event is the system's own: a driver opened with
// CALLBACK_EVENT sets it with the system's SetEvent from a thread of its own,
// and the program's wait wakes then, having slept meanwhile.
TEST(WindowsEvent, TheSystemsSetEventWakesTheWaitWhichSleepsMeanwhile) {
    // The first half runs on the real clock so that elapsed time and CPU time are real.
    plat::UseVirtualClock(false);
    plat::EventHandle event = plat::CreateEvent(false, false);
    ASSERT_NE(event, nullptr);
    uint64_t kernel0 = 0, user0 = 0, kernel1 = 0, user1 = 0;
    ASSERT_TRUE(plat::GetProcessTimes(&kernel0, &user0));
    const uint64_t start = plat::ClockMicros();
    // The thread sets the raw handle with the system's own SetEvent, which works only if the OS
    // layer's event is that handle.
    std::thread driver([event] {
        ::Sleep(300);
        ::SetEvent(reinterpret_cast<HANDLE>(event));
    });
    EXPECT_TRUE(plat::WaitForSingleObject(event, 5000));
    const uint64_t waited = plat::ClockMicros() - start;
    driver.join();
    ASSERT_TRUE(plat::GetProcessTimes(&kernel1, &user1));
    // The lower bound leaves 10 ms of slack against the 300 ms sleep; the upper bound catches a
    // wait that ran to its timeout.
    EXPECT_GE(waited, 290000u);
    EXPECT_LT(waited, 2000000u);
    // Dividing the summed kernel and user times by 1e7 turns them into seconds; under 0.05 s of
    // CPU during a 300 ms wait means the wait slept instead of polling.
    EXPECT_LT(double(kernel1 + user1 - kernel0 - user0) / 1e7, 0.05);
    EXPECT_FALSE(plat::WaitForSingleObject(event, 0));  // auto-reset: taken
    EXPECT_FALSE(plat::WaitForSingleObject(event, 50));
    EXPECT_TRUE(plat::SetEvent(event));
    // An event set through the OS layer must also be seen as signalled by the system's own wait.
    EXPECT_EQ(::WaitForSingleObject(reinterpret_cast<HANDLE>(event), 0), WAIT_OBJECT_0);
    EXPECT_TRUE(plat::CloseHandle(event));

    // Under the virtual clock the wait runs the idle hook, which sets it at its time.
    plat::UseVirtualClock(true);
    // Manual reset this time: it stays set after a successful wait until ResetEvent.
    plat::EventHandle manual = plat::CreateEvent(true, false);
    const uint64_t t0 = plat::ClockMicros();
    // Under the virtual clock the wait calls this hook as time advances; it sets the event once
    // 1500 µs have passed since t0.
    plat::SetIdleHook([&] {
        if (plat::ClockMicros() - t0 >= 1500) plat::SetEvent(manual);
    });
    // The bounds require the wait to return within 200 µs of virtual time after the hook sets the
    // event, well inside the 100 ms timeout.
    EXPECT_TRUE(plat::WaitForSingleObject(manual, 100));
    EXPECT_GE(plat::ClockMicros() - t0, 1500u);
    EXPECT_LT(plat::ClockMicros() - t0, 1700u);
    plat::SetIdleHook(nullptr);
    EXPECT_TRUE(plat::WaitForSingleObject(manual, 0));  // manual reset: still set
    EXPECT_TRUE(plat::ResetEvent(manual));
    EXPECT_FALSE(plat::WaitForSingleObject(manual, 0));
    plat::CloseHandle(manual);
    // The real clock is restored so that later tests do not run on virtual time.
    plat::UseVirtualClock(false);
}
