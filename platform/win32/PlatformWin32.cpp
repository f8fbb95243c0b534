// Windows implementation of the OS layer: each function is the Win32 call it is named after.
#include <winsock2.h>
#include <windows.h>
#include <lzexpand.h>
#include <mmsystem.h>
#include <shlobj.h>
#include <stdlib.h>

#include "platform/win32/Win32Names.h"

#include "platform/Platform.h"
#include "platform/PlatformImpl.h"

namespace plat {

namespace impl {
// Splits the counter into whole seconds and a remainder so that multiplying by a million cannot
// overflow. For example, a frequency of 10,000,000 and a count of 25,000,003 give 2 × 1,000,000
// plus 5,000,003 × 1,000,000 / 10,000,000 = 500,000, so the result is 2,500,000 µs.
uint64_t RealMicros() {
    // The frequency is read once. A function-local static is initialised a single time, even when
    // several threads make the first call together.
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<uint64_t>(now.QuadPart / frequency.QuadPart) * 1000000ULL +
           static_cast<uint64_t>(now.QuadPart % frequency.QuadPart) * 1000000ULL / frequency.QuadPart;
}
void RealSleep(uint32_t ms) { ::Sleep(ms); }
void RealSwitchToThread() { ::SwitchToThread(); }
void RealSleepMicros(uint32_t micros) {
    // Sleep counts whole milliseconds; the native call takes 100 ns units
    // (and rounds them up to the timer's tick).
    using DelayFn = LONG(NTAPI*)(BOOLEAN, PLARGE_INTEGER);
    // The function is looked up by name in ntdll once, and the result is reused on every later
    // call.
    static const DelayFn delay = reinterpret_cast<DelayFn>(
        reinterpret_cast<void (*)()>(::GetProcAddress(::GetModuleHandleA("ntdll"), "NtDelayExecution")));
    // Fallback to whole milliseconds, rounded down but never below 1, so a short request still
    // gives up the thread: 2500 µs sleeps 2 ms and 300 µs sleeps 1 ms.
    if (!delay) return ::Sleep(micros >= 1000 ? micros / 1000 : 1);
    LARGE_INTEGER relative;
    // A negative value means an interval relative to now, counted in 100 ns units. For example,
    // 250 µs becomes -2500.
    relative.QuadPart = -static_cast<LONGLONG>(micros) * 10;
    delay(FALSE, &relative);
}

// Auto-reset and initially clear, created once and shared by RaiseInputSignal and WaitInputSignal.
// A raise made before anyone waits stays set until one wait consumes it.
HANDLE InputEvent() {
    static const HANDLE event = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
    return event;
}
void RaiseInputSignal() { ::SetEvent(InputEvent()); }
namespace {
// The queue activity that ends an input wait: posted messages, sent messages and any input.
constexpr UINT kWakingMessages = QS_POSTMESSAGE | QS_SENDMESSAGE | QS_INPUT;
}
bool WaitInputSignal(uint32_t ms) {
    HANDLE event = InputEvent();
    // Returns true for every outcome other than a timeout: the event firing, a waking message
    // arriving (WAIT_OBJECT_0 + 1), or a failure.
    return ::MsgWaitForMultipleObjects(1, &event, FALSE, ms, kWakingMessages) != WAIT_TIMEOUT;
}
// The high word of GetQueueStatus lists the kinds of message now in the queue. Nonzero means at
// least one waking kind is waiting.
bool NewWindowMessage() { return HIWORD(::GetQueueStatus(kWakingMessages)) != 0; }
// A zero timeout makes this a poll. On an auto-reset event, a success also clears the event, so
// the signal is taken.
bool TryTakeEvent(EventHandle event) { return ::WaitForSingleObject(HANDLE(event), 0) == WAIT_OBJECT_0; }
// A timeout and a failure both give false.
bool WaitEvent(EventHandle event, uint32_t ms) { return ::WaitForSingleObject(HANDLE(event), ms) == WAIT_OBJECT_0; }
}  // namespace impl

// The handle is the system's own, so a driver opened with CALLBACK_EVENT can set it.
EventHandle CreateEvent(bool manualReset, bool initialState) {
    // The bools become the Win32 BOOL arguments. The handle is handed back unchanged, so a failed
    // create gives a null handle.
    return reinterpret_cast<EventHandle>(::CreateEventA(nullptr, manualReset, initialState, nullptr));
}
// A null handle returns false without calling the system; the same holds for ResetEvent and
// CloseHandle below.
bool SetEvent(EventHandle event) { return event && ::SetEvent(HANDLE(event)); }
bool ResetEvent(EventHandle event) { return event && ::ResetEvent(HANDLE(event)); }
bool CloseHandle(EventHandle event) { return event && ::CloseHandle(HANDLE(event)); }

// Kernel and user times are totals in 100 ns units. Either output may be null, and the creation
// and exit times are discarded.
bool GetProcessTimes(uint64_t* kernel, uint64_t* user) {
    FILETIME created, exited, k, u;
    if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &k, &u)) return false;
    // The two 32-bit halves are joined into one 64-bit count.
    if (kernel) *kernel = (uint64_t{k.dwHighDateTime} << 32) | k.dwLowDateTime;
    if (user) *user = (uint64_t{u.dwHighDateTime} << 32) | u.dwLowDateTime;
    return true;
}

// Asks for a 1 ms system timer resolution, which makes Sleep finer. Each call should be matched by
// an EndFineTimer with the same value.
void BeginFineTimer() { ::timeBeginPeriod(1); }
void EndFineTimer() { ::timeEndPeriod(1); }

LocalTime GetLocalTime() {
    SYSTEMTIME st;
    ::GetLocalTime(&st);
    return {st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds};
}

// Same fields as GetLocalTime but in UTC. The day of the week is dropped in both.
LocalTime GetSystemTime() {
    SYSTEMTIME st;
    ::GetSystemTime(&st);
    return {st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds};
}

FileHandle CreateFile(const std::string& path, uint32_t access, FileShare share, FileDisposition disposition,
                      uint32_t attributes) {
    // Only the read and write bits are mapped; any other access bits are ignored.
    DWORD desired = ((access & kAccessRead) ? GENERIC_READ : 0) | ((access & kAccessWrite) ? GENERIC_WRITE : 0);
    // Any share value other than ReadWrite or Read gives exclusive access.
    DWORD shareMode = share == FileShare::ReadWrite ? FILE_SHARE_READ | FILE_SHARE_WRITE
                      : share == FileShare::Read    ? FILE_SHARE_READ
                                                    : 0;
    // Any disposition other than CreateAlways or OpenAlways opens only an existing file. The
    // attributes go through unchanged as Win32 flags.
    DWORD how = disposition == FileDisposition::CreateAlways ? CREATE_ALWAYS
                : disposition == FileDisposition::OpenAlways ? OPEN_ALWAYS
                                                             : OPEN_EXISTING;
    HANDLE h = ::CreateFileA(path.c_str(), desired, shareMode, nullptr, how, attributes, nullptr);
    // CreateFileA reports failure with INVALID_HANDLE_VALUE, not null, and that value is
    // translated to kInvalidFile.
    return h == INVALID_HANDLE_VALUE ? kInvalidFile : reinterpret_cast<FileHandle>(h);
}

// Synchronous read. done receives the count even when the call fails, and a successful read of 0
// bytes means end of file.
bool ReadFile(FileHandle file, void* buffer, uint32_t size, uint32_t* done) {
    DWORD n = 0;
    BOOL ok = ::ReadFile(reinterpret_cast<HANDLE>(file), buffer, size, &n, nullptr);
    if (done) *done = n;
    return ok != FALSE;
}

// Synchronous write. done reports the bytes written even when ok is false.
bool WriteFile(FileHandle file, const void* buffer, uint32_t size, uint32_t* done) {
    DWORD n = 0;
    BOOL ok = ::WriteFile(reinterpret_cast<HANDLE>(file), buffer, size, &n, nullptr);
    if (done) *done = n;
    return ok != FALSE;
}

// size must not be null, and it is left untouched on failure.
bool GetFileSize(FileHandle file, uint64_t* size) {
    LARGE_INTEGER s;
    if (!::GetFileSizeEx(reinterpret_cast<HANDLE>(file), &s)) return false;
    *size = static_cast<uint64_t>(s.QuadPart);
    return true;
}

bool SetFilePointerEx(FileHandle file, int64_t distance, FileMove method, uint64_t* newPosition) {
    LARGE_INTEGER move, at;
    move.QuadPart = distance;
    // Any FileMove other than Begin or Current counts from the end of the file.
    const DWORD how = method == FileMove::Begin ? FILE_BEGIN : method == FileMove::Current ? FILE_CURRENT : FILE_END;
    if (!::SetFilePointerEx(reinterpret_cast<HANDLE>(file), move, &at, how)) return false;
    if (newPosition) *newPosition = static_cast<uint64_t>(at.QuadPart);
    return true;
}

bool FlushFileBuffers(FileHandle file) { return ::FlushFileBuffers(reinterpret_cast<HANDLE>(file)) != FALSE; }

bool MoveFileEx(const std::string& from, const std::string& to, uint32_t flags) {
    // Only the replace-existing bit is passed on. Without it, the move fails if the target already
    // exists.
    return ::MoveFileExA(from.c_str(), to.c_str(), (flags & kMovefileReplaceExisting) ? MOVEFILE_REPLACE_EXISTING : 0) !=
           FALSE;
}

// The 64-bit offset and length are each split into low and high halves. For example, an offset of
// 0x100000010 gives Offset 0x10 and OffsetHigh 1. Without the fail-immediately flag the call
// blocks until the range is free; without the exclusive flag the lock is shared.
bool LockFileEx(FileHandle file, uint32_t flags, uint64_t offset, uint64_t bytes) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const DWORD how = ((flags & kLockfileExclusiveLock) ? LOCKFILE_EXCLUSIVE_LOCK : 0) |
                      ((flags & kLockfileFailImmediately) ? LOCKFILE_FAIL_IMMEDIATELY : 0);
    return ::LockFileEx(reinterpret_cast<HANDLE>(file), how, 0, static_cast<DWORD>(bytes),
                        static_cast<DWORD>(bytes >> 32), &at) != FALSE;
}

// The offset and length must name exactly a range locked earlier with LockFileEx.
bool UnlockFileEx(FileHandle file, uint64_t offset, uint64_t bytes) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return ::UnlockFileEx(reinterpret_cast<HANDLE>(file), 0, static_cast<DWORD>(bytes), static_cast<DWORD>(bytes >> 32),
                          &at) != FALSE;
}

bool CloseHandle(FileHandle file) { return ::CloseHandle(reinterpret_cast<HANDLE>(file)) != FALSE; }
bool DeleteFile(const std::string& path) { return ::DeleteFileA(path.c_str()) != FALSE; }
bool CreateDirectory(const std::string& path) {
    // A path that already exists counts as success, so repeated calls are harmless.
    return ::CreateDirectoryA(path.c_str(), nullptr) != FALSE || ::GetLastError() == ERROR_ALREADY_EXISTS;
}
// On failure this returns INVALID_FILE_ATTRIBUTES, which has all bits set.
uint32_t GetFileAttributes(const std::string& path) { return ::GetFileAttributesA(path.c_str()); }
bool SetFileAttributes(const std::string& path, uint32_t attributes) {
    return ::SetFileAttributesA(path.c_str(), attributes) != FALSE;
}

namespace {
// Both helpers use the low half first, matching the order of the FILETIME fields, so
// FromFt(ToFt(v)) == v.
FILETIME ToFt(uint64_t v) { return {static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)}; }
uint64_t FromFt(const FILETIME& ft) { return (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime; }
}  // namespace

// Each output pointer is optional and is filled only on success.
bool GetFileTime(FileHandle file, uint64_t* creation, uint64_t* access, uint64_t* write) {
    FILETIME c, a, w;
    if (!::GetFileTime(reinterpret_cast<HANDLE>(file), &c, &a, &w)) return false;
    if (creation) *creation = FromFt(c);
    if (access) *access = FromFt(a);
    if (write) *write = FromFt(w);
    return true;
}

bool SetFileTime(FileHandle file, const uint64_t* creation, const uint64_t* access, const uint64_t* write) {
    FILETIME c{}, a{}, w{};
    if (creation) c = ToFt(*creation);
    if (access) a = ToFt(*access);
    if (write) w = ToFt(*write);
    // A null pointer leaves that timestamp unchanged on the file.
    return ::SetFileTime(reinterpret_cast<HANDLE>(file), creation ? &c : nullptr, access ? &a : nullptr,
                         write ? &w : nullptr) != FALSE;
}

bool LocalTimeToFileTime(const LocalTime& t, uint64_t* fileTime) {
    // The third SYSTEMTIME field is the day of the week. The conversion ignores it, so 0 is
    // enough.
    SYSTEMTIME st{t.year, t.month, 0, t.day, t.hour, t.minute, t.second, t.milliseconds};
    FILETIME local, utc;
    // Two steps: broken-down local time to a local FILETIME, then local to UTC using the current
    // time-zone settings.
    if (!::SystemTimeToFileTime(&st, &local) || !::LocalFileTimeToFileTime(&local, &utc)) return false;
    *fileTime = FromFt(utc);
    return true;
}

bool FileTimeToLocalTime(uint64_t fileTime, LocalTime* t) {
    FILETIME utc = ToFt(fileTime), local;
    SYSTEMTIME st;
    // Reverses LocalTimeToFileTime: first UTC to a local FILETIME, then to broken-down fields.
    if (!::FileTimeToLocalFileTime(&utc, &local) || !::FileTimeToSystemTime(&local, &st)) return false;
    *t = {st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds};
    return true;
}

uint32_t GetLastError() { return ::GetLastError(); }
void SetLastError(uint32_t error) { ::SetLastError(error); }

std::string FormatSystemMessage(uint32_t error) {
    char buf[512] = {};
    // Takes the text from the system message table without expanding inserts, and language 0 lets
    // the system choose. A failure returns 0, which gives an empty string; the text keeps whatever
    // line break it ends with.
    DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, buf,
                               sizeof buf, nullptr);
    return std::string(buf, n);
}

std::string GetLocalAppDataPath() {
    char path[MAX_PATH];
    // Returns an empty string on failure. The call writes into a buffer of MAX_PATH characters.
    if (FAILED(::SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path))) return {};
    return path;
}

std::string GetTempPath() {
    char buf[MAX_PATH + 1] = {};
    // On success n is the length without the terminator; if the buffer is too small, n is the size
    // needed instead. So n >= sizeof buf, or n == 0, gives an empty string.
    DWORD n = ::GetTempPathA(sizeof buf, buf);
    return n && n < sizeof buf ? std::string(buf, n) : std::string();
}

std::string GetModuleFileName() {
    char buf[MAX_PATH + 1] = {};
    // A null module means the running executable. A longer path is cut to the MAX_PATH characters
    // copied.
    DWORD n = ::GetModuleFileNameA(nullptr, buf, MAX_PATH);
    return std::string(buf, n);
}

std::string GetCurrentDirectory() {
    char buf[MAX_PATH + 1] = {};
    // Uses the same length convention as GetTempPath.
    DWORD n = ::GetCurrentDirectoryA(sizeof buf, buf);
    return n && n < sizeof buf ? std::string(buf, n) : std::string();
}

char PathSeparator() { return '\\'; }

bool DeviceIoControl(FileHandle device, uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                     uint32_t* returned) {
    DWORD n = 0;
    // Synchronous call without OVERLAPPED. The const_cast is there because the Win32 input
    // parameter is not const, and returned gets the byte count even on failure.
    BOOL ok = ::DeviceIoControl(reinterpret_cast<HANDLE>(device), code, const_cast<void*>(in), inSize, out, outSize,
                                &n, nullptr);
    if (returned) *returned = n;
    return ok != FALSE;
}

int LZOpenFile(const std::string& path, bool createForWrite) {
    OFSTRUCT ofs{};
    // Writing creates or truncates the file for read-write; reading opens it read-only. Both modes
    // lock out other openers. The result is a handle of 0 or more, or a negative LZ error code.
    WORD style = createForWrite ? (OF_CREATE | OF_READWRITE | OF_SHARE_EXCLUSIVE) : (OF_READ | OF_SHARE_EXCLUSIVE);
    return ::LZOpenFileA(const_cast<char*>(path.c_str()), &ofs, style);
}
// Copies the source to the destination, expanding it if it is compressed. Returns the bytes
// written or a negative error code.
long LZCopy(int source, int destination) { return ::LZCopy(source, destination); }
void LZClose(int handle) { ::LZClose(handle); }

ResourceHandle FindResource(const std::string& name) {
    // A null module searches the executable. Resource type 10 is the same one EnumResourceNames
    // lists, and a missing name gives null.
    return ::FindResourceA(nullptr, name.c_str(), MAKEINTRESOURCEA(10));
}
const void* LoadResource(ResourceHandle resource) {
    return ::LoadResource(nullptr, static_cast<HRSRC>(const_cast<void*>(resource)));
}
const void* LockResource(const void* loaded) { return ::LockResource(const_cast<void*>(loaded)); }
uint32_t SizeofResource(ResourceHandle resource) {
    return ::SizeofResource(nullptr, static_cast<HRSRC>(const_cast<void*>(resource)));
}
void FreeResource(const void* loaded) { ::FreeResource(const_cast<void*>(loaded)); }

namespace {
// Names given as integer IDs are skipped and only string names are collected. Returning TRUE keeps
// the enumeration going, and param carries the vector.
BOOL CALLBACK CollectName(HMODULE, LPCSTR, LPSTR name, LONG_PTR param) {
    if (!IS_INTRESOURCE(name)) reinterpret_cast<std::vector<std::string>*>(param)->emplace_back(name);
    return TRUE;
}
}  // namespace
std::vector<std::string> EnumResourceNames() {
    std::vector<std::string> names;
    ::EnumResourceNamesA(nullptr, MAKEINTRESOURCEA(10), CollectName, reinterpret_cast<LONG_PTR>(&names));
    return names;
}
std::string LoadString(unsigned id) {
    char buf[256] = {};
    // Copies at most 255 characters plus a terminator. A missing ID gives 0, which yields an empty
    // string.
    int n = ::LoadStringA(::GetModuleHandleA(nullptr), id, buf, sizeof buf);
    return std::string(buf, n > 0 ? n : 0);
}

int MessageBox(const std::string& text, const std::string& caption, unsigned type) {
    // An installed answerer takes over, and no dialog is shown.
    if (const auto& answerer = GetMessageBoxAnswerer()) return answerer(text, caption, type);
    // An empty caption is passed as null, which makes the system use its default title.
    return ::MessageBoxA(nullptr, text.c_str(), caption.empty() ? nullptr : caption.c_str(), type);
}

bool PumpOneMessage() {
    MSG msg;
    // Removes at most one message of any kind from this thread's queue.
    bool took = ::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE) != FALSE;
    if (took) {
        ::TranslateMessage(&msg);
        ::DispatchMessageA(&msg);
    }
    // The idle hook runs on every call, whether or not a message was taken.
    impl::RunIdleHook();
    return took;
}
// Returns the cursor that was showing, so it can later be handed to RestoreCursor.
CursorHandle SetWaitCursor() { return ::SetCursor(::LoadCursorA(nullptr, IDC_WAIT)); }
void RestoreCursor(CursorHandle previous) { ::SetCursor(static_cast<HCURSOR>(previous)); }
// The high bit of GetAsyncKeyState is set while the key is held down.
bool IsKeyDown(int virtualKey) { return (::GetAsyncKeyState(virtualKey) & 0x8000) != 0; }

bool StartSockets() {
    WSADATA data;
    // Asks for Winsock 1.1 and requires exactly that version.
    if (::WSAStartup(MAKEWORD(1, 1), &data) != 0) return false;
    // If a different version was agreed, the successful start is balanced with WSACleanup before
    // reporting failure. Each true result needs a matching StopSockets.
    if (data.wVersion != MAKEWORD(1, 1)) {
        ::WSACleanup();
        return false;
    }
    return true;
}
void StopSockets() { ::WSACleanup(); }

bool GetVersionEx(OsVersion* version) {
    OSVERSIONINFOA info{};
    // The call requires the structure size to be set first.
    info.dwOSVersionInfoSize = sizeof info;
    if (!::GetVersionExA(&info)) return false;
    *version = {info.dwPlatformId, info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber};
    return true;
}

bool GetSystemPowerStatus(PowerStatus* status) {
    SYSTEM_POWER_STATUS s;
    if (!::GetSystemPowerStatus(&s)) return false;
    *status = {s.ACLineStatus, s.BatteryFlag, s.BatteryLifePercent};
    return true;
}

std::vector<std::string> GetCommandLineArgs() {
    std::vector<std::string> args;
    // Starts at 1 to skip the program name; __argv holds the arguments the C runtime has already
    // split.
    for (int i = 1; i < __argc; ++i) args.emplace_back(__argv[i]);
    return args;
}

std::string GetWindowsDirectory() {
    char buf[MAX_PATH + 1] = {};
    // Uses the same length convention as GetTempPath.
    UINT n = ::GetWindowsDirectoryA(buf, sizeof buf);
    return n && n < sizeof buf ? std::string(buf, n) : std::string();
}

bool IsWow64Process(bool* wow64) {
    // Older systems lack the function, so it is found by name rather than linked.
    using IsWow64ProcessFn = BOOL(WINAPI*)(HANDLE, PBOOL);
    static const IsWow64ProcessFn isWow64 = reinterpret_cast<IsWow64ProcessFn>(
        reinterpret_cast<void (*)()>(::GetProcAddress(::GetModuleHandleA("kernel32"), "IsWow64Process")));
    BOOL result = FALSE;
    // Returns false, leaving wow64 untouched, when the function is missing or the call fails.
    if (!isWow64 || !isWow64(::GetCurrentProcess(), &result)) return false;
    *wow64 = result != FALSE;
    return true;
}

void OutputDebugString(const std::string& text) { ::OutputDebugStringA(text.c_str()); }

bool RegOpenKeyEx(RegistryRoot root, const std::string& subKey, RegistryKey* key) {
    HKEY opened = nullptr;
    // Any root other than LocalMachine means the current user. The key opens read-only, and a
    // successful open must later go to RegCloseKey.
    HKEY base = root == RegistryRoot::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    if (::RegOpenKeyExA(base, subKey.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) return false;
    *key = reinterpret_cast<RegistryKey>(opened);
    return true;
}

// bufferBytes is the largest value accepted; a larger stored value fails the query and gives
// false. For example, "abc" stored with its terminator gives size 4, the terminator is found at 3,
// and the result is "abc".
bool RegQueryValueEx(RegistryKey key, const std::string& name, std::string* text, uint32_t bufferBytes) {
    std::string buffer(bufferBytes, '\0');
    DWORD type = 0, size = bufferBytes;
    if (::RegQueryValueExA(reinterpret_cast<HKEY>(key), name.c_str(), nullptr, &type,
                           reinterpret_cast<BYTE*>(buffer.data()), &size) != ERROR_SUCCESS)
        return false;
    // Only the two string types are accepted; numbers and binary data give false.
    if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
    // The stored text need not carry its terminator; it ends at the first one either way.
    buffer.resize(size < bufferBytes ? size : bufferBytes);
    size_t end = buffer.find('\0');
    *text = end == std::string::npos ? buffer : buffer.substr(0, end);
    return true;
}

void RegCloseKey(RegistryKey key) { ::RegCloseKey(reinterpret_cast<HKEY>(key)); }

// Returns null on failure. The same handle goes to GetProcAddress and FreeLibrary.
LibraryHandle LoadLibrary(const std::string& path) { return ::LoadLibraryA(path.c_str()); }
ProcAddress GetProcAddress(LibraryHandle library, const char* name) {
    // Casting through a generic function-pointer type converts FARPROC to ProcAddress. A missing
    // name gives null.
    return reinterpret_cast<ProcAddress>(
        reinterpret_cast<void (*)()>(::GetProcAddress(static_cast<HMODULE>(library), name)));
}
bool FreeLibrary(LibraryHandle library) { return ::FreeLibrary(static_cast<HMODULE>(library)) != FALSE; }

}  // namespace plat
