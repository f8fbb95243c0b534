// Linux implementation of the OS layer: real files, clock and LZ expansion
// (our own SZDD expander), and settable facts for the rest.
#include <dlfcn.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "common/Szdd.h"
#include "platform/Platform.h"
#include "platform/PlatformImpl.h"
#include "platform/posix/PosixSystem.h"

namespace plat {

namespace impl {
uint64_t RealMicros() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}
void RealSleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
void RealSleepMicros(uint32_t micros) { std::this_thread::sleep_for(std::chrono::microseconds(micros)); }
void RealSwitchToThread() { std::this_thread::yield(); }

namespace {
// One process-wide input flag guarded by a mutex. The flag, not the notification, carries the
// signal, so a raise that comes while nobody waits is kept until the next wait takes it.
struct InputSignal {
    std::mutex lock;
    std::condition_variable raised;
    bool set = false;
};
// A function-local static is built on first use, and C++ makes that start-up thread-safe, so a
// driver thread may raise the signal before any wait has run.
InputSignal& Signal() {
    static InputSignal signal;
    return signal;
}
}  // namespace
// The flag is set under the lock and the notification goes out after the lock is let go, so a
// woken waiter does not at once block on the mutex again. All waiters wake, but the first one to
// clear the flag takes the signal and the others go back to waiting.
void RaiseInputSignal() {
    InputSignal& s = Signal();
    {
        std::lock_guard<std::mutex> hold(s.lock);
        s.set = true;
    }
    s.raised.notify_all();
}
// wait_for with a predicate checks the flag again after spurious wakeups and returns the
// predicate's final value, so true means the flag was seen set. The flag is cleared either way, so
// two raises before one wait count as one. With ms 0 this only reports whether a raise was
// pending.
bool WaitInputSignal(uint32_t ms) {
    InputSignal& s = Signal();
    std::unique_lock<std::mutex> hold(s.lock);
    const bool woken = s.raised.wait_for(hold, std::chrono::milliseconds(ms), [&] { return s.set; });
    s.set = false;
    return woken;
}
// This layer has no window message queue, so a wait for input ends only on the signal or on the
// time-out.
bool NewWindowMessage() { return false; }
// The pointer names the same record that RaiseInputSignal sets, handed out untyped.
void* InputEvent() { return &Signal(); }
}  // namespace impl

// Empty on this layer: there is no system tick to ask for, and a caller may still pair
// BeginFineTimer with EndFineTimer freely.
void BeginFineTimer() {}
void EndFineTimer() {}

namespace posix {
// A single process-wide record of settable facts that the system, user-interface and registry
// functions below read instead of asking the OS.
SystemFacts& Facts() {
    static SystemFacts facts;
    return facts;
}
// Assigns a default-constructed record, so every fact returns to its default. The open-key slots
// kept by OpenKeys are not touched.
void ResetFacts() { Facts() = SystemFacts{}; }

namespace {
// Holds a pointer to the caller's array and a count. The array itself is not copied, so it must
// stay alive as long as resources are looked up.
struct ResourceTable {
    const RawResource* table = nullptr;
    unsigned count = 0;
};
ResourceTable& Resources() {
    static ResourceTable r;
    return r;
}
std::map<unsigned, std::string>& Strings() {
    static std::map<unsigned, std::string> s;
    return s;
}
}  // namespace
// Replaces the whole table. A count of 0 leaves no resources to find.
void SetRawResources(const RawResource* table, unsigned count) { Resources() = {table, count}; }
// Setting an id again overwrites its earlier text.
void SetString(unsigned id, const std::string& text) { Strings()[id] = text; }
}  // namespace posix

namespace {
// Kept per thread, as Win32 keeps its last error. Of the functions here, only CreateFile clears it
// on success; the others leave the previous value in place.
thread_local uint32_t t_lastError = 0;

// Any errno without a closer Win32 code falls to kErrorWriteFault, even when a read failed. For
// example, EISDIR becomes kErrorAccessDenied and EBUSY becomes kErrorWriteFault.
uint32_t MapErrno(int e) {
    switch (e) {
        case 0: return kErrorSuccess;
        case ENOENT: return kErrorFileNotFound;
        case ENOTDIR: case ENAMETOOLONG: return kErrorPathNotFound;
        case EACCES: case EPERM: case EROFS: case EISDIR: return kErrorAccessDenied;
        case EBADF: return kErrorInvalidHandle;
        case ENOMEM: return kErrorNotEnoughMemory;
        case EEXIST: return kErrorFileExists;
        case EINVAL: return kErrorInvalidParameter;
        case ENOSPC: return kErrorDiskFull;
        default: return kErrorWriteFault;
    }
}
// Reads errno at once, so it must be called before any other call that could change errno.
void SetErrnoError() { t_lastError = MapErrno(errno); }
// Windows tells a missing directory on the way from a missing file.
void SetErrnoError(const std::string& path) {
    // errno is copied first because the stat below may overwrite it.
    int e = errno;
    t_lastError = MapErrno(e);
    // For "/a/b/c" with "/a/b" absent, the error becomes path-not-found; with "/a/b" present it
    // stays file-not-found. A name without a slash, or directly under "/" (cut 0), always stays
    // file-not-found.
    if (e == ENOENT) {
        size_t cut = path.find_last_of('/');
        struct stat st{};
        if (cut != std::string::npos && cut > 0 && stat(path.substr(0, cut).c_str(), &st) != 0)
            t_lastError = kErrorPathNotFound;
    }
}

// 100 ns units between 1601-01-01 and 1970-01-01.
constexpr uint64_t kEpochDelta = 116444736000000000ULL;

// Seconds are scaled to 100 ns units and nanoseconds are truncated to them. For example, tv_sec 1
// and tv_nsec 250 give kEpochDelta + 10000002.
uint64_t ToFileTime(const timespec& ts) {
    return kEpochDelta + static_cast<uint64_t>(ts.tv_sec) * 10000000ULL + static_cast<uint64_t>(ts.tv_nsec) / 100;
}
// File times at or before the 1970 boundary clamp to 0 seconds. For example, kEpochDelta +
// 15000000 gives 1 s and 500000000 ns.
timespec FromFileTime(uint64_t ft) {
    timespec ts{};
    uint64_t t = ft > kEpochDelta ? ft - kEpochDelta : 0;
    ts.tv_sec = static_cast<time_t>(t / 10000000ULL);
    ts.tv_nsec = static_cast<long>((t % 10000000ULL) * 100);
    return ts;
}
}  // namespace

// gettimeofday supplies the microseconds that tm lacks, truncated to milliseconds (999999 us gives
// 999). localtime_r avoids the shared buffer of localtime. The tm fields are zero-based, so tm_mon
// 0 becomes month 1.
LocalTime GetLocalTime() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm t{};
    localtime_r(&tv.tv_sec, &t);
    return {static_cast<uint16_t>(t.tm_year + 1900), static_cast<uint16_t>(t.tm_mon + 1),
            static_cast<uint16_t>(t.tm_mday), static_cast<uint16_t>(t.tm_hour), static_cast<uint16_t>(t.tm_min),
            static_cast<uint16_t>(t.tm_sec), static_cast<uint16_t>(tv.tv_usec / 1000)};
}

FileHandle CreateFile(const std::string& path, uint32_t access, FileShare, FileDisposition disposition,
                      uint32_t attributes) {
    int flags = 0;
    // A request with neither access bit opens the file read-only.
    if ((access & kAccessRead) && (access & kAccessWrite)) flags = O_RDWR;
    else if (access & kAccessWrite) flags = O_WRONLY;
    else flags = O_RDONLY;
    // CreateAlways truncates an existing file, OpenAlways creates a missing one and keeps an
    // existing one, and OpenExisting fails with ENOENT when the file is absent.
    switch (disposition) {
        case FileDisposition::CreateAlways: flags |= O_CREAT | O_TRUNC; break;
        case FileDisposition::OpenAlways: flags |= O_CREAT; break;
        case FileDisposition::OpenExisting: break;
    }
    // The mode only counts when open creates the file, and the process umask still clears bits
    // from it. A file created read-only here is still returned writable through this descriptor.
    mode_t mode = (attributes & kAttrReadOnly) ? 0444 : 0644;
    // Windows refuses to replace a read-only file; so do we.
    if (disposition != FileDisposition::OpenExisting && (access & kAccessWrite)) {
        struct stat st{};
        // The owner-write bit is the read-only test, the same one GetFileAttributes uses. A path
        // that does not exist yet fails stat and goes on to open.
        if (stat(path.c_str(), &st) == 0 && !(st.st_mode & S_IWUSR)) {
            t_lastError = kErrorAccessDenied;
            return kInvalidFile;
        }
    }
    // O_CLOEXEC keeps started processes from inheriting the descriptor.
    int fd = open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) {
        SetErrnoError(path);
        return kInvalidFile;
    }
    struct stat st{};
    // Linux lets a directory be opened for reading, so it is rejected here with access denied.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        t_lastError = kErrorAccessDenied;
        return kInvalidFile;
    }
    t_lastError = 0;
    // The descriptor is the handle itself; a failed open's -1 is the same value as kInvalidFile.
    return fd;
}

// Loops until size bytes have arrived or end of file, so short reads from pipes are joined and
// EINTR is retried. End of file still returns true, with *done below size, or 0 at the very end.
// On failure *done holds what was read before it.
bool ReadFile(FileHandle file, void* buffer, uint32_t size, uint32_t* done) {
    uint32_t total = 0;
    while (total < size) {
        ssize_t n = read(static_cast<int>(file), static_cast<char*>(buffer) + total, size - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            SetErrnoError();
            if (done) *done = total;
            return false;
        }
        if (n == 0) break;
        total += static_cast<uint32_t>(n);
    }
    if (done) *done = total;
    return true;
}

// Loops over partial writes until every byte is written, retrying on EINTR. On failure *done tells
// how many bytes got out first.
bool WriteFile(FileHandle file, const void* buffer, uint32_t size, uint32_t* done) {
    uint32_t total = 0;
    while (total < size) {
        ssize_t n = write(static_cast<int>(file), static_cast<const char*>(buffer) + total, size - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            SetErrnoError();
            if (done) *done = total;
            return false;
        }
        total += static_cast<uint32_t>(n);
    }
    if (done) *done = total;
    return true;
}

// *size is left untouched when fstat fails.
bool GetFileSize(FileHandle file, uint64_t* size) {
    struct stat st{};
    if (fstat(static_cast<int>(file), &st) != 0) {
        SetErrnoError();
        return false;
    }
    *size = static_cast<uint64_t>(st.st_size);
    return true;
}

// The invalid handle is refused before close sees it. A failing close returns false without
// setting the last error.
bool CloseHandle(FileHandle file) {
    if (file == kInvalidFile) {
        t_lastError = kErrorInvalidHandle;
        return false;
    }
    return close(static_cast<int>(file)) == 0;
}

// EEXIST counts as success, so a second call for the same folder is still true. The new folder
// gets 0777 less the umask.
bool CreateDirectory(const std::string& path) { return mkdir(path.c_str(), 0777) == 0 || errno == EEXIST; }

// unlink does not remove directories; its EISDIR is reported as kErrorAccessDenied by MapErrno.
bool DeleteFile(const std::string& path) {
    struct stat st{};
    if (stat(path.c_str(), &st) == 0 && !(st.st_mode & S_IWUSR)) {
        t_lastError = kErrorAccessDenied;  // read-only files cannot be deleted on Windows
        return false;
    }
    if (unlink(path.c_str()) != 0) {
        SetErrnoError();
        return false;
    }
    return true;
}

// Only the read-only and directory bits are derived. For example, a writable regular file gives 0
// and so kAttrNormal, while a read-only directory gives 0x11.
uint32_t GetFileAttributes(const std::string& path) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) {
        SetErrnoError();
        return kInvalidAttributes;
    }
    uint32_t attrs = 0;
    if (!(st.st_mode & S_IWUSR)) attrs |= kAttrReadOnly;
    if (S_ISDIR(st.st_mode)) attrs |= 0x10;
    return attrs ? attrs : kAttrNormal;
}

// Read-only clears all three write bits; clearing it adds back the owner's write bit only, so 0664
// becomes 0444 and then 0644. Attribute bits other than read-only are not used.
bool SetFileAttributes(const std::string& path, uint32_t attributes) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) {
        SetErrnoError();
        return false;
    }
    mode_t mode = st.st_mode & 07777;
    mode = (attributes & kAttrReadOnly) ? (mode & ~0222) : (mode | S_IWUSR);
    if (chmod(path.c_str(), mode) != 0) {
        SetErrnoError();
        return false;
    }
    return true;
}

// Any null out-pointer is skipped.
bool GetFileTime(FileHandle file, uint64_t* creation, uint64_t* access, uint64_t* write) {
    struct stat st{};
    if (fstat(static_cast<int>(file), &st) != 0) {
        SetErrnoError();
        return false;
    }
    // Linux keeps no creation time we can set; the change time stands in for it.
    if (creation) *creation = ToFileTime(st.st_ctim);
    if (access) *access = ToFileTime(st.st_atim);
    if (write) *write = ToFileTime(st.st_mtim);
    return true;
}

// The creation time argument is not used. UTIME_OMIT leaves a time unchanged, so a null pointer
// keeps the file's current value.
bool SetFileTime(FileHandle file, const uint64_t*, const uint64_t* access, const uint64_t* write) {
    timespec times[2];
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_nsec = UTIME_OMIT;
    if (access) times[0] = FromFileTime(*access);
    if (write) times[1] = FromFileTime(*write);
    if (futimens(static_cast<int>(file), times) != 0) {
        SetErrnoError();
        return false;
    }
    return true;
}

// mktime reads the fields as local time and normalises out-of-range ones (day 32 rolls into the
// next month). tm_isdst -1 lets it decide daylight saving. A result of -1 is taken as failure.
bool LocalTimeToFileTime(const LocalTime& local, uint64_t* fileTime) {
    tm t{};
    t.tm_year = local.year - 1900;
    t.tm_mon = local.month - 1;
    t.tm_mday = local.day;
    t.tm_hour = local.hour;
    t.tm_min = local.minute;
    t.tm_sec = local.second;
    t.tm_isdst = -1;
    time_t secs = mktime(&t);
    if (secs == static_cast<time_t>(-1)) return false;
    timespec ts{secs, static_cast<long>(local.milliseconds) * 1000000L};
    *fileTime = ToFileTime(ts);
    return true;
}

// Milliseconds come from the nanoseconds, truncated.
bool FileTimeToLocalTime(uint64_t fileTime, LocalTime* local) {
    timespec ts = FromFileTime(fileTime);
    tm t{};
    if (!localtime_r(&ts.tv_sec, &t)) return false;
    *local = {static_cast<uint16_t>(t.tm_year + 1900), static_cast<uint16_t>(t.tm_mon + 1),
              static_cast<uint16_t>(t.tm_mday), static_cast<uint16_t>(t.tm_hour), static_cast<uint16_t>(t.tm_min),
              static_cast<uint16_t>(t.tm_sec), static_cast<uint16_t>(ts.tv_nsec / 1000000)};
    return true;
}

uint32_t GetLastError() { return t_lastError; }
void SetLastError(uint32_t error) { t_lastError = error; }

// Fixed texts ending in CRLF, as the system's own messages do. Codes not listed, such as
// kErrorLockViolation, give an empty text.
std::string FormatSystemMessage(uint32_t error) {
    switch (error) {
        case kErrorSuccess: return "The operation completed successfully.\r\n";
        case kErrorFileNotFound: return "The system cannot find the file specified.\r\n";
        case kErrorPathNotFound: return "The system cannot find the path specified.\r\n";
        case kErrorAccessDenied: return "Access is denied.\r\n";
        case kErrorInvalidHandle: return "The handle is invalid.\r\n";
        case kErrorNotEnoughMemory: return "Not enough memory resources are available to process this command.\r\n";
        case kErrorSharingViolation:
            return "The process cannot access the file because it is being used by another process.\r\n";
        case kErrorFileExists: return "The file exists.\r\n";
        case kErrorInvalidParameter: return "The parameter is incorrect.\r\n";
        case kErrorDiskFull: return "There is not enough space on the disk.\r\n";
        default: return "";
    }
}

// An empty TMPDIR counts as unset. For example, TMPDIR=/var/tmp gives "/var/tmp/", so callers can
// append a name directly.
std::string GetTempPath() {
    const char* dir = std::getenv("TMPDIR");
    std::string path = (dir && *dir) ? dir : "/tmp";
    if (path.back() != '/') path += '/';
    return path;
}

// A set modulePath fact overrides the real one. readlink does not terminate its result, so the
// returned length builds the string; any failure gives an empty path.
std::string GetModuleFileName() {
    if (!posix::Facts().modulePath.empty()) return posix::Facts().modulePath;
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

// An empty string comes back when getcwd fails.
std::string GetCurrentDirectory() {
    char buf[4096];
    return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

char PathSeparator() { return '/'; }

// ---- device requests ---------------------------------------------------------
bool DeviceIoControl(FileHandle, uint32_t, const void*, uint32_t, void*, uint32_t, uint32_t* returned) {
    // *returned is zeroed so callers that read it see nothing transferred.
    if (returned) *returned = 0;
    t_lastError = 1;  // ERROR_INVALID_FUNCTION
    return false;
}

// ---- LZ expansion ------------------------------------------------------------
namespace {
// One open expansion handle; its slot index is the handle. output marks a handle opened for
// writing. data holds the whole source, because the expander works on one buffer.
struct LzHandle {
    bool used = false;
    bool output = false;
    int fd = -1;
    std::vector<uint8_t> data;  // whole source, read at open
};
// At most 16 handles are open at once; the next open returns kLzErrorGlobAlloc.
constexpr int kMaxLzHandles = 16;
LzHandle g_lz[kMaxLzHandles];

// Indices out of range and free slots both give null.
LzHandle* LzGet(int h) {
    if (h < 0 || h >= kMaxLzHandles || !g_lz[h].used) return nullptr;
    return &g_lz[h];
}
}  // namespace

// Takes the lowest free slot. A write handle truncates its file; a read handle reads the whole
// file into memory in 64 KiB pieces before returning.
int LZOpenFile(const std::string& path, bool createForWrite) {
    int slot = -1;
    for (int i = 0; i < kMaxLzHandles; ++i)
        if (!g_lz[i].used) {
            slot = i;
            break;
        }
    if (slot < 0) return orvex::kLzErrorGlobAlloc;
    LzHandle& h = g_lz[slot];
    if (createForWrite) {
        FileHandle f = CreateFile(path, kAccessRead | kAccessWrite, FileShare::None, FileDisposition::CreateAlways);
        if (f == kInvalidFile) return orvex::kLzErrorBadOutHandle;
        h = {true, true, static_cast<int>(f), {}};
        return slot;
    }
    FileHandle f = CreateFile(path, kAccessRead, FileShare::None, FileDisposition::OpenExisting);
    if (f == kInvalidFile) return orvex::kLzErrorBadInHandle;
    std::vector<uint8_t> data;
    uint8_t buf[65536];
    uint32_t n = 0;
    while (ReadFile(f, buf, sizeof buf, &n) && n > 0) data.insert(data.end(), buf, buf + n);
    h = {true, false, static_cast<int>(f), std::move(data)};
    return slot;
}

// The source must be a read handle and the destination a write handle: a destination passed as
// source gives kLzErrorBadInHandle. The whole expansion is written at once, a negative expander
// result is passed through, and success returns the expanded byte count.
long LZCopy(int source, int destination) {
    LzHandle* src = LzGet(source);
    LzHandle* dst = LzGet(destination);
    if (!src || src->output) return orvex::kLzErrorBadInHandle;
    if (!dst || !dst->output) return orvex::kLzErrorBadOutHandle;
    std::vector<uint8_t> out;
    long result = orvex::SzddExpandBuffer(src->data.data(), src->data.size(), out);
    if (result < 0) return result;
    uint32_t written = 0;
    if (!WriteFile(dst->fd, out.data(), static_cast<uint32_t>(out.size()), &written) || written != out.size())
        return orvex::kLzErrorWrite;
    return static_cast<long>(out.size());
}

// Unknown handles are ignored. Resetting the slot frees it for the next LZOpenFile.
void LZClose(int handle) {
    LzHandle* h = LzGet(handle);
    if (!h) return;
    if (h->fd >= 0) close(h->fd);
    *h = LzHandle{};
}

// ---- resources ---------------------------------------------------------------
ResourceHandle FindResource(const std::string& name) {
    // A case-insensitive linear search; the first match in table order wins.
    const auto& r = posix::Resources();
    for (unsigned i = 0; i < r.count; ++i)
        if (strcasecmp(r.table[i].name, name.c_str()) == 0) return &r.table[i];
    t_lastError = 1814;  // ERROR_RESOURCE_NAME_NOT_FOUND
    return nullptr;
}
// The handle is already the table entry, so loading returns it unchanged and LockResource reads
// its bytes. FreeResource has nothing to release, because the table is borrowed.
const void* LoadResource(ResourceHandle resource) { return resource; }
const void* LockResource(const void* loaded) {
    return loaded ? static_cast<const RawResource*>(loaded)->data : nullptr;
}
uint32_t SizeofResource(ResourceHandle resource) {
    return resource ? static_cast<const RawResource*>(resource)->size : 0;
}
void FreeResource(const void*) {}
std::vector<std::string> EnumResourceNames() {
    std::vector<std::string> names;
    const auto& r = posix::Resources();
    for (unsigned i = 0; i < r.count; ++i) names.emplace_back(r.table[i].name);
    return names;
}
std::string LoadString(unsigned id) {
    auto it = posix::Strings().find(id);
    return it == posix::Strings().end() ? std::string() : it->second;
}

// ---- user interface ----------------------------------------------------------
int MessageBox(const std::string& text, const std::string& caption, unsigned type) {
    // A set answerer takes precedence. Otherwise the box is printed to stderr and answered with
    // DefaultAnswer, so a run without a person never blocks.
    if (const auto& answerer = GetMessageBoxAnswerer()) return answerer(text, caption, type);
    std::fprintf(stderr, "[%s] %s\n", caption.c_str(), text.c_str());
    return DefaultAnswer(type);
}

// Each call is counted in the facts for tests to read, and the idle hook runs as the header
// promises. It always returns false because there is no queue.
bool PumpOneMessage() {
    ++posix::Facts().pumpedMessages;
    impl::RunIdleHook();
    return false;
}
// Only a depth counter: the returned handle is the new depth (nested calls give 1, then 2).
// RestoreCursor ignores its argument and decrements, so the two calls must be paired.
CursorHandle SetWaitCursor() {
    ++posix::Facts().waitCursorDepth;
    return reinterpret_cast<CursorHandle>(static_cast<uintptr_t>(posix::Facts().waitCursorDepth));
}
void RestoreCursor(CursorHandle) { --posix::Facts().waitCursorDepth; }
// Only Shift and Control are known, both taken from the facts; any other key reads as up.
bool IsKeyDown(int virtualKey) {
    if (virtualKey == kVkShift) return posix::Facts().shiftDown;
    if (virtualKey == kVkControl) return posix::Facts().controlDown;
    return false;
}

// ---- system ----------------------------------------------------------------------
bool StartSockets() { return posix::Facts().socketsOk; }
void StopSockets() {}
// *version is untouched and no last error is set when versionOk is false.
bool GetVersionEx(OsVersion* version) {
    if (!posix::Facts().versionOk) return false;
    *version = posix::Facts().version;
    return true;
}
bool GetSystemPowerStatus(PowerStatus* status) {
    if (!posix::Facts().powerOk) {
        t_lastError = 50;  // ERROR_NOT_SUPPORTED
        return false;
    }
    *status = posix::Facts().power;
    return true;
}
std::vector<std::string> GetCommandLineArgs() { return posix::Facts().args; }

std::string GetWindowsDirectory() { return posix::Facts().windowsDirectory; }

bool IsWow64Process(bool* wow64) {
    if (!posix::Facts().wow64Available) {
        t_lastError = kErrorProcNotFound;
        return false;
    }
    *wow64 = posix::Facts().wow64;
    return true;
}

void OutputDebugString(const std::string& text) { posix::Facts().debugOutput.push_back(text); }

// ---- registry ------------------------------------------------------------------
namespace {
// Open keys by handle - 1; an empty name is a closed slot.
std::vector<std::string>& OpenKeys() {
    // A handle is its slot index plus 1, so 0 is never a valid key.
    static std::vector<std::string> keys;
    return keys;
}
// The registry ignores case in key and value names.
template <typename Map>
auto FindNoCase(Map& map, const std::string& name) {
    // A linear scan in map order with strcasecmp; the first case-insensitive match is returned.
    for (auto it = map.begin(); it != map.end(); ++it)
        if (strcasecmp(it->first.c_str(), name.c_str()) == 0) return it;
    return map.end();
}
}  // namespace

// The facts registry is keyed by "HKLM\\" or "HKCU\\" plus the sub-key. The lowest free slot is
// reused: slots {"A", "", "B"} give slot 1, which is handle 2.
bool RegOpenKeyEx(RegistryRoot root, const std::string& subKey, RegistryKey* key) {
    const std::string name = (root == RegistryRoot::LocalMachine ? "HKLM\\" : "HKCU\\") + subKey;
    if (FindNoCase(posix::Facts().registry, name) == posix::Facts().registry.end()) {
        t_lastError = kErrorFileNotFound;
        return false;
    }
    auto& keys = OpenKeys();
    size_t slot = 0;
    while (slot < keys.size() && !keys[slot].empty()) ++slot;
    if (slot == keys.size()) keys.emplace_back();
    keys[slot] = name;
    *key = static_cast<RegistryKey>(slot + 1);
    return true;
}

// The key is looked up again by name, so one removed from the facts after opening fails with
// file-not-found. bufferBytes counts the terminator: "abc" needs 4, and a buffer of 3 gives error
// 234.
bool RegQueryValueEx(RegistryKey key, const std::string& name, std::string* text, uint32_t bufferBytes) {
    auto& keys = OpenKeys();
    if (key < 1 || static_cast<size_t>(key) > keys.size() || keys[key - 1].empty()) {
        t_lastError = kErrorInvalidHandle;
        return false;
    }
    auto entry = FindNoCase(posix::Facts().registry, keys[key - 1]);
    if (entry == posix::Facts().registry.end()) {
        t_lastError = kErrorFileNotFound;
        return false;
    }
    auto value = FindNoCase(entry->second, name);
    if (value == entry->second.end()) {
        t_lastError = kErrorFileNotFound;
        return false;
    }
    if (value->second.size() + 1 > bufferBytes) {
        t_lastError = 234;  // ERROR_MORE_DATA
        return false;
    }
    *text = value->second;
    return true;
}

// Clearing the name frees the slot; the vector never shrinks, and invalid handles are ignored.
void RegCloseKey(RegistryKey key) {
    auto& keys = OpenKeys();
    if (key >= 1 && static_cast<size_t>(key) <= keys.size()) keys[key - 1].clear();
}

// ---- libraries --------------------------------------------------------------------
namespace {
// "X:\\dir\\file" becomes the drive's stand-in directory and "/dir/file".
std::string HostPath(const std::string& path) {
    // The drive letter is matched case-insensitively against driveRoots, and an unknown drive
    // gives an empty path, which LoadLibrary reports as not found. For example, "c:\\lib\\x.dll"
    // with C mapped to "/srv/c" becomes "/srv/c/lib/x.dll".
    std::string out = path;
    if (out.size() >= 2 && out[1] == ':') {
        auto root = posix::Facts().driveRoots.find(static_cast<char>(std::toupper(static_cast<unsigned char>(out[0]))));
        if (root == posix::Facts().driveRoots.end()) return {};
        out = root->second + out.substr(2);
    }
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}
}  // namespace

LibraryHandle LoadLibrary(const std::string& path) {
    // A bare name is looked for beside the program first (also as "name.so" for
    // a "name.dll"), then where the system keeps its libraries, as Windows
    // searches (the adapter driver's DLL and the DNS-SD library are bound so).
    if (!path.empty() && path.find_first_of("/\\") == std::string::npos) {
        const std::string exe = GetModuleFileName();
        const size_t cut = exe.find_last_of('/');
        // A program path without a slash searches "./".
        const std::string dir = cut == std::string::npos ? std::string("./") : exe.substr(0, cut + 1);
        std::vector<std::string> beside{dir + path};
        // The suffix test ignores case, so "foo.DLL" tries dir/foo.DLL first, then dir/foo.so.
        if (path.size() > 4 && strcasecmp(path.c_str() + path.size() - 4, ".dll") == 0)
            beside.push_back(dir + path.substr(0, path.size() - 4) + ".so");
        for (const std::string& candidate : beside) {
            struct stat st{};
            // Candidates that do not exist are skipped before dlopen is asked.
            if (stat(candidate.c_str(), &st) != 0) continue;
            if (void* library = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL)) return library;
        }
        // A name without a slash makes dlopen use the system's own library search.
        void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!library) t_lastError = kErrorModNotFound;
        return library;
    }
    const std::string host = HostPath(path);
    struct stat st{};
    // The stat check lets a missing file report kErrorModNotFound before dlopen runs. RTLD_NOW
    // resolves every symbol at load, so a missing one fails here and not at first use.
    if (host.empty() || stat(host.c_str(), &st) != 0) {
        t_lastError = kErrorModNotFound;
        return nullptr;
    }
    void* library = dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) t_lastError = kErrorModNotFound;
    return library;
}

ProcAddress GetProcAddress(LibraryHandle library, const char* name) {
    // A null library or name returns null without setting the last error.
    if (!library || !name) return nullptr;
    void* symbol = dlsym(library, name);
    if (!symbol) {
        t_lastError = kErrorProcNotFound;
        return nullptr;
    }
    return reinterpret_cast<ProcAddress>(symbol);
}

// dlclose returns 0 on success; a null library gives false.
bool FreeLibrary(LibraryHandle library) { return library && dlclose(library) == 0; }

}  // namespace plat
