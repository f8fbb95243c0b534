/*
 * Keeps the update history as a file of JSON lines, one HistoryRecord per line, together with the
 * hashing, time-stamp, unit-matching and listing helpers around it. Append adds a record at the
 * end while holding an exclusive lock on a separate .lock file. Read takes a shared lock, parses
 * every line and reports damaged lines as problems instead of failing. Rewrite, used by Settle and
 * SettleByVerdict, changes only the state and settled fields of records and replaces the whole
 * file through a .new file. A record starts as waiting after an update, or as its outcome
 * otherwise, and settling moves waiting records to running-new or back-on-old. HistoryListing,
 * HistoryJson and HistoryText filter by unit and order the records newest first.
 */
#include "cli/History.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/Platform.h"

namespace cli {

// ---- SHA-256 (FIPS 180-4) --------------------------------------------------
namespace {

constexpr std::array<uint32_t, 64> kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// n must be 1 to 31; every call here passes a constant in that range.
inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Folds one 64-byte block into the running state h. The block is read big-endian into 16 words and
// expanded to 64. Those words go through 64 rounds, and the result is added back into h, so each
// block builds on all earlier ones.
void Compress(std::array<uint32_t, 8>& h, const uint8_t* block) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
        w[i] = uint32_t(block[4 * i]) << 24 | uint32_t(block[4 * i + 1]) << 16 | uint32_t(block[4 * i + 2]) << 8 |
               uint32_t(block[4 * i + 3]);
    for (int i = 16; i < 64; ++i) {
        const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (int i = 0; i < 64; ++i) {
        const uint32_t t1 = k + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
        const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        k = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += k;
}

}  // namespace

// Returns the SHA-256 digest of size bytes at data as 64 lowercase hex digits. Whole 64-byte
// blocks are compressed straight from the input; only the tail is copied into a padded local
// buffer.
std::string Sha256Hex(const void* data, size_t size) {
    std::array<uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    // For size 130: whole is 128, two blocks are compressed directly, and rest is 2.
    size_t whole = size - size % 64;
    for (size_t at = 0; at < whole; at += 64) Compress(h, bytes + at);
    // The tail, the 0x80 marker and the length in bits fill one block or two.
    uint8_t last[128] = {};
    const size_t rest = size - whole;
    if (rest) std::memcpy(last, bytes + whole, rest);
    // The marker always fits, since rest is at most 63.
    last[rest] = 0x80;
    // A tail under 56 bytes leaves room for the marker and the 8-byte length in one block; from 56
    // on, the length moves to a second block. Rest 2 puts the length in bytes 56 to 63; rest 60
    // puts it in bytes 120 to 127.
    const size_t blocks = rest < 56 ? 1 : 2;
    const uint64_t bits = static_cast<uint64_t>(size) * 8;
    // Writes the bit count big-endian into the last eight bytes; size 3 gives 24 in the final
    // byte.
    for (int i = 0; i < 8; ++i) last[blocks * 64 - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
    for (size_t b = 0; b < blocks; ++b) Compress(h, last + 64 * b);
    char hex[65];
    // Each word becomes exactly eight digits; snprintf's terminator is overwritten by the next
    // word and left out of the 64-character string.
    for (int i = 0; i < 8; ++i) std::snprintf(hex + 8 * i, 9, "%08x", static_cast<unsigned>(h[i]));
    return std::string(hex, 64);
}

// ---- time --------------------------------------------------------------------
std::string UtcNow() {
    // Every field is zero-padded to a fixed width, so comparing these texts as strings orders them
    // by time; HistoryListing relies on that when it sorts.
    const plat::LocalTime t = plat::GetSystemTime();
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", unsigned(t.year), unsigned(t.month),
                  unsigned(t.day), unsigned(t.hour), unsigned(t.minute), unsigned(t.second));
    return text;
}

// ---- identity ------------------------------------------------------------------
bool SameUnit(const HistoryTarget& a, const HistoryTarget& b) {
    // Path, device id, card flag and serial number must all be equal; for a card, the unit's
    // device id and serial number must match too.
    if (a.path != b.path || a.deviceId != b.deviceId || a.card != b.card || a.serialNumber != b.serialNumber)
        return false;
    if (a.card && (a.unitDeviceId != b.unitDeviceId || a.unitSerialNumber != b.unitSerialNumber)) return false;
    // Nothing but the link tells blank units apart.
    const bool blank = a.serialNumber.empty() || (a.card && a.unitSerialNumber.empty());
    return !blank || a.link == b.link;
}

// ---- the record as a line ------------------------------------------------------------
namespace {

// The only outcomes Append and ParseRecord accept.
const char* const kOutcomes[] = {"updated", "failed", "cancelled", "refused"};

bool KnownOutcome(const std::string& outcome) {
    return std::find_if(std::begin(kOutcomes), std::end(kOutcomes),
                        [&](const char* o) { return outcome == o; }) != std::end(kOutcomes);
}

// A state is one of the three settling states, or an outcome copied into the state as final.
bool KnownState(const std::string& state) {
    return state == kStateWaiting || state == kStateRunningNew || state == kStateBackOnOld || KnownOutcome(state);
}

// A negative number means unknown and is written as null.
Json NumberOrNull(long long n) { return n < 0 ? Json(nullptr) : Json(n); }
Json TextOrNull(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

// Reads a record's fields, checking each one's type first: a field of the
// wrong type is a damaged line, never a crash (this build has no exceptions,
// so a wrong get() would end the program).
class FieldReader {
public:
    // Holds a reference, so the Json object must outlive the reader.
    explicit FieldReader(const Json& object) : m_object(object) {}
    const std::string& Error() const { return m_error; }

    // A missing or null key leaves *out as it was, and is an error only when required.
    void Text(const char* key, std::string* out, bool required = false) {
        const auto it = m_object.find(key);
        if (it == m_object.end() || it->is_null()) {
            if (required) Fail(std::string("no \"") + key + "\"");
            return;
        }
        if (!it->is_string()) return Fail(std::string("\"") + key + "\" is not a text");
        *out = it->get_ref<const std::string&>();
    }
    void Number(const char* key, int* out, bool required = false) {
        const auto it = m_object.find(key);
        if (it == m_object.end() || it->is_null()) {
            if (required) Fail(std::string("no \"") + key + "\"");
            return;
        }
        // Accepts integers from 0 to 0x7FFFFFFF only, the range of a non-negative int; -1 and
        // 3000000000 are both out of range.
        if (!it->is_number_integer()) return Fail(std::string("\"") + key + "\" is not a whole number");
        const long long v = it->get<long long>();
        if (v < 0 || v > 0x7FFFFFFF) return Fail(std::string("\"") + key + "\" is out of range");
        *out = static_cast<int>(v);
    }
    void Size(const char* key, uint64_t* out) {
        const auto it = m_object.find(key);
        if (it == m_object.end() || it->is_null()) return;
        // A negative integer or a fraction is rejected; only non-negative whole numbers pass.
        if (!it->is_number_unsigned()) return Fail(std::string("\"") + key + "\" is not a size");
        *out = it->get<uint64_t>();
    }
    void Flag(const char* key, bool* out) {
        const auto it = m_object.find(key);
        if (it == m_object.end() || it->is_null()) return;
        if (!it->is_boolean()) return Fail(std::string("\"") + key + "\" is not true or false");
        *out = it->get<bool>();
    }

private:
    // Keeps only the first error, so the message names the earliest bad field in read order.
    void Fail(const std::string& error) {
        if (m_error.empty()) m_error = error;
    }
    const Json& m_object;
    std::string m_error;
};

// A line of text as a record; false with the reason when it is none.
bool ParseRecord(const std::string& line, HistoryRecord* record, std::string* error) {
    // The non-throwing parse: a malformed line gives a discarded value instead of ending the
    // program.
    const Json json = Json::parse(line, nullptr, false);
    if (json.is_discarded()) {
        *error = "not JSON (a damaged or cut-off line)";
        return false;
    }
    // These three keys mark a line as a record; any other JSON line is treated as foreign.
    if (!json.is_object() || !json.contains("outcome") || !json.contains("state") || !json.contains("time")) {
        *error = "not a record of this history";
        return false;
    }
    HistoryRecord r;
    FieldReader f(json);
    // Every field is read even after one fails; the reader keeps the first error only.
    f.Text("time", &r.time, true);
    f.Flag("simulated", &r.simulated);
    f.Text("path", &r.target.path, true);
    f.Text("link", &r.target.link);
    f.Number("device_id", &r.target.deviceId, true);
    f.Text("model", &r.target.model);
    f.Text("serial_number", &r.target.serialNumber);
    f.Number("pcb", &r.target.pcb);
    f.Flag("card", &r.target.card);
    f.Number("unit_device_id", &r.target.unitDeviceId);
    f.Text("unit_serial_number", &r.target.unitSerialNumber);
    f.Text("old_version", &r.oldVersion);
    f.Number("old_version_number", &r.oldVersionNumber);
    f.Number("running_bank", &r.runningBank);
    f.Text("image", &r.image);
    f.Text("new_version", &r.newVersion);
    f.Number("new_version_number", &r.newVersionNumber);
    f.Size("image_size", &r.imageSize);
    f.Text("image_sha256", &r.imageSha256);
    f.Number("bank_written", &r.bankWritten);
    f.Text("outcome", &r.outcome, true);
    f.Text("failure", &r.failure);
    f.Text("state", &r.state, true);
    f.Text("settled", &r.settled);
    if (!f.Error().empty()) {
        *error = f.Error();
        return false;
    }
    // Values are checked after types, so a text outcome with an unexpected value is reported as
    // unknown rather than mistyped.
    if (!KnownOutcome(r.outcome)) {
        *error = "unknown outcome \"" + r.outcome + "\"";
        return false;
    }
    if (!KnownState(r.state)) {
        *error = "unknown state \"" + r.state + "\"";
        return false;
    }
    *record = std::move(r);
    return true;
}

// Port names come from drivers and need not be UTF-8: such bytes are written
// as U+FFFD rather than ending the program.
std::string Line(const HistoryRecord& record) {
    // Indent -1 gives compact JSON with newlines inside strings escaped, so each record stays on
    // one line ended by the appended newline.
    return HistoryRecordJson(record).dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Lines of a file's bytes: each with its number, without its line break (a
// "\r" before it goes too: the file may have passed through a Windows editor).
struct RawLine {
    // Counted from 1.
    size_t number;
    std::string text;
    std::string raw;  // as it stands in the file, line break and all
};
// A last line without a line break still yields an entry; an empty file yields none, and a
// trailing line break yields no empty last entry.
std::vector<RawLine> SplitLines(const std::string& bytes) {
    std::vector<RawLine> lines;
    size_t start = 0, number = 1;
    while (start < bytes.size()) {
        size_t end = bytes.find('\n', start);
        if (end == std::string::npos) end = bytes.size();
        std::string text = bytes.substr(start, end - start);
        std::string raw = bytes.substr(start, end + 1 - start);
        if (end == bytes.size()) raw += '\n';  // a cut-off last line is closed when the file is written anew
        if (!text.empty() && text.back() == '\r') text.pop_back();
        lines.push_back({number++, std::move(text), std::move(raw)});
        start = end + 1;
    }
    return lines;
}

// Must run right after the failing platform call, before anything else changes the last error.
// Trailing breaks and spaces of the system text are trimmed, and the bare code is used when no
// text comes back.
std::string SystemText(const std::string& what, const std::string& path) {
    const uint32_t code = plat::GetLastError();
    std::string text = plat::FormatSystemMessage(code);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return what + " " + path + ": " + (text.empty() ? "error " + std::to_string(code) : text);
}

// A null pointer means the caller does not want the text.
void SetError(std::string* error, const std::string& text) {
    if (error) *error = text;
}

// Makes the folder and those above it; true when it exists afterwards.
bool MakeFolders(const std::string& folder) {
    // Creates every prefix that ends before a separator, then the whole path, so a/b/c makes a,
    // a/b and a/b/c. Creation failures are ignored here and judged only by the final check.
    for (size_t at = 1; at <= folder.size(); ++at) {
        if (at == folder.size() || folder[at] == '/' || folder[at] == '\\') {
            const std::string part = folder.substr(0, at);
            // A drive ("C:") or the root needs no making; a folder that is there is fine.
            if (!part.empty() && part.back() != ':') plat::CreateDirectory(part);
        }
    }
    const uint32_t attributes = plat::GetFileAttributes(folder);
    return attributes != plat::kInvalidAttributes && (attributes & plat::kAttrDirectory);
}

// Empty when the path has no separator, and Append then makes no folder.
std::string FolderOf(const std::string& path) {
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

// The lock that every change and every reading of the history takes: on a
// file of its own beside it, because settling renames a new history file in,
// and a lock on the old one would then guard nothing.
class HistoryLock {
public:
    // Waits at most waitMs of real time: a program that holds the history for
    // longer (hung, or stopped in a debugger) must not hold up the end of an
    // update, whose record then goes unwritten with the reason said.
    HistoryLock(const std::string& historyPath, bool exclusive, uint32_t waitMs) {
        // OpenAlways creates the lock file on first use; it stays in place after the lock is
        // released.
        m_file = plat::CreateFile(historyPath + ".lock", plat::kAccessRead | plat::kAccessWrite,
                                  plat::FileShare::ReadWrite, plat::FileDisposition::OpenAlways);
        if (m_file == plat::kInvalidFile) {
            m_error = SystemText("cannot open", historyPath + ".lock");
            return;
        }
        // Each try returns at once so the loop can keep its own deadline; without the exclusive
        // flag the lock is shared, so readers can overlap each other but not a writer.
        const uint32_t flags = (exclusive ? plat::kLockfileExclusiveLock : 0) | plat::kLockfileFailImmediately;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        for (;;) {
            // Every HistoryLock locks the same single byte at offset 0, which is what makes shared
            // and exclusive holders exclude each other.
            if (plat::LockFileEx(m_file, flags, 0, 1)) return;
            // Only a lock held by someone else is worth waiting for; any other error ends the wait
            // at once.
            const bool busy = plat::GetLastError() == plat::kErrorLockViolation;
            if (!busy || std::chrono::steady_clock::now() >= deadline) {
                char waited[32];
                // A waitMs of 2500 is shown as 2.5 s.
                std::snprintf(waited, sizeof waited, "%.1f s", waitMs / 1000.0);
                m_error = busy ? "the history " + historyPath + " is held by another program for more than " + waited
                               : SystemText("cannot lock", historyPath + ".lock");
                plat::CloseHandle(m_file);
                m_file = plat::kInvalidFile;
                return;
            }
            // Real time, not the program's clock: tests run the updater on a
            // virtual clock, and the other holder is a real process.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // Unlocks on every way out of Append, Read and Rewrite, early returns included; a lock that
    // was never taken has nothing to release.
    ~HistoryLock() {
        if (m_file == plat::kInvalidFile) return;
        plat::UnlockFileEx(m_file, 0, 1);
        plat::CloseHandle(m_file);
    }
    // Copying is deleted so the handle is unlocked and closed exactly once.
    HistoryLock(const HistoryLock&) = delete;
    HistoryLock& operator=(const HistoryLock&) = delete;
    bool Held() const { return m_file != plat::kInvalidFile; }
    const std::string& Error() const { return m_error; }

private:
    plat::FileHandle m_file = plat::kInvalidFile;
    std::string m_error;
};

// The whole file; true with nothing in *bytes when it does not exist.
bool ReadAll(const std::string& path, std::string* bytes, std::string* error) {
    bytes->clear();
    // A missing file is an empty history, not an error.
    if (plat::GetFileAttributes(path) == plat::kInvalidAttributes) return true;
    const plat::FileHandle file =
        plat::CreateFile(path, plat::kAccessRead, plat::FileShare::ReadWrite, plat::FileDisposition::OpenExisting);
    if (file == plat::kInvalidFile) {
        SetError(error, SystemText("cannot open", path));
        return false;
    }
    // Reads in 64 KiB pieces until a read returns zero bytes, which is the end of the file.
    char buffer[65536];
    for (;;) {
        uint32_t got = 0;
        if (!plat::ReadFile(file, buffer, sizeof buffer, &got)) {
            SetError(error, SystemText("cannot read", path));
            plat::CloseHandle(file);
            return false;
        }
        if (got == 0) break;
        bytes->append(buffer, got);
    }
    plat::CloseHandle(file);
    return true;
}

}  // namespace

// Every key is written on every record, null where unknown, so all lines carry the same keys; the
// unit fields are null for anything but a card.
Json HistoryRecordJson(const HistoryRecord& r) {
    Json j;
    j["time"] = r.time;
    j["simulated"] = r.simulated;
    j["path"] = r.target.path;
    j["link"] = r.target.link;
    j["device_id"] = NumberOrNull(r.target.deviceId);
    j["model"] = TextOrNull(r.target.model);
    j["serial_number"] = r.target.serialNumber;
    j["pcb"] = NumberOrNull(r.target.pcb);
    j["card"] = r.target.card;
    j["unit_device_id"] = r.target.card ? NumberOrNull(r.target.unitDeviceId) : Json(nullptr);
    j["unit_serial_number"] = r.target.card ? Json(r.target.unitSerialNumber) : Json(nullptr);
    j["old_version"] = TextOrNull(r.oldVersion);
    j["old_version_number"] = NumberOrNull(r.oldVersionNumber);
    j["running_bank"] = NumberOrNull(r.runningBank);
    j["image"] = TextOrNull(r.image);
    j["new_version"] = TextOrNull(r.newVersion);
    j["new_version_number"] = NumberOrNull(r.newVersionNumber);
    // The size is null only when there is neither an image name nor a size.
    j["image_size"] = r.image.empty() && r.imageSize == 0 ? Json(nullptr) : Json(r.imageSize);
    j["image_sha256"] = TextOrNull(r.imageSha256);
    j["bank_written"] = NumberOrNull(r.bankWritten);
    j["outcome"] = r.outcome;
    j["failure"] = TextOrNull(r.failure);
    j["state"] = r.state;
    j["settled"] = TextOrNull(r.settled);
    return j;
}

// ---- the file ----------------------------------------------------------------------
std::string CHistory::DefaultPath(bool simulated) {
    // The environment variable, when set and non-empty, overrides the per-user local app-data
    // folder; with neither available the result is empty, meaning no folder is known.
    std::string folder;
    if (!plat::GetEnvironmentVariable("ORVEXCTL_STATE_DIR", &folder) || folder.empty()) {
        const std::string base = plat::GetLocalAppDataPath();
        if (base.empty()) return {};
        folder = base + plat::PathSeparator() + "orvexctl";
    }
    while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
    return folder + plat::PathSeparator() + (simulated ? "history-simulated.jsonl" : "history.jsonl");
}

// record is a by-value copy, so its time, state and settled can be filled in without touching the
// caller's record.
bool CHistory::Append(HistoryRecord record, std::string* error) const {
    if (m_path.empty()) {
        SetError(error, "no folder for the history is known");
        return false;
    }
    // A time given by the caller is kept; only an empty one gets the current time.
    if (record.time.empty()) record.time = UtcNow();
    if (!KnownOutcome(record.outcome)) {
        SetError(error, "unknown outcome \"" + record.outcome + "\"");
        return false;
    }
    // Any state or settled the caller passed is replaced: an update waits to be settled, and every
    // other outcome is final from the start.
    record.state = record.outcome == "updated" ? kStateWaiting : record.outcome;
    record.settled.clear();
    // The folder is made and the line built before the lock is taken, so only the file access runs
    // under it.
    const std::string folder = FolderOf(m_path);
    if (!folder.empty() && !MakeFolders(folder)) {
        SetError(error, SystemText("cannot make the folder", folder));
        return false;
    }
    std::string line = Line(record);

    HistoryLock lock(m_path, true, m_lockWaitMs);
    if (!lock.Held()) {
        SetError(error, lock.Error());
        return false;
    }
    // OpenAlways creates the history on the first append.
    const plat::FileHandle file = plat::CreateFile(m_path, plat::kAccessRead | plat::kAccessWrite,
                                                   plat::FileShare::ReadWrite, plat::FileDisposition::OpenAlways);
    if (file == plat::kInvalidFile) {
        SetError(error, SystemText("cannot open", m_path));
        return false;
    }
    // A line cut off by a crash (or a full disk) must not swallow ours: start
    // on a line of our own.
    uint64_t size = 0;
    bool ok = plat::GetFileSize(file, &size);
    if (ok && size > 0) {
        // Starts as a line break, so a failed read that leaves ok true can add no extra break.
        char lastByte = '\n';
        uint32_t got = 0;
        ok = plat::SetFilePointerEx(file, static_cast<int64_t>(size) - 1, plat::FileMove::Begin, nullptr) &&
             plat::ReadFile(file, &lastByte, 1, &got) && got == 1;
        // A file that ends in a half-written record gets a line break in front of ours, so Read
        // reports the damaged line on its own and still parses ours.
        if (ok && lastByte != '\n') line.insert(line.begin(), '\n');
    }
    // One write for the whole line, at the end as it is now that we hold the lock.
    uint32_t written = 0;
    // Seeking to the end only now, under the lock, places the line after whatever other programs
    // appended before we got the lock.
    ok = ok && plat::SetFilePointerEx(file, 0, plat::FileMove::End, nullptr) &&
         plat::WriteFile(file, line.data(), static_cast<uint32_t>(line.size()), &written) && written == line.size();
    if (!ok) SetError(error, SystemText("cannot write", m_path));
    plat::CloseHandle(file);
    return ok;
}

bool CHistory::Read(HistoryFile* out, std::string* error) const {
    out->records.clear();
    out->problems.clear();
    // No path or no file reads as an empty history, not an error.
    if (m_path.empty() || plat::GetFileAttributes(m_path) == plat::kInvalidAttributes) return true;
    std::string bytes;
    {
        // A history in a folder we may not write to is still worth reading:
        // without the lock the worst is a last line read half-written, and
        // that is reported like any damaged line.
        HistoryLock lock(m_path, false, m_lockWaitMs);
        // On failure ReadAll has already set the error; the lock is released when the block ends,
        // before parsing begins.
        if (!ReadAll(m_path, &bytes, error)) return false;
    }
    for (RawLine& line : SplitLines(bytes)) {
        // Lines of only spaces and tabs are skipped without being reported.
        if (line.text.find_first_not_of(" \t") == std::string::npos) continue;  // a blank line says nothing
        HistoryRecord record;
        std::string problem;
        if (ParseRecord(line.text, &record, &problem)) {
            // The file's line number lets listings order records of the same second and lets
            // problems point to their line.
            record.line = line.number;
            out->records.push_back(std::move(record));
        } else {
            out->problems.push_back({line.number, problem});
        }
    }
    return true;
}

// Calls change on every parseable record, then writes back those whose state differs afterwards.
// change returns how many records it changed; 0 or less leaves the file untouched and is returned
// as is. The result is -1 on failure with the error set, and 0 when there is no history.
int CHistory::Rewrite(const std::function<int(std::vector<HistoryRecord>&)>& change, std::string* error) const {
    if (m_path.empty() || plat::GetFileAttributes(m_path) == plat::kInvalidAttributes) return 0;
    // Exclusive for the whole read, change and replace, so no Append can land between the read and
    // the rename.
    HistoryLock lock(m_path, true, m_lockWaitMs);
    if (!lock.Held()) {
        SetError(error, lock.Error());
        return -1;
    }
    std::string bytes;
    if (!ReadAll(m_path, &bytes, error)) return -1;
    const std::vector<RawLine> lines = SplitLines(bytes);
    std::vector<HistoryRecord> records;
    // recordLine[r] is the index in lines of records[r], used to find the original text to patch.
    std::vector<size_t> recordLine;  // index into lines
    for (size_t i = 0; i < lines.size(); ++i) {
        HistoryRecord record;
        std::string problem;
        if (ParseRecord(lines[i].text, &record, &problem)) {
            record.line = lines[i].number;
            records.push_back(std::move(record));
            recordLine.push_back(i);
        }
    }
    // A copy to compare against, because change edits the records in place.
    const std::vector<HistoryRecord> before = records;
    const int changed = change(records);
    if (changed <= 0) return changed;

    // Every line that is not a changed record goes back byte for byte: damaged
    // and foreign lines too (they are someone's evidence, not ours to drop).
    std::vector<std::string> text(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) text[i] = lines[i].raw;
    for (size_t r = 0; r < records.size(); ++r) {
        // Only a changed state marks a record for rewriting; settled is written along with it.
        if (records[r].state == before[r].state) continue;
        // Only the two fields change: whatever else the line holds (fields a
        // later orvexctl may add) stays.
        Json json = Json::parse(lines[recordLine[r]].text, nullptr, false);
        json["state"] = records[r].state;
        json["settled"] = records[r].settled;
        // The patched line always ends in a line break, even when it was a cut-off last line.
        text[recordLine[r]] = json.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    }
    std::string all;
    for (const std::string& t : text) all += t;

    // The whole new text is written to this file and then renamed over the history, so a reader
    // sees either the old file or the new one, never a partial one.
    const std::string temporary = m_path + ".new";
    // CreateAlways truncates a .new file left behind by an earlier failure, and sharing none keeps
    // others out while it is written.
    const plat::FileHandle file = plat::CreateFile(temporary, plat::kAccessWrite, plat::FileShare::None,
                                                   plat::FileDisposition::CreateAlways);
    if (file == plat::kInvalidFile) {
        SetError(error, SystemText("cannot create", temporary));
        return -1;
    }
    bool ok = true;
    for (size_t at = 0; ok && at < all.size();) {
        // At most 1 MiB per call, since WriteFile takes a 32-bit count.
        const uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(all.size() - at, 1u << 20));
        uint32_t written = 0;
        ok = plat::WriteFile(file, all.data() + at, chunk, &written) && written == chunk;
        at += chunk;
    }
    // Flushed before the rename, so the new contents reach the disk before they take the history's
    // name.
    ok = ok && plat::FlushFileBuffers(file);
    if (!ok) SetError(error, SystemText("cannot write", temporary));
    plat::CloseHandle(file);
    if (ok && !plat::MoveFileEx(temporary, m_path, plat::kMovefileReplaceExisting)) {
        SetError(error, SystemText("cannot replace", m_path));
        ok = false;
    }
    if (!ok) {
        plat::DeleteFile(temporary);  // the history itself is untouched
        return -1;
    }
    return changed;
}

int CHistory::Settle(const HistoryTarget& seen, int runningVersion, int runningBank, bool powerCycled,
                     std::string* error) const {
    // One time stamp is shared by every record settled in this call.
    const std::string now = UtcNow();
    return Rewrite(
        [&](std::vector<HistoryRecord>& records) {
            int changed = 0;
            for (HistoryRecord& r : records) {
                // Only waiting records of this unit are considered; a settled record is never
                // revisited.
                if (r.state != kStateWaiting || !SameUnit(r.target, seen)) continue;
                // Banks count as known only when the device reports its running bank and the
                // record says which bank was written, negative meaning unknown.
                const bool banksKnown = runningBank >= 0 && r.bankWritten >= 0;
                // With version 205 written into bank 1 over 204, running bank 1 at 205 is new and
                // running bank 0 at 204 is old. Without banks, running 205 is new and 204 is old.
                const bool runsNew =
                    banksKnown ? runningBank == r.bankWritten && runningVersion == r.newVersionNumber
                               : runningVersion == r.newVersionNumber && r.newVersionNumber != r.oldVersionNumber;
                // Without banks, the same version written over itself tells nothing either way.
                const bool runsOld = runningVersion == r.oldVersionNumber &&
                                     (banksKnown ? runningBank != r.bankWritten : r.newVersionNumber != r.oldVersionNumber);
                // Running new settles at once; back on old counts only after a power cycle, and
                // otherwise the record keeps waiting.
                if (runsNew) r.state = kStateRunningNew;
                else if (runsOld && powerCycled) r.state = kStateBackOnOld;
                else continue;
                r.settled = now;
                ++changed;
            }
            return changed;
        },
        error);
}

int CHistory::SettleByVerdict(const HistoryTarget& seen, PowerOnVerdict verdict, std::string* error) const {
    // Walks from the last record back and stops at the first non-refused record of this unit. Only
    // that record can be settled, and only while it is still waiting; otherwise nothing changes
    // and 0 is returned.
    const std::string now = UtcNow();
    return Rewrite(
        [&](std::vector<HistoryRecord>& records) {
            // The newest write into the unit is what it booted (or did not).
            for (auto r = records.rbegin(); r != records.rend(); ++r) {
                // A refusal wrote nothing; anything else since went into the bank the verdict is about.
                if (!SameUnit(r->target, seen) || r->outcome == "refused") continue;
                if (r->state != kStateWaiting) return 0;
                r->state = verdict == PowerOnVerdict::BootsNew ? kStateRunningNew : kStateBackOnOld;
                r->settled = now;
                return 1;
            }
            return 0;
        },
        error);
}

// ---- listing -------------------------------------------------------------------------------
std::vector<HistoryRecord> HistoryListing(const HistoryFile& file, const std::string& unit) {
    std::vector<HistoryRecord> list;
    for (const HistoryRecord& r : file.records) {
        // An empty unit lists everything. Otherwise a record matches by its serial number, by its
        // unit's serial number when it is a card, or by any part of its link text, so a short unit
        // text may match several records.
        const bool match = unit.empty() || r.target.serialNumber == unit ||
                           (r.target.card && r.target.unitSerialNumber == unit) ||
                           r.target.link.find(unit) != std::string::npos;
        if (match) list.push_back(r);
    }
    // Newest first; records of one second keep the file's order, reversed.
    std::stable_sort(list.begin(), list.end(), [](const HistoryRecord& a, const HistoryRecord& b) {
        return a.time != b.time ? a.time > b.time : a.line > b.line;
    });
    return list;
}

Json HistoryJson(const std::string& path, const HistoryFile& file, const std::string& unit) {
    Json j;
    j["file"] = path;
    Json records = Json::array();
    for (const HistoryRecord& r : HistoryListing(file, unit)) records.push_back(HistoryRecordJson(r));
    j["records"] = std::move(records);
    Json problems = Json::array();
    // Problems are listed whole and in file order; the unit filter applies only to records.
    for (const HistoryProblem& p : file.problems) problems.push_back(Json{{"line", p.line}, {"error", p.error}});
    j["problems"] = std::move(problems);
    return j;
}

std::string HistoryText(const HistoryFile& file, const std::string& unit) {
    std::string t;
    for (const HistoryRecord& r : HistoryListing(file, unit)) {
        // Falls back to the device id when the model is unknown, and marks a missing serial number
        // in words.
        std::string who = r.target.model.empty() ? "device " + std::to_string(r.target.deviceId) : r.target.model;
        who += " " + (r.target.serialNumber.empty() ? std::string("(no serial number)") : r.target.serialNumber);
        if (r.target.card)
            who += " in unit " + (r.target.unitSerialNumber.empty() ? std::string("(no serial number)")
                                                                      : r.target.unitSerialNumber);
        t += r.time + "  " + who + " via " + r.target.path + " " + r.target.link + (r.simulated ? " (simulated)" : "") +
             "\n";
        std::string what = "    " + (r.oldVersion.empty() ? std::string("?") : r.oldVersion) + " -> " +
                           (r.newVersion.empty() ? std::string("?") : r.newVersion);
        if (!r.image.empty()) what += " (" + r.image + ")";
        if (r.bankWritten >= 0) what += " into bank " + std::to_string(r.bankWritten);
        // The settled time is shown only once the record has been settled.
        t += what + ": " + r.state + (r.settled.empty() ? "" : " (seen " + r.settled + ")") + "\n";
        if (!r.failure.empty()) {
            std::string failure = r.failure;
            // Indents every following line of a multi-line failure by four spaces; at skips the
            // inserted break and indent, five characters, so the search resumes after them. For
            // example, "a\nb" becomes "a\n    b".
            for (size_t at = 0; (at = failure.find('\n', at)) != std::string::npos; at += 5) failure.replace(at, 1, "\n    ");
            t += "    " + failure + "\n";
        }
    }
    // Damaged lines are listed after all records, each with its line number and reason.
    for (const HistoryProblem& p : file.problems)
        t += "line " + std::to_string(p.line) + " skipped: " + p.error + "\n";
    return t;
}

}  // namespace cli
