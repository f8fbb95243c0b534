/*
 * Tests the history of updates kept as one JSON object per line. A CHistory bound to a path
 * appends records, reads them back as records plus numbered problems, settles waiting records
 * against what a unit later runs or against a power-on verdict, and lists or prints them. Helpers
 * build units, cards and update records with fixed values, and TempFolder gives file tests a
 * folder that is removed afterwards. The platform calls the history relies on (byte locks,
 * renames, file pointers, environment, UTC time) are checked on their own. The concurrency tests
 * start the appender program beside this binary, or hold the lock file at the history path plus
 * ".lock", to show that appends wait for the lock and that rewrites made during appends lose no
 * line.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/History.h"
#include "platform/Platform.h"

// Natively and under Wine alike: real files, real locks, real processes.
namespace {

using cli::CHistory;
using cli::HistoryFile;
using cli::HistoryRecord;
using cli::HistoryTarget;

// A fresh folder of the test's own, removed with what is in it.
class TempFolder {
public:
    // The name joins the tick count, a steady-clock stamp and a per-process counter, so folders
    // made at the same moment, by this process or another test process, still differ.
    TempFolder() {
        // Static, so two TempFolders built back to back in one process never get the same name.
        static int made = 0;
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        // The stamp is reduced only to keep the name short; the counter at the end is what
        // separates two folders made within one clock reading.
        const std::string path = plat::GetTempPath() + "history-test-" + std::to_string(plat::GetTickCount()) + "-" +
                                 std::to_string(stamp % 1000000007) + "-" + std::to_string(++made);
        std::error_code error;
        // m_path is set only when the folder was really created, so a name that already existed is
        // never taken over and later removed.
        if (std::filesystem::create_directory(path, error)) m_path = path;
    }
    // The error code keeps a failed removal from throwing out of a destructor.
    ~TempFolder() {
        std::error_code error;
        // Nothing to remove when creation failed and m_path stayed empty.
        if (!m_path.empty()) std::filesystem::remove_all(m_path, error);
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// A missing file gives an empty string, which tests use to see that nothing was written.
std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
// Binary mode and truncation put exactly these bytes in the file, line ends and odd bytes
// included, as the damaged-file tests need.
void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Serial, path and link are parameters so the settle cases can match or miss on each of them;
// device id and pcb stay fixed.
HistoryTarget Unit(const std::string& serial, const std::string& path = "midi",
                   const std::string& link = "Studio A Out|Studio A In") {
    HistoryTarget t;
    t.path = path;
    t.link = link;
    t.deviceId = 38;
    t.model = "Orvex 16";
    t.serialNumber = serial;
    t.pcb = 2;
    return t;
}

// A card on the network path carries its own serial and device id 21, plus the device id and
// serial of the unit it sits in, which settling and listing match on.
HistoryTarget Card(const std::string& serial, const std::string& unitSerial) {
    HistoryTarget t = Unit(serial, "network", "VA-VOVUZ-0a1b 127.0.0.1");
    t.deviceId = 21;
    t.model = "VA-VOVUZ";
    t.card = true;
    t.unitDeviceId = 38;
    t.unitSerialNumber = unitSerial;
    return t;
}

// An update from 28 in bank 1 to 31 in bank 2.
HistoryRecord Update(const HistoryTarget& target, const std::string& outcome = "updated") {
    // Old version 28 from bank 1, new version 31 into bank 2, the values the settle cases compare
    // against; time, state and settled are left empty for Append to fill.
    HistoryRecord r;
    r.target = target;
    r.oldVersion = "28";
    r.oldVersionNumber = 28;
    r.runningBank = 1;
    r.image = "OVF031B.BIN";
    r.newVersion = "31";
    r.newVersionNumber = 31;
    r.imageSize = 212480;
    // The digest of five fixed bytes only gives the field a well-formed value to round-trip.
    r.imageSha256 = cli::Sha256Hex("image", 5);
    r.bankWritten = 2;
    r.outcome = outcome;
    // Only a failed outcome carries a failure text; its blank line shows whether line breaks
    // survive JSON storage and text output.
    if (outcome == "failed") r.failure = "Wait for Write Firmware Packet Failed!\n\nPGMERR";
    return r;
}

// On a failed Read the calling test fails with the reader's error and gets back an empty file.
HistoryFile ReadOrFail(const CHistory& history) {
    HistoryFile file;
    std::string error;
    // EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a function
    // that returns a value.
    EXPECT_TRUE(history.Read(&file, &error)) << error;
    return file;
}

// ---- SHA-256 ------------------------------------------------------------------

struct ShaCase {
    // A std::string, so zero bytes inside the input count toward its length.
    std::string input;
    const char* digest;
};
// gtest prints parameters through this; printing only the size keeps a million-byte input out of
// failure output.
void PrintTo(const ShaCase& c, std::ostream* os) { *os << c.input.size() << " bytes"; }
class Sha256Vectors : public testing::TestWithParam<ShaCase> {};

TEST_P(Sha256Vectors, DigestOfTheBytes) {
    const ShaCase& c = GetParam();
    // The size is streamed too, since a case index alone does not say which input failed.
    EXPECT_EQ(cli::Sha256Hex(c.input.data(), c.input.size()), c.digest) << c.input.size() << " bytes";
}

std::string Repeat(char c, size_t n) { return std::string(n, c); }
// Four rounds of 0 through 255, 1024 bytes, so every byte value, zero and the high ones included,
// passes through the hash.
std::string AllBytes() {
    std::string s;
    for (int round = 0; round < 4; ++round)
        for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
    return s;
}

// FIPS 180-2's examples, then lengths around the block and padding bounds
// (55 fits the length in the same block, 56 needs another; 64, 119, 120,
// 128), and every byte value (checked against coreutils' sha256sum and Python's hashlib).
INSTANTIATE_TEST_SUITE_P(
    Known, Sha256Vectors,
    testing::Values(
        ShaCase{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        ShaCase{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        ShaCase{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        ShaCase{"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
                "nopqrstu",
                "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        ShaCase{Repeat('a', 55), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        ShaCase{Repeat('a', 56), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        ShaCase{Repeat('a', 63), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        ShaCase{Repeat('a', 64), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        ShaCase{Repeat('a', 65), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
        ShaCase{Repeat('a', 119), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
        ShaCase{Repeat('a', 120), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
        ShaCase{Repeat('a', 128), "6836cf13bac400e9105071cd6af47084dfacad4e5e302c94bfed24e013afb73e"},
        ShaCase{Repeat('a', 1000000), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        ShaCase{AllBytes(), "785b0751fc2c53dc14a4ce3d800e69ef9ce1009eb327ccf458afe09c242c26c9"}));

// ---- where the file lives ----------------------------------------------------------

#if !defined(_WIN32)
struct PlaceCase {
    // Also used as the test name's suffix.
    const char* name;
    const char* stateDir;  // ORVEXCTL_STATE_DIR, null: unset
    const char* xdg;       // XDG_STATE_HOME, null: unset
    const char* home;
    // True asks for the simulated history, whose file name ends in -simulated.
    bool simulated;
    // Empty when no variable gives a place for the file.
    const char* expected;
};
void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }
class HistoryPlace : public testing::TestWithParam<PlaceCase> {};

// Overwrite is 1 so an existing value is replaced; a null value removes the variable, which the
// unset cases need.
void SetOrUnset(const char* name, const char* value) {
    if (value) setenv(name, value, 1);
    else unsetenv(name);
}

TEST_P(HistoryPlace, DefaultPathFollowsTheEnvironment) {
    // The environment is process-wide, so the three variables are saved first and put back
    // afterwards, keeping later tests unaffected.
    const PlaceCase& c = GetParam();
    const char* names[3] = {"ORVEXCTL_STATE_DIR", "XDG_STATE_HOME", "HOME"};
    std::string saved[3];
    bool wasSet[3];
    for (int i = 0; i < 3; ++i) {
        const char* v = getenv(names[i]);
        wasSet[i] = v != nullptr;
        if (v) saved[i] = v;
    }
    SetOrUnset("ORVEXCTL_STATE_DIR", c.stateDir);
    SetOrUnset("XDG_STATE_HOME", c.xdg);
    SetOrUnset("HOME", c.home);
    EXPECT_EQ(CHistory::DefaultPath(c.simulated), c.expected);
    // Each variable gets its saved value back, or is removed when it was not set before.
    for (int i = 0; i < 3; ++i) SetOrUnset(names[i], wasSet[i] ? saved[i].c_str() : nullptr);
}

// The rows give the precedence: a non-empty override wins, then an absolute XDG_STATE_HOME, then
// HOME; a trailing slash is not doubled, and an empty override or a relative XDG value is passed
// over.
INSTANTIATE_TEST_SUITE_P(
    Environment, HistoryPlace,
    testing::Values(
        PlaceCase{"Override", "/srv/state/", "/x/state", "/home/op", false, "/srv/state/history.jsonl"},
        PlaceCase{"OverrideSimulated", "/srv/state", nullptr, "/home/op", true, "/srv/state/history-simulated.jsonl"},
        PlaceCase{"EmptyOverrideIsUnset", "", "/x/state", "/home/op", false, "/x/state/orvexctl/history.jsonl"},
        PlaceCase{"Xdg", nullptr, "/x/state/", "/home/op", false, "/x/state/orvexctl/history.jsonl"},
        PlaceCase{"RelativeXdgIsIgnored", nullptr, "x/state", "/home/op", false,
                  "/home/op/.local/state/orvexctl/history.jsonl"},
        PlaceCase{"Home", nullptr, nullptr, "/home/op", true, "/home/op/.local/state/orvexctl/history-simulated.jsonl"},
        PlaceCase{"Nowhere", nullptr, nullptr, nullptr, false, ""}),
    [](const testing::TestParamInfo<PlaceCase>& info) { return std::string(info.param.name); });
#else
// On Windows the fallback is the local application data folder, and the override behaves as in the
// POSIX rows.
TEST(HistoryPlace, DefaultPathIsInTheLocalApplicationData) {
    const char* local = std::getenv("LOCALAPPDATA");
    ASSERT_TRUE(local && *local) << "no LOCALAPPDATA";
    // Set to empty rather than removed, so the check also proves an empty value counts as unset.
    ASSERT_TRUE(plat::SetEnvironmentVariable("ORVEXCTL_STATE_DIR", ""));
    EXPECT_EQ(CHistory::DefaultPath(false), std::string(local) + "\\orvexctl\\history.jsonl");
    EXPECT_EQ(CHistory::DefaultPath(true), std::string(local) + "\\orvexctl\\history-simulated.jsonl");
    // The trailing backslash must not be doubled when the file name is joined.
    ASSERT_TRUE(plat::SetEnvironmentVariable("ORVEXCTL_STATE_DIR", "C:\\state\\"));
    EXPECT_EQ(CHistory::DefaultPath(false), "C:\\state\\history.jsonl");
    // Left empty so later tests fall back to the default place.
    ASSERT_TRUE(plat::SetEnvironmentVariable("ORVEXCTL_STATE_DIR", ""));
}
#endif

// ---- the OS layer's file calls the history stands on -------------------------------
// The same answers natively and under Wine: the posix layer must lock the way
// Windows does.

struct LockCase {
    const char* name;
    uint32_t held, asked;  // kLockfileExclusiveLock or 0 (shared)
    // Whether the second handle gets its lock while the first holds its own.
    bool granted;
};
void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }
class FileLocks : public testing::TestWithParam<LockCase> {};

// OpenAlways creates the file when missing, and read-write sharing lets two handles of one file be
// open together.
plat::FileHandle OpenLockFile(const std::string& path) {
    return plat::CreateFile(path, plat::kAccessRead | plat::kAccessWrite, plat::FileShare::ReadWrite,
                            plat::FileDisposition::OpenAlways);
}

TEST_P(FileLocks, TwoHandlesOfOneProcess) {
    const LockCase& c = GetParam();
    TempFolder dir;
    const std::string path = dir.Path() + "/x.lock";
    // Two handles in one process: the expected refusals hold only if locks belong to handles, not
    // to the process.
    const plat::FileHandle a = OpenLockFile(path), b = OpenLockFile(path);
    ASSERT_NE(a, plat::kInvalidFile);
    ASSERT_NE(b, plat::kInvalidFile);
    // Both handles lock the same single byte at offset 0; fail-immediately turns a conflict into a
    // false return instead of a wait.
    ASSERT_TRUE(plat::LockFileEx(a, c.held | plat::kLockfileFailImmediately, 0, 1));
    // Cleared so the lock-violation check below can only pass on a code this LockFileEx call set.
    plat::SetLastError(0);
    EXPECT_EQ(plat::LockFileEx(b, c.asked | plat::kLockfileFailImmediately, 0, 1), c.granted);
    if (!c.granted) {
        EXPECT_EQ(plat::GetLastError(), uint32_t(plat::kErrorLockViolation));
    } else {
        // A granted lock is let go at once so b's final exclusive lock can succeed.
        EXPECT_TRUE(plat::UnlockFileEx(b, 0, 1));
    }
    // Another handle of the same file opened and closed lets no lock go.
    plat::CloseHandle(OpenLockFile(path));
    // Only when b was refused is there a conflict left to show: a must still hold after another
    // handle was opened and closed.
    if (!c.granted) {
        EXPECT_FALSE(plat::LockFileEx(b, c.asked | plat::kLockfileFailImmediately, 0, 1));
    }
    // Letting it go, or closing the handle that holds it, does.
    if (c.granted) {
        EXPECT_TRUE(plat::UnlockFileEx(a, 0, 1));
    } else {
        // Closing the holding handle must free its lock just as an explicit unlock does.
        plat::CloseHandle(a);
    }
    // With a's lock gone either way, b now gets even an exclusive lock without waiting.
    EXPECT_TRUE(plat::LockFileEx(b, plat::kLockfileExclusiveLock | plat::kLockfileFailImmediately, 0, 1));
    EXPECT_TRUE(plat::UnlockFileEx(b, 0, 1));
    // In the granted case a was unlocked but is still open, so it is closed here.
    if (c.granted) plat::CloseHandle(a);
    plat::CloseHandle(b);
}

// Only two shared locks coexist; each pairing with an exclusive lock is refused.
INSTANTIATE_TEST_SUITE_P(
    Modes, FileLocks,
    testing::Values(LockCase{"SharedWithShared", 0, 0, true},
                    LockCase{"ExclusiveAgainstShared", 0, plat::kLockfileExclusiveLock, false},
                    LockCase{"SharedAgainstExclusive", plat::kLockfileExclusiveLock, 0, false},
                    LockCase{"ExclusiveAgainstExclusive", plat::kLockfileExclusiveLock, plat::kLockfileExclusiveLock,
                             false}),
    [](const testing::TestParamInfo<LockCase>& info) { return std::string(info.param.name); });

TEST(FileCalls, MoveFileExReplacesOnlyWhenAskedAndSetFilePointerExMoves) {
    TempFolder dir;
    const std::string from = dir.Path() + "/from", to = dir.Path() + "/to";
    WriteBytes(from, "new");
    WriteBytes(to, "old");
    // Without the replace flag an existing target is left untouched and the call fails with
    // already-exists.
    EXPECT_FALSE(plat::MoveFileEx(from, to, 0));
    EXPECT_EQ(plat::GetLastError(), uint32_t(plat::kErrorAlreadyExists));
    EXPECT_EQ(ReadBytes(to), "old");
    EXPECT_TRUE(plat::MoveFileEx(from, to, plat::kMovefileReplaceExisting));
    EXPECT_EQ(ReadBytes(to), "new");
    // After the move the source name no longer exists.
    EXPECT_EQ(plat::GetFileAttributes(from), plat::kInvalidAttributes);
    EXPECT_TRUE(plat::MoveFileEx(to, from, 0));  // onto nothing: no flag needed
    EXPECT_EQ(ReadBytes(from), "new");

    const plat::FileHandle f = plat::CreateFile(from, plat::kAccessRead | plat::kAccessWrite, plat::FileShare::None,
                                                plat::FileDisposition::OpenExisting);
    ASSERT_NE(f, plat::kInvalidFile);
    // Starts at 99 so the checks below prove the new position is written back.
    uint64_t at = 99;
    // Zero from the end of the three-byte file gives 3; two back from there gives 1, where the
    // read finds the middle byte.
    EXPECT_TRUE(plat::SetFilePointerEx(f, 0, plat::FileMove::End, &at));
    EXPECT_EQ(at, 3u);
    EXPECT_TRUE(plat::SetFilePointerEx(f, -2, plat::FileMove::Current, &at));
    EXPECT_EQ(at, 1u);
    char c = 0;
    uint32_t got = 0;
    EXPECT_TRUE(plat::ReadFile(f, &c, 1, &got));
    // Offset 1 of "new" is 'e'.
    EXPECT_EQ(c, 'e');
    EXPECT_TRUE(plat::SetFilePointerEx(f, 0, plat::FileMove::Begin, &at));
    EXPECT_EQ(at, 0u);
    // Overwrites the first byte in place without truncating, so the file becomes "New".
    EXPECT_TRUE(plat::WriteFile(f, "N", 1, &got));
    EXPECT_TRUE(plat::FlushFileBuffers(f));
    plat::CloseHandle(f);
    EXPECT_EQ(ReadBytes(from), "New");
}

TEST(FileCalls, GetEnvironmentVariableTellsEmptyFromMissing) {
    std::string value = "untouched";
    // A variable never set gives false, which is how missing is told from set to the empty string.
    EXPECT_FALSE(plat::GetEnvironmentVariable("ORVEX_HISTORY_TEST_NEVER_SET", &value));
    // 300 bytes, so reading it must go past a first small buffer.
    ASSERT_TRUE(plat::SetEnvironmentVariable("ORVEX_HISTORY_TEST_VALUE", std::string(300, 'v')));
    EXPECT_TRUE(plat::GetEnvironmentVariable("ORVEX_HISTORY_TEST_VALUE", &value));
    EXPECT_EQ(value, std::string(300, 'v'));  // longer than a first small buffer
    // A short value after a long one shows the result is resized, not left with the old tail.
    ASSERT_TRUE(plat::SetEnvironmentVariable("ORVEX_HISTORY_TEST_VALUE", "x"));
    EXPECT_TRUE(plat::GetEnvironmentVariable("ORVEX_HISTORY_TEST_VALUE", &value));
    EXPECT_EQ(value, "x");
}

TEST(FileCalls, GetSystemTimeIsUtc) {
    const plat::LocalTime t = plat::GetSystemTime();
    // Read after the platform call, so the two readings may fall either side of a minute boundary.
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
#if defined(_WIN32)
    gmtime_s(&utc, &now);
#else
    gmtime_r(&now, &utc);
#endif
    // Within a minute of the C library's UTC (the two readings straddle no more).
    const int a = t.hour * 60 + t.minute, b = utc.tm_hour * 60 + utc.tm_min;
    // The modulus folds the wrap at midnight: 23:59 against 00:00 gives 1439 - 0 = 1439, and 1439
    // % 1439 = 0, within one minute.
    EXPECT_LE(std::abs(a - b) % (24 * 60 - 1), 1) << t.hour << ":" << t.minute << " against " << utc.tm_hour << ":"
                                                  << utc.tm_min;
    // tm_year counts from 1900.
    EXPECT_EQ(t.year, utc.tm_year + 1900);
}

// ---- writing and reading ----------------------------------------------------------------

TEST(History, AppendMakesTheFoldersAndReadsBackEveryField) {
    TempFolder dir;
    // Two folders of this path do not exist yet; Append must create them.
    const CHistory history(dir.Path() + "/state/orvexctl/history.jsonl");
    HistoryRecord card = Update(Card("2115030042", "2612150123"), "failed");
    // A time the caller sets is kept as it is, unlike state and settled, which Append derives.
    card.time = "2026-12-11T16:02:03Z";
    card.simulated = true;
    std::string error;
    ASSERT_TRUE(history.Append(card, &error)) << error;

    const HistoryFile file = ReadOrFail(history);
    ASSERT_EQ(file.records.size(), 1u);
    EXPECT_TRUE(file.problems.empty());
    const HistoryRecord& r = file.records[0];
    // Lines are numbered from 1.
    EXPECT_EQ(r.line, 1u);
    EXPECT_EQ(r.time, "2026-12-11T16:02:03Z");
    EXPECT_TRUE(r.simulated);
    EXPECT_EQ(r.target.path, "network");
    EXPECT_EQ(r.target.link, "VA-VOVUZ-0a1b 127.0.0.1");
    EXPECT_EQ(r.target.deviceId, 21);
    EXPECT_EQ(r.target.model, "VA-VOVUZ");
    EXPECT_EQ(r.target.serialNumber, "2115030042");
    EXPECT_EQ(r.target.pcb, 2);
    EXPECT_TRUE(r.target.card);
    EXPECT_EQ(r.target.unitDeviceId, 38);
    EXPECT_EQ(r.target.unitSerialNumber, "2612150123");
    EXPECT_EQ(r.oldVersion, "28");
    EXPECT_EQ(r.oldVersionNumber, 28);
    EXPECT_EQ(r.runningBank, 1);
    EXPECT_EQ(r.image, "OVF031B.BIN");
    EXPECT_EQ(r.newVersion, "31");
    EXPECT_EQ(r.newVersionNumber, 31);
    EXPECT_EQ(r.imageSize, 212480u);
    EXPECT_EQ(r.imageSha256, cli::Sha256Hex("image", 5));
    EXPECT_EQ(r.bankWritten, 2);
    EXPECT_EQ(r.outcome, "failed");
    EXPECT_EQ(r.failure, "Wait for Write Firmware Packet Failed!\n\nPGMERR");
    // The state was never set on the record; Append derived it from the failed outcome.
    EXPECT_EQ(r.state, "failed");
    // Settled stays empty until a later settling changes the state.
    EXPECT_EQ(r.settled, "");

    // The stored line is one JSON object with the documented names, in order.
    const std::string bytes = ReadBytes(history.Path());
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.back(), '\n');
    // The failure text's line breaks must be escaped inside the JSON, so the only raw line break
    // is the one ending the record.
    EXPECT_EQ(bytes.find('\n'), bytes.size() - 1) << "one line";
    // Parsed on its own, apart from the reader, to inspect the stored object itself.
    const cli::Json stored = cli::Json::parse(bytes, nullptr, false);
    ASSERT_TRUE(stored.is_object());
    std::vector<std::string> keys;
    // Keys are gathered in the order iteration gives them, which the expected list pins down.
    for (auto it = stored.begin(); it != stored.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"time", "simulated", "path", "link", "device_id", "model", "serial_number",
                                              "pcb", "card", "unit_device_id", "unit_serial_number", "old_version",
                                              "old_version_number", "running_bank", "image", "new_version",
                                              "new_version_number", "image_size", "image_sha256", "bank_written",
                                              "outcome", "failure", "state", "settled"}));
}

// An outcome and the state Append must derive from it.
struct OutcomeCase {
    const char* outcome;
    const char* state;
};
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.outcome; }
class HistoryOutcome : public testing::TestWithParam<OutcomeCase> {};

TEST_P(HistoryOutcome, AppendSetsTheStateFromTheOutcome) {
    TempFolder dir;
    const CHistory history(dir.Path() + "/history.jsonl");
    // Only the outcome varies; the rest is the standard update.
    HistoryRecord r = Update(Unit("2612150123"), GetParam().outcome);
    r.state = "running the new firmware";  // whatever the caller left there
    r.settled = "2026-01-01T00:00:00Z";
    // Append also works without an error pointer.
    ASSERT_TRUE(history.Append(r));
    const HistoryFile file = ReadOrFail(history);
    ASSERT_EQ(file.records.size(), 1u);
    EXPECT_EQ(file.records[0].state, GetParam().state);
    // A settled time left by the caller is cleared, since a fresh record has not settled.
    EXPECT_EQ(file.records[0].settled, "");
    // A time is always there: UTC, to the second.
    const std::string& t = file.records[0].time;
    // Twenty characters: four-digit year, month and day, 'T', hours, minutes and seconds, then
    // 'Z', so no fractions and no zone offset.
    ASSERT_EQ(t.size(), 20u) << t;
    EXPECT_EQ(t[4], '-');
    EXPECT_EQ(t[10], 'T');
    EXPECT_EQ(t[19], 'Z');
}

// Only "updated" waits for a power cycle; every other outcome becomes its own state.
INSTANTIATE_TEST_SUITE_P(Outcomes, HistoryOutcome,
                         testing::Values(OutcomeCase{"updated", "waiting for a power cycle"},
                                         OutcomeCase{"failed", "failed"}, OutcomeCase{"cancelled", "cancelled"},
                                         OutcomeCase{"refused", "refused"}));

TEST(History, AnUnknownOutcomeIsRefusedAndNothingIsWritten) {
    TempFolder dir;
    const CHistory history(dir.Path() + "/history.jsonl");
    std::string error;
    // An outcome outside the four known ones is rejected.
    EXPECT_FALSE(history.Append(Update(Unit("2612150123"), "done"), &error));
    // The error names the rejected outcome.
    EXPECT_NE(error.find("done"), std::string::npos) << error;
    // Not even an empty file is created.
    EXPECT_EQ(plat::GetFileAttributes(history.Path()), plat::kInvalidAttributes);
}

TEST(History, AFileThatCannotBeWrittenIsAnErrorNotACrash) {
    TempFolder dir;
    // A plain file stands where the history's folder would have to be made.
    WriteBytes(dir.Path() + "/plain", "a file where the folder would be");
    const CHistory history(dir.Path() + "/plain/orvexctl/history.jsonl");
    std::string error;
    EXPECT_FALSE(history.Append(Update(Unit("2612150123")), &error));
    EXPECT_FALSE(error.empty());
    // Reading a history that is not there is an empty history.
    HistoryFile file;
    // A history file that does not exist reads as an empty history, not an error.
    EXPECT_TRUE(history.Read(&file, &error));
    EXPECT_TRUE(file.records.empty());
    EXPECT_TRUE(file.problems.empty());
    // Settling a missing history finds nothing and returns 0, leaving -1 for a failure.
    EXPECT_EQ(history.Settle(Unit("2612150123"), 31, 2, false, &error), 0);
}

TEST(History, PortNamesThatAreNotUtf8AreStoredReplacedNotLost) {
    TempFolder dir;
    const CHistory history(dir.Path() + "/history.jsonl");
    // A Windows driver's port name in code page 1252: "Studio Ä Out".
    HistoryRecord r = Update(Unit("2612150123", "midi", "Studio \xC4 Out|Studio \xC4 In"));
    std::string error;
    ASSERT_TRUE(history.Append(r, &error)) << error;
    const HistoryFile file = ReadOrFail(history);
    ASSERT_EQ(file.records.size(), 1u);
    // Each byte that is not valid UTF-8 becomes the three-byte replacement character U+FFFD, and
    // the rest of the text is kept.
    EXPECT_EQ(file.records[0].target.link, "Studio \xEF\xBF\xBD Out|Studio \xEF\xBF\xBD In");
}

// ---- two runs at once ------------------------------------------------------------------------

struct Child {
    // Both handles come from CreateProcess and are closed by Finish.
    plat::ProcessHandle process = nullptr;
    plat::FileHandle output = plat::kInvalidFile;
};

// The pause is always passed on the command line, 0 meaning none.
Child StartAppender(const std::string& file, const std::string& tag, int count, size_t failureBytes,
                    int pauseMs = 0) {
    Child c;
    // The appender is built beside this program.
    std::string program = plat::GetModuleFileName();
    // Keeps this program's path up to and including its last slash or backslash; with neither,
    // npos + 1 wraps to 0 and only the bare name remains.
    program = program.substr(0, program.find_last_of("/\\") + 1) + HISTORY_APPENDER_NAME;
    // A failed start is recorded, but the Child is still returned and Finish then reports it.
    EXPECT_TRUE(plat::CreateProcess(
        program, {file, tag, std::to_string(count), std::to_string(failureBytes), std::to_string(pauseMs)}, &c.process,
        &c.output));
    return c;
}

// Two minutes by default leaves room for 200 paused appends on a loaded machine.
uint32_t Finish(Child& c, uint32_t timeoutMs = 120000) {
    // A code the appender never returns, so a failed GetExitCodeProcess cannot pass for success 0.
    uint32_t code = 9999;
    EXPECT_TRUE(plat::WaitForSingleObject(c.process, timeoutMs)) << "the appender did not end";
    EXPECT_TRUE(plat::GetExitCodeProcess(c.process, &code));
    plat::CloseHandle(c.output);
    plat::CloseHandle(c.process);
    return code;
}

// The failure text the appender writes for record i of tag.
std::string ExpectedFailure(const std::string& tag, int i, size_t bytes) {
    // Mirrors the appender's text: tag A, record 7 and 10 bytes give the unit "A:7;", repeated and
    // cut to "A:7;A:7;A:".
    std::string text;
    const std::string unit = tag + ":" + std::to_string(i) + ";";
    while (text.size() < bytes) text += unit;
    text.resize(bytes);
    return text;
}

// Three processes append 200 lines of 6000 bytes each (more than a pipe's or
// a page's atomic write) while this one, for as long as they run, adds a
// record of a unit of its own and settles it - each settling a rewrite of the
// whole file renamed in. Every line of every process is there once and whole,
// and every unit of this one is there and settled.
TEST(HistoryAtOnce, ProcessesAppendingWhileTheFileIsRewrittenLoseNothing) {
    TempFolder dir;
    const std::string path = dir.Path() + "/history.jsonl";
    const CHistory history(path);
    const std::vector<std::string> tags = {"A", "B", "C"};
    const int count = 200;
    const size_t failureBytes = 6000;
    std::vector<Child> children;
    // A pause of 1 ms between appends keeps them going for as long as the rewrites take.
    for (const std::string& tag : tags) children.push_back(StartAppender(path, tag, count, failureBytes, 1));
    int units = 0;
    // A zero timeout returns false while that process still runs, so this stays true until all
    // three have ended.
    auto running = [&] {
        for (Child& c : children)
            if (!plat::WaitForSingleObject(c.process, 0)) return true;
        return false;
    };
    int metAppends = 0;
    size_t othersBefore = 0;
    // The cap keeps the counter within the five digits the serial leaves after its prefix.
    while (running() && units < 99999) {
        const std::string number = std::to_string(units++);
        // Zero-pads the counter into ten characters: unit 7 gives "2612100007", never equal to a
        // child's serial, which starts with its letter.
        const std::string serial = "26121" + std::string(5 - number.size(), '0') + number;
        ASSERT_TRUE(history.Append(Update(Unit(serial))));
        std::string error;
        // Only the record just appended waits for this serial, so exactly one settles; each
        // settling rewrites the whole file while the children keep appending.
        ASSERT_EQ(history.Settle(Unit(serial), 31, 2, false, &error), 1) << serial << ": " << error;
        // The others appended while we appended and rewrote.
        const HistoryFile now = ReadOrFail(history);
        // units was already incremented and each unit has one record, so the rest belong to the
        // children.
        const size_t others = now.records.size() - size_t(units);
        // Counts rounds in which the children's records grew between reads, showing appends landed
        // while this process was appending and rewriting.
        metAppends += others > othersBefore;
        othersBefore = others;
    }
    for (Child& c : children) EXPECT_EQ(Finish(c), 0u);
    // Fewer than three such rounds would mean the children finished before the rewrites began,
    // leaving the overlap untested.
    EXPECT_GE(metAppends, 3) << "the rewrites hardly met any append: " << metAppends << " of " << units << " units";

    const HistoryFile file = ReadOrFail(history);
    // A problem line here would be a torn or merged record.
    EXPECT_TRUE(file.problems.empty()) << "line " << file.problems.front().line << ": " << file.problems.front().error;
    std::map<std::string, std::set<int>> seen;
    int settled = 0;
    for (const HistoryRecord& r : file.records) {
        // This process's records have outcome "updated"; every child record is "failed".
        if (r.outcome == "updated") {
            settled += r.state == cli::kStateRunningNew;
            continue;
        }
        // A child's serial starts with its tag, padded with zeros.
        const std::string tag = r.target.serialNumber.substr(0, 1);
        // An index seen twice would mean a rewrite copied a line that was also appended.
        EXPECT_TRUE(seen[tag].insert(r.newVersionNumber).second) << tag << " " << r.newVersionNumber << " twice";
        // The whole 6000-byte text must match, so any tear or mix of two records shows.
        EXPECT_EQ(r.failure, ExpectedFailure(tag, r.newVersionNumber, failureBytes)) << tag << " " << r.newVersionNumber;
    }
    // Every unit of this process was settled to running the new firmware.
    EXPECT_EQ(settled, units);
    for (const std::string& tag : tags) EXPECT_EQ(seen[tag].size(), size_t(count)) << tag;
    // Nothing extra either: the children's 600 records plus one per unit.
    EXPECT_EQ(file.records.size(), size_t(units + count * int(tags.size())));
}

// The appender really waits for the lock: while another handle holds it,
// nothing is written; once it is let go, the record goes in.
TEST(HistoryAtOnce, AnAppendWaitsWhileTheLockIsHeld) {
    TempFolder dir;
    const std::string path = dir.Path() + "/history.jsonl";
    // The history's lock is a file beside it named with ".lock" appended; holding its first byte
    // exclusively keeps writers out.
    const plat::FileHandle lock = plat::CreateFile(path + ".lock", plat::kAccessRead | plat::kAccessWrite,
                                                   plat::FileShare::ReadWrite, plat::FileDisposition::OpenAlways);
    ASSERT_NE(lock, plat::kInvalidFile);
    ASSERT_TRUE(plat::LockFileEx(lock, plat::kLockfileExclusiveLock, 0, 1));
    Child c = StartAppender(path, "W", 1, 10);
    // Long enough for the appender to start and reach the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // Still running means it is waiting; a failed append would have ended the process.
    EXPECT_FALSE(plat::WaitForSingleObject(c.process, 0)) << "it wrote past the lock";
    // ReadBytes gives "" whether the history is missing or empty; either way nothing was written.
    EXPECT_EQ(ReadBytes(path), "");
    // A second handle in this very process is kept out too, when it asks not to wait.
    const plat::FileHandle other = plat::CreateFile(path + ".lock", plat::kAccessRead | plat::kAccessWrite,
                                                    plat::FileShare::ReadWrite, plat::FileDisposition::OpenAlways);
    // Without the exclusive flag this asks for a shared lock, which the exclusive one still
    // refuses.
    EXPECT_FALSE(plat::LockFileEx(other, plat::kLockfileFailImmediately, 0, 1));
    EXPECT_EQ(plat::GetLastError(), uint32_t(plat::kErrorLockViolation));
    plat::CloseHandle(other);
    // Letting the byte go lets the waiting appender take the lock and write.
    ASSERT_TRUE(plat::UnlockFileEx(lock, 0, 1));
    EXPECT_EQ(Finish(c), 0u);
    plat::CloseHandle(lock);
    // A fresh CHistory on the same path reads what the other process wrote.
    const HistoryFile file = ReadOrFail(CHistory(path));
    ASSERT_EQ(file.records.size(), 1u);
    // The appender pads its tag W to ten characters with zeros.
    EXPECT_EQ(file.records[0].target.serialNumber, "W000000000");
}

// A program that holds the history too long does not hold up the end of an
// update: the append gives up with the reason, and writes nothing; reading
// goes on without the lock.
TEST(HistoryAtOnce, AnAppendGivesUpOnALockHeldTooLong) {
    TempFolder dir;
    // Not const, because SetLockWait changes how long its appends wait for the lock.
    CHistory history(dir.Path() + "/history.jsonl");
    ASSERT_TRUE(history.Append(Update(Unit("2612150123"))));
    const plat::FileHandle lock = plat::CreateFile(history.Path() + ".lock", plat::kAccessRead | plat::kAccessWrite,
                                                   plat::FileShare::ReadWrite, plat::FileDisposition::OpenAlways);
    ASSERT_NE(lock, plat::kInvalidFile);
    ASSERT_TRUE(plat::LockFileEx(lock, plat::kLockfileExclusiveLock, 0, 1));
    // 300 ms, so the append gives up quickly.
    history.SetLockWait(300);
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    EXPECT_FALSE(history.Append(Update(Unit("2612150456")), &error));
    const auto waited = std::chrono::steady_clock::now() - start;
    // The append waited at least the set time before giving up, and not far beyond it.
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_LT(waited, std::chrono::seconds(5));
    // The wait is reported in seconds: 300 ms appears as 0.3 s.
    EXPECT_NE(error.find("held by another program for more than 0.3 s"), std::string::npos) << error;
    // Settling hits the same lock and returns -1, unlike 0 for nothing to settle.
    EXPECT_EQ(history.Settle(Unit("2612150123"), 31, 2, false, &error), -1);
    // Reading takes no lock, so it works while the lock is held: the first record still waits and
    // the second was never written.
    const HistoryFile file = ReadOrFail(history);
    ASSERT_EQ(file.records.size(), 1u);
    EXPECT_EQ(file.records[0].target.serialNumber, "2612150123");
    EXPECT_EQ(file.records[0].state, cli::kStateWaiting);
    // Released and closed so TempFolder can remove the folder.
    plat::UnlockFileEx(lock, 0, 1);
    plat::CloseHandle(lock);
}

// ---- a damaged file -------------------------------------------------------------------------

TEST(HistoryDamaged, BadLinesAreReportedWithTheirNumbersAndKept) {
    TempFolder dir;
    const std::string path = dir.Path() + "/history.jsonl";
    const CHistory history(path);
    // State and time are set by hand because these lines are written as raw JSON, not through
    // Append.
    HistoryRecord first = Update(Unit("2612150123"));
    first.time = "2026-12-11T10:00:00Z";
    first.state = cli::kStateWaiting;
    HistoryRecord second = Update(Unit("2612150999"), "failed");
    second.time = "2026-12-11T11:00:00Z";
    second.state = "failed";
    // HistoryRecordJson gives the stored form of a record, so these lines are what Append would
    // write.
    const std::string good1 = cli::HistoryRecordJson(first).dump();
    const std::string good2 = cli::HistoryRecordJson(second).dump();
    cli::Json wrongType = cli::HistoryRecordJson(second);
    // A string where a number belongs.
    wrongType["device_id"] = "38";
    cli::Json wrongOutcome = cli::HistoryRecordJson(second);
    wrongOutcome["outcome"] = "exploded";
    // The explicit length keeps the leading zero byte in the string.
    const std::string junk("\x00\xff\xfe\x01garbage\x80", 12);
    const std::string lines[] = {
        good1,                                   // 1
        good2.substr(0, good2.size() / 2),       // 2: cut off by a crash
        R"({"hello": "world", "version": 1})",  // 3: someone else's JSON
        "[1, 2, 3]",                             // 4
        junk,                                    // 5
        wrongType.dump(),                        // 6
        wrongOutcome.dump(),                     // 7
        "",                                      // 8: blank, says nothing
        good2 + "\r",                            // 9: passed through a Windows editor
    };
    std::string bytes;
    for (const std::string& l : lines) bytes += l + "\n";
    bytes += good1.substr(0, 40);  // 10: the last line, cut off with no line break
    WriteBytes(path, bytes);

    HistoryFile file = ReadOrFail(history);
    ASSERT_EQ(file.records.size(), 2u);
    EXPECT_EQ(file.records[0].line, 1u);
    EXPECT_EQ(file.records[0].target.serialNumber, "2612150123");
    EXPECT_EQ(file.records[1].line, 9u);
    EXPECT_EQ(file.records[1].failure, "Wait for Write Firmware Packet Failed!\n\nPGMERR");
    std::vector<size_t> problemLines;
    for (const auto& p : file.problems) problemLines.push_back(p.line);
    EXPECT_EQ(problemLines, (std::vector<size_t>{2, 3, 4, 5, 6, 7, 10}));
    ASSERT_EQ(file.problems.size(), 7u);
    EXPECT_NE(file.problems[0].error.find("not JSON"), std::string::npos) << file.problems[0].error;
    EXPECT_NE(file.problems[1].error.find("not a record"), std::string::npos) << file.problems[1].error;
    EXPECT_NE(file.problems[4].error.find("device_id"), std::string::npos) << file.problems[4].error;
    EXPECT_NE(file.problems[5].error.find("exploded"), std::string::npos) << file.problems[5].error;

    // Appending still works, on a line of its own after the cut-off one.
    HistoryRecord third = Update(Unit("2612150777"));
    third.time = "2026-12-12T09:00:00Z";
    std::string error;
    ASSERT_TRUE(history.Append(third, &error)) << error;
    file = ReadOrFail(history);
    ASSERT_EQ(file.records.size(), 3u);
    EXPECT_EQ(file.records[2].line, 11u);
    EXPECT_EQ(file.records[2].target.serialNumber, "2612150777");
    EXPECT_EQ(file.problems.size(), 7u);
    EXPECT_EQ(file.problems.back().line, 10u);

    // Settling rewrites the file and keeps every line it does not settle as it was.
    const std::string before = ReadBytes(path);
    ASSERT_EQ(history.Settle(Unit("2612150123"), 31, 2, false, &error), 1) << error;
    const std::string after = ReadBytes(path);
    const size_t firstBreak = before.find('\n');
    // Only the first line changes: from its line break to the end, the rewritten file is byte for
    // byte the old one, damaged lines included.
    EXPECT_EQ(after.substr(after.find('\n')), before.substr(firstBreak));
    file = ReadOrFail(history);
    ASSERT_EQ(file.records.size(), 3u);
    EXPECT_EQ(file.records[0].state, cli::kStateRunningNew);
    EXPECT_EQ(file.problems.size(), 7u);
    // No temporary file is left beside it.
    EXPECT_EQ(plat::GetFileAttributes(path + ".new"), plat::kInvalidAttributes);
}

// Lines damaged at random - bytes flipped, cut, doubled - never end the
// program (a wrong type read from JSON would abort it in this build): each
// line that says anything is a record or a problem, and appending and
// settling go on over them.
TEST(HistoryDamaged, RandomlyDamagedLinesAreRecordsOrProblemsNeverACrash) {
    TempFolder dir;
    const CHistory history(dir.Path() + "/history.jsonl");
    HistoryRecord card = Update(Card("2115030042", "2612150123"), "failed");
    card.time = "2026-12-11T16:02:03Z";
    card.state = "failed";
    HistoryRecord unit = Update(Unit("2612150123"));
    unit.time = "2026-12-11T16:03:00Z";
    unit.state = cli::kStateWaiting;
    const std::string lines[] = {cli::HistoryRecordJson(card).dump(), cli::HistoryRecordJson(unit).dump()};
    uint32_t seed = 12345;
    // A fixed seed makes each run damage the lines the same way; each call returns 24 bits of the
    // advanced seed.
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xFFFFFF; };
    for (int round = 0; round < 1500; ++round) {
        std::string text = lines[round % 2];
        // Picks one of four kinds of damage and where in the line it falls.
        const int damage = int(next() % 4);
        const size_t at = next() % text.size();
        if (damage == 0) text[at] = static_cast<char>(next() & 0xFF);
        if (text.find('\n') != std::string::npos) text[text.find('\n')] = '\x7f';  // one line stays one line
        else if (damage == 1) text.resize(at);
        else if (damage == 2) text.insert(at, text.substr(next() % text.size(), next() % 16));
        else text[at] = "{}[]\":,0-9.etnfl"[next() % 17];
        WriteBytes(history.Path(), lines[0] + "\n" + text + "\n" + lines[1] + "\n");
        HistoryFile file = ReadOrFail(history);
        // Only spaces, tabs and carriage returns make a line blank, and a blank line is neither
        // record nor problem.
        const bool blank = text.find_first_not_of(" \t\r") == std::string::npos;
        ASSERT_EQ(file.records.size() + file.problems.size(), blank ? 2u : 3u) << "round " << round << ": " << text;
        // Damage must never spill onto the intact neighbours.
        for (const auto& p : file.problems) ASSERT_EQ(p.line, 2u) << "round " << round;
        // Every hundredth round, appending and settling must also work over the damaged line.
        if (round % 100 == 0) {
            ASSERT_TRUE(history.Append(Update(Unit("2612150999"))));
            // At least the record just appended settles.
            ASSERT_GE(history.Settle(Unit("2612150999"), 31, 2), 1) << "round " << round;
            file = ReadOrFail(history);
            // The appended record adds one to the count.
            ASSERT_EQ(file.records.size() + file.problems.size(), blank ? 3u : 4u) << "round " << round;
        }
    }
}

// ---- settling -------------------------------------------------------------------------------

struct SettleCase {
    const char* name;
    HistoryRecord record;
    // What the unit reports now, matched against the record's target.
    HistoryTarget seen;
    int runningVersion, runningBank;
    // Whether the unit was power cycled since the update.
    bool powerCycled;
    const char* expectedState;
};
void PrintTo(const SettleCase& c, std::ostream* os) { *os << c.name; }
class HistorySettle : public testing::TestWithParam<SettleCase> {};

TEST_P(HistorySettle, OneRecordAgainstWhatTheUnitRunsNow) {
    const SettleCase& c = GetParam();
    TempFolder dir;
    const CHistory history(dir.Path() + "/history.jsonl");
    ASSERT_TRUE(history.Append(c.record));
    std::string error;
    // The count of records whose state moved.
    const int changed = history.Settle(c.seen, c.runningVersion, c.runningBank, c.powerCycled, &error);
    const HistoryFile file = ReadOrFail(history);
    ASSERT_EQ(file.records.size(), 1u);
    EXPECT_EQ(file.records[0].state, c.expectedState);
    // A record settles only when its state leaves both its outcome and waiting; failed and
    // cancelled records keep their outcome as state, so they never count.
    const bool settles = std::string(c.expectedState) != file.records[0].outcome &&
                         std::string(c.expectedState) != cli::kStateWaiting;
    EXPECT_EQ(changed, settles ? 1 : 0) << error;
    EXPECT_EQ(file.records[0].settled.empty(), !settles);
}

HistoryRecord NoBanks(HistoryRecord r) {  // a path that tells no bank (a DO-ZAZ's USB download)
    // -1 marks a bank as unknown.
    r.runningBank = -1;
    r.bankWritten = -1;
    return r;
}
HistoryRecord SameVersion(HistoryRecord r) {  // 31 written over 31
    r.oldVersion = "31";
    r.oldVersionNumber = 31;
    return r;
}

// The three states an updated record moves among.
const char* const kWaiting = "waiting for a power cycle";
const char* const kNew = "running the new firmware";
const char* const kOld = "came back on the old firmware";

// The rows trace the rules: a record matches when serial, path and device id agree, with the link
// compared only when the serial is blank, and a card also needs its unit's serial; a unit does not
// settle its card. The new version from the written bank, or from any bank when banks are unknown
// and the versions differ, settles to new; the old version settles to old only after a power
// cycle; anything else keeps waiting.
INSTANTIATE_TEST_SUITE_P(
    Rows, HistorySettle,
    testing::Values(
        SettleCase{"NewVersionFromTheBankWritten", Update(Unit("2612150123")), Unit("2612150123"), 31, 2, false, kNew},
        SettleCase{"SeenOnAnotherPortOfThePath", Update(Unit("2612150123")),
                   Unit("2612150123", "midi", "Rack 3 Out|Rack 3 In"), 31, 2, false, kNew},
        SettleCase{"OldVersionFromTheOldBankNotYetPowerCycled", Update(Unit("2612150123")), Unit("2612150123"), 28, 1,
                   false, kWaiting},
        SettleCase{"OldVersionFromTheOldBankAfterAPowerCycle", Update(Unit("2612150123")), Unit("2612150123"), 28, 1,
                   true, kOld},
        SettleCase{"AThirdVersion", Update(Unit("2612150123")), Unit("2612150123"), 30, 1, true, kWaiting},
        SettleCase{"NewVersionNumberButFromTheOldBank", SameVersion(Update(Unit("2612150123"))), Unit("2612150123"), 31,
                   1, false, kWaiting},
        SettleCase{"SameVersionRewrittenNowFromTheBankWritten", SameVersion(Update(Unit("2612150123"))),
                   Unit("2612150123"), 31, 2, false, kNew},
        SettleCase{"NoBanksNewVersion", NoBanks(Update(Unit("2612150123"))), Unit("2612150123"), 31, -1, false, kNew},
        SettleCase{"NoBanksOldVersion", NoBanks(Update(Unit("2612150123"))), Unit("2612150123"), 28, -1, false,
                   kWaiting},
        SettleCase{"NoBanksOldVersionAfterAPowerCycle", NoBanks(Update(Unit("2612150123"))), Unit("2612150123"), 28, -1,
                   true, kOld},
        SettleCase{"NoBanksSameVersionCannotTell", SameVersion(NoBanks(Update(Unit("2612150123")))),
                   Unit("2612150123"), 31, -1, true, kWaiting},
        SettleCase{"ACardInItsUnit", Update(Card("2115030042", "2612150123")), Card("2115030042", "2612150123"), 31, 2,
                   false, kNew},
        SettleCase{"TheCardsSerialInAnotherUnit", Update(Card("2115030042", "2612150123")),
                   Card("2115030042", "2612150999"), 31, 2, false, kWaiting},
        SettleCase{"TheUnitIsNotItsCard", Update(Card("2115030042", "2612150123")), Unit("2612150123", "network"), 31,
                   2, false, kWaiting},
        SettleCase{"SameSerialOnAnotherPath", Update(Unit("2612150123")), Unit("2612150123", "network"), 31, 2, false,
                   kWaiting},
        SettleCase{"AnotherDeviceWithTheSameSerial", Update(Unit("2612150123")),
                   [] {
                       // The same serial under another device id.
                       HistoryTarget t = Unit("2612150123");
                       t.deviceId = 39;
                       return t;
                   }(),
                   31, 2, false, kWaiting},
        SettleCase{"BlankSerialSameLink", Update(Unit("")), Unit(""), 31, 2, false, kNew},
        SettleCase{"BlankSerialOtherLink", Update(Unit("")), Unit("", "midi", "Rack 3 Out|Rack 3 In"), 31, 2, false,
                   kWaiting},
        SettleCase{"AFailedUpdateStaysFailed", Update(Unit("2612150123"), "failed"), Unit("2612150123"), 31, 2, true,
                   "failed"},
        SettleCase{"ACancelledUpdateStaysCancelled", Update(Unit("2612150123"), "cancelled"), Unit("2612150123"), 28,
                   1, true, "cancelled"}),
    [](const testing::TestParamInfo<SettleCase>& info) { return std::string(info.param.name); });

TEST(HistorySettleMany, EveryWaitingRecordOfTheUnitAndNoOther) {
    TempFolder dir;
    const CHistory history(dir.Path() + "/history.jsonl");
    // Records 0 and 2 are the same unit on two links of one path; record 1 has another serial and
    // record 3 is a card in this unit.
    ASSERT_TRUE(history.Append(Update(Unit("2612150123"))));
    ASSERT_TRUE(history.Append(Update(Unit("2612150456"))));
    ASSERT_TRUE(history.Append(Update(Unit("2612150123", "midi", "Rack 3 Out|Rack 3 In"))));
    ASSERT_TRUE(history.Append(Update(Card("2115030042", "2612150123"))));
    // Two settle: a unit's serial does not settle the card inside it.
    EXPECT_EQ(history.Settle(Unit("2612150123"), 31, 2), 2);
    const HistoryFile file = ReadOrFail(history);
    ASSERT_EQ(file.records.size(), 4u);
    EXPECT_EQ(file.records[0].state, kNew);
    EXPECT_EQ(file.records[1].state, kWaiting);
    EXPECT_EQ(file.records[2].state, kNew);
    EXPECT_EQ(file.records[3].state, kWaiting);
    // Seen again: nothing left to settle, and the file is not written again.
    const std::string before = ReadBytes(history.Path());
    // With nothing waiting, Settle returns 0 and does not rewrite the file, so its bytes stay
    // identical.
    EXPECT_EQ(history.Settle(Unit("2612150123"), 31, 2), 0);
    EXPECT_EQ(ReadBytes(history.Path()), before);
}

// A line written by a later orvexctl with a field this one does not know:
// settling changes the state and keeps the rest of the line.
TEST(HistorySettleMany, FieldsThisVersionDoesNotKnowAreKept) {
    TempFolder dir;
    const CHistory history(dir.Path() + "/history.jsonl");
    // The stored form of an update, extended with a field this program does not know.
    cli::Json later = cli::HistoryRecordJson(Update(Unit("2612150123")));
    later["time"] = "2026-12-11T16:00:00Z";
    later["state"] = kWaiting;
    later["operator"] = "kim";
    WriteBytes(history.Path(), later.dump() + "\n");
    ASSERT_EQ(history.Settle(Unit("2612150123"), 31, 2), 1);
    const cli::Json now = cli::Json::parse(ReadBytes(history.Path()), nullptr, false);
    ASSERT_TRUE(now.is_object());
    // The waiting state moved to new and a settled time was stamped.
    EXPECT_EQ(now["state"], kNew);
    EXPECT_TRUE(now["settled"].is_string());
    EXPECT_EQ(now["operator"], "kim");
    // Apart from state and settled, the rewritten object must equal the original, unknown field
    // included.
    cli::Json rest = now;
    rest.erase("state");
    rest.erase("settled");
    later.erase("state");
    later.erase("settled");
    EXPECT_EQ(rest, later);
}

struct VerdictCase {
    const char* name;
    std::vector<const char*> outcomes;  // the unit's records, oldest first
    // The verdict given for the unit after its power-on.
    cli::PowerOnVerdict verdict;
    std::vector<const char*> states;    // afterwards
};
void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }
class HistoryVerdict : public testing::TestWithParam<VerdictCase> {};

TEST_P(HistoryVerdict, TheNewestWriteTakesTheVerdict) {
    const VerdictCase& c = GetParam();
    TempFolder dir;
    const CHistory history(dir.Path() + "/history.jsonl");
    // The unit's records in order, then one of another unit that must stay waiting.
    for (const char* outcome : c.outcomes) ASSERT_TRUE(history.Append(Update(Unit("2612150123"), outcome)));
    ASSERT_TRUE(history.Append(Update(Unit("2612150456"))));  // another unit, never touched
    std::string error;
    // Applies the verdict instead of comparing versions; the result counts the records it changed.
    const int changed = history.SettleByVerdict(Unit("2612150123"), c.verdict, &error);
    const HistoryFile file = ReadOrFail(history);
    ASSERT_EQ(file.records.size(), c.states.size() + 1);
    int settled = 0;
    for (size_t i = 0; i < c.states.size(); ++i) {
        EXPECT_EQ(file.records[i].state, c.states[i]) << "record " << i;
        // Counts records that got a settled time, which must equal what SettleByVerdict reported.
        settled += !file.records[i].settled.empty();
    }
    EXPECT_EQ(changed, settled) << error;
    EXPECT_EQ(file.records.back().state, kWaiting);
}

// Only the newest record that wrote to the unit takes the verdict, and older ones keep waiting; a
// failed write is newest yet stays failed, so nothing settles; a refusal is passed over, so the
// update before it takes the verdict; a lone cancelled record stays as it is.
INSTANTIATE_TEST_SUITE_P(
    Rows, HistoryVerdict,
    testing::Values(VerdictCase{"BootsNew", {"updated"}, cli::PowerOnVerdict::BootsNew, {kNew}},
                    VerdictCase{"BootsOld", {"updated"}, cli::PowerOnVerdict::BootsOld, {kOld}},
                    VerdictCase{"TwoWritesTheNewestTakesIt",
                                {"updated", "updated"},
                                cli::PowerOnVerdict::BootsNew,
                                {kWaiting, kNew}},
                    VerdictCase{"AFailedWriteAfterIsNotAWait",
                                {"updated", "failed"},
                                cli::PowerOnVerdict::BootsNew,
                                {kWaiting, "failed"}},
                    VerdictCase{"ARefusalDoesNotCount", {"updated", "refused"}, cli::PowerOnVerdict::BootsOld,
                                {kOld, "refused"}},
                    VerdictCase{"NothingWaits", {"cancelled"}, cli::PowerOnVerdict::BootsNew, {"cancelled"}}),
    [](const testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.name); });

// ---- listing ------------------------------------------------------------------------------------

TEST(HistoryListing, NewestFirstFilteredByUnitAsJsonAndText) {
    TempFolder dir;
    const CHistory history(dir.Path() + "/history.jsonl");
    HistoryRecord a = Update(Unit("2612150123"));
    a.time = "2026-12-11T16:00:00Z";
    HistoryRecord b = Update(Unit("2612150456", "midi", "Rack 3 Out|Rack 3 In"), "failed");
    b.time = "2026-12-11T16:05:00Z";
    HistoryRecord c = Update(Card("2115030042", "2612150123"));
    c.time = "2026-12-11T16:05:00Z";  // the same second as b, written after it
    HistoryRecord d = Update(Unit("2612150123"), "refused");
    d.time = "2026-12-10T09:00:00Z";  // an older clock, written last
    for (const HistoryRecord& r : {a, b, c, d}) ASSERT_TRUE(history.Append(r));
    // A fifth line that is not JSON, to show problems in listings.
    std::ofstream(history.Path(), std::ios::app) << "not a record\n";
    const HistoryFile file = ReadOrFail(history);

    // Each record shortened to serial@HH:MM, hour and minute taken from characters 11 to 15 of its
    // time.
    auto serials = [](const std::vector<HistoryRecord>& list) {
        std::vector<std::string> s;
        for (const HistoryRecord& r : list) s.push_back(r.target.serialNumber + "@" + r.time.substr(11, 5));
        return s;
    };
    // Newest time first: c and b share a second and c, written later, comes first; d, written last
    // with an older time, sorts last, so order follows time before line.
    EXPECT_EQ(serials(cli::HistoryListing(file, "")),
              (std::vector<std::string>{"2115030042@16:05", "2612150456@16:05", "2612150123@16:00",
                                        "2612150123@09:00"}));
    // A unit's serial number brings its card too; a link's text finds its unit.
    EXPECT_EQ(serials(cli::HistoryListing(file, "2612150123")),
              (std::vector<std::string>{"2115030042@16:05", "2612150123@16:00", "2612150123@09:00"}));
    // A filter that is not a serial matches text within the link.
    EXPECT_EQ(serials(cli::HistoryListing(file, "Rack 3")), (std::vector<std::string>{"2612150456@16:05"}));
    // A serial with no record gives an empty list.
    EXPECT_TRUE(cli::HistoryListing(file, "2612159999").empty());

    // The JSON form carries the file path, the filtered records under their stored field names,
    // and the problems with their lines.
    const cli::Json json = cli::HistoryJson(history.Path(), file, "Rack 3 Out");
    EXPECT_EQ(json["file"], history.Path());
    ASSERT_EQ(json["records"].size(), 1u);
    EXPECT_EQ(json["records"][0]["serial_number"], "2612150456");
    EXPECT_EQ(json["records"][0]["state"], "failed");
    EXPECT_EQ(json["records"][0]["failure"], "Wait for Write Firmware Packet Failed!\n\nPGMERR");
    // A unit has no unit serial, and the field is null rather than an empty string.
    EXPECT_TRUE(json["records"][0]["unit_serial_number"].is_null());
    ASSERT_EQ(json["problems"].size(), 1u);
    // The problem is listed even though the filter names a link.
    EXPECT_EQ(json["problems"][0]["line"], 5);

    // A header with time, model, serial, path and link; then versions, image, bank and state; then
    // each line of the failure indented four spaces, the empty one included; last the skipped
    // lines.
    const std::string text = cli::HistoryText(file, "2612150456");
    EXPECT_EQ(text,
              "2026-12-11T16:05:00Z  Orvex 16 2612150456 via midi Rack 3 Out|Rack 3 In\n"
              "    28 -> 31 (OVF031B.BIN) into bank 2: failed\n"
              "    Wait for Write Firmware Packet Failed!\n"
              "    \n"
              "    PGMERR\n"
              "line 5 skipped: not JSON (a damaged or cut-off line)\n");
    const std::string cardText = cli::HistoryText(file, "2115030042");
    // A card's header names the unit it sits in.
    EXPECT_NE(cardText.find("VA-VOVUZ 2115030042 in unit 2612150123 via network"), std::string::npos) << cardText;
    // An updated record that never settled shows the waiting state.
    EXPECT_NE(cardText.find(": waiting for a power cycle\n"), std::string::npos) << cardText;
}

}  // namespace
