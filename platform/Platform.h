#pragma once
// The one OS layer of both programs: one function per OS service they use,
// shaped like the Win32 call it stands for. platform/win32 implements it on
// Windows, platform/posix on Linux (with settable facts for tests).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace plat {

// ---- time ----------------------------------------------------------------
// Millisecond tick counter; compare readings with unsigned 32-bit differences.
uint32_t GetTickCount();
void Sleep(uint32_t ms);
// Gives the rest of this thread's turn to another that is ready to run, and
// comes back at once when none is: a busy wait stays a busy wait, but side by
// side with others it no longer holds the processor they need. Nothing under
// the virtual clock.
void SwitchToThread();

// Virtual clock for tests: Sleep advances it at once and every reading
// advances it by a small step so busy loops still end.
void UseVirtualClock(bool on);
bool IsVirtualClock();
void SetVirtualClockStep(uint32_t micros);   // default 10 us per reading
void AdvanceVirtualClock(uint64_t micros);
uint64_t ClockMicros();                      // virtual or real, microseconds

// Called after every Sleep and every PumpOneMessage: emulated hardware that
// has no thread of its own catches up with the clock here. `nextDue`, when
// given, tells when the hook next has something to do (ClockMicros time): the
// real-clock input wait then sleeps until then instead of running the hook
// every fraction of a millisecond. Setting a hook replaces both.
void SetIdleHook(std::function<void()> hook, std::function<uint64_t()> nextDue = {});

// Input for the program has arrived: a driver (or emulated hardware) that has
// handed over received bytes says so here, from any thread.
void SignalInput();
// Waits until input is signalled, a new window message arrives or ms have
// passed, whichever comes first; true when it did not wait the whole time.
// While it waits the idle hook runs every fraction of a millisecond (on the
// real clock: when the hook's nextDue says, where it has one), so that
// emulated hardware can answer during the wait.
bool WaitForInput(uint32_t ms);

// ---- events ------------------------------------------------------------------
// An event object as Win32 keeps one: set from any thread (a driver's own
// context names it when it opens a port with CALLBACK_EVENT), waited on by the
// program. An auto-reset event is taken by the wait that sees it set.
struct EventRecord;
using EventHandle = EventRecord*;  // on Windows, the system's event HANDLE itself
EventHandle CreateEvent(bool manualReset, bool initialState);  // null on failure
bool SetEvent(EventHandle event);
bool ResetEvent(EventHandle event);
// True when the event was set within ms (an auto-reset event is then taken),
// false when the time passed. On the real clock the wait blocks on the event
// alone and runs the idle hook once after it, as Sleep does; under the virtual
// clock it advances the clock in small slices with the idle hook run after
// each, so emulated hardware that sets the event from there wakes it at its time.
bool WaitForSingleObject(EventHandle event, uint32_t ms);
bool CloseHandle(EventHandle event);

// Asks the system for 1 ms timer ticks while the program runs (the default
// tick would stretch every short sleep); EndFineTimer hands them back.
void BeginFineTimer();
void EndFineTimer();

struct LocalTime {
    uint16_t year, month, day, hour, minute, second, milliseconds;
};
LocalTime GetLocalTime();
LocalTime GetSystemTime();  // the same in UTC

// ---- files ---------------------------------------------------------------
using FileHandle = intptr_t;
inline constexpr FileHandle kInvalidFile = -1;

enum FileAccess : uint32_t { kAccessRead = 1, kAccessWrite = 2 };
enum class FileShare { None, Read, ReadWrite };
enum class FileDisposition { CreateAlways, OpenExisting, OpenAlways };
enum FileAttribute : uint32_t {
    kAttrReadOnly = 0x1, kAttrHidden = 0x2, kAttrSystem = 0x4, kAttrDirectory = 0x10, kAttrNormal = 0x80, kAttrTemporary = 0x100,
};
inline constexpr uint32_t kInvalidAttributes = 0xFFFFFFFFu;

// Win32 error codes the programs show; posix errors are mapped onto them.
enum SystemError : uint32_t {
    kErrorSuccess = 0, kErrorFileNotFound = 2, kErrorPathNotFound = 3, kErrorAccessDenied = 5,
    kErrorInvalidHandle = 6, kErrorNotEnoughMemory = 8, kErrorWriteFault = 29, kErrorReadFault = 30,
    kErrorSharingViolation = 32, kErrorLockViolation = 33, kErrorFileExists = 80, kErrorInvalidParameter = 87, kErrorDiskFull = 112,
    kErrorModNotFound = 126, kErrorProcNotFound = 127, kErrorAlreadyExists = 183,
};

FileHandle CreateFile(const std::string& path, uint32_t access, FileShare share, FileDisposition disposition,
                      uint32_t attributes = kAttrNormal);
bool ReadFile(FileHandle file, void* buffer, uint32_t size, uint32_t* done);
bool WriteFile(FileHandle file, const void* buffer, uint32_t size, uint32_t* done);
bool GetFileSize(FileHandle file, uint64_t* size);
bool CloseHandle(FileHandle file);
bool DeleteFile(const std::string& path);
// True when the folder exists afterwards (made now or there before).
bool CreateDirectory(const std::string& path);
uint32_t GetFileAttributes(const std::string& path);
// Moves the read/write position; newPosition (may be null) takes where it ends up.
enum class FileMove { Begin, Current, End };
bool SetFilePointerEx(FileHandle file, int64_t distance, FileMove method, uint64_t* newPosition);
// Writes what the system still holds of the file to the disk.
bool FlushFileBuffers(FileHandle file);
// Renames a file; with kMovefileReplaceExisting an existing `to` is replaced
// in one step (readers see the old file or the new one, never neither).
inline constexpr uint32_t kMovefileReplaceExisting = 0x1;
bool MoveFileEx(const std::string& from, const std::string& to, uint32_t flags);
// A lock on bytes [offset, offset + bytes) of an open file, held by that
// handle: another handle - in this process or another - that asks for a
// conflicting lock waits (or fails with kErrorLockViolation when asked not to
// wait). Shared locks go together; an exclusive one stands alone. Closing the
// handle lets its locks go. The posix layer uses open-file-description locks,
// which behave the same way.
inline constexpr uint32_t kLockfileFailImmediately = 0x1, kLockfileExclusiveLock = 0x2;
bool LockFileEx(FileHandle file, uint32_t flags, uint64_t offset, uint64_t bytes);
bool UnlockFileEx(FileHandle file, uint64_t offset, uint64_t bytes);
bool SetFileAttributes(const std::string& path, uint32_t attributes);

// File times are 100 ns units since 1601-01-01 UTC, as Windows keeps them.
bool GetFileTime(FileHandle file, uint64_t* creation, uint64_t* access, uint64_t* write);
bool SetFileTime(FileHandle file, const uint64_t* creation, const uint64_t* access, const uint64_t* write);
bool LocalTimeToFileTime(const LocalTime& local, uint64_t* fileTime);
bool FileTimeToLocalTime(uint64_t fileTime, LocalTime* local);

uint32_t GetLastError();
void SetLastError(uint32_t error);
std::string FormatSystemMessage(uint32_t error);  // the system's text for an error code

std::string GetTempPath();          // ends with a path separator
// Where a program keeps its user's state: the user's local application data
// (CSIDL_LOCAL_APPDATA, "%LOCALAPPDATA%") on Windows; $XDG_STATE_HOME, else
// ~/.local/state, elsewhere. No separator at the end; empty when unknown.
std::string GetLocalAppDataPath();
std::string GetModuleFileName();    // full path of the running program
std::string GetCurrentDirectory();
char PathSeparator();

// ---- device requests -------------------------------------------------------
// A buffered control request to a device opened with CreateFile (existing
// device only). The posix layer has no such devices: it always fails.
bool DeviceIoControl(FileHandle device, uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                     uint32_t* returned);

// ---- LZ expansion (handles of the expansion library; negative = error) --
int LZOpenFile(const std::string& path, bool createForWrite);
long LZCopy(int source, int destination);
void LZClose(int handle);

// ---- raw-data resources of the program's own module --------------------
struct RawResource {
    const char* name;
    const unsigned char* data;
    unsigned size;
};
using ResourceHandle = const void*;
ResourceHandle FindResource(const std::string& name);      // raw data (type 10); null when absent
const void* LoadResource(ResourceHandle resource);          // null on failure
const void* LockResource(const void* loaded);               // the bytes; null on failure
uint32_t SizeofResource(ResourceHandle resource);
void FreeResource(const void* loaded);
std::vector<std::string> EnumResourceNames();               // raw-data names, in the system's order
std::string LoadString(unsigned id);                        // empty when absent

// ---- user interface services -------------------------------------------
namespace mb {
enum : unsigned {
    Ok = 0x0, OkCancel = 0x1, YesNoCancel = 0x3, YesNo = 0x4,
    IconError = 0x10, IconQuestion = 0x20, IconWarning = 0x30, IconInformation = 0x40,
    DefButton2 = 0x100,
};
}
namespace id {
enum : int { Ok = 1, Cancel = 2, Abort = 3, Retry = 4, Ignore = 5, Yes = 6, No = 7 };
}

// A message box with no owner window.
int MessageBox(const std::string& text, const std::string& caption, unsigned type);
// When set, every message box (owned or not) is answered by this instead of a person.
using MessageBoxAnswerer = std::function<int(const std::string& text, const std::string& caption, unsigned type)>;
void SetMessageBoxAnswerer(MessageBoxAnswerer answerer);
const MessageBoxAnswerer& GetMessageBoxAnswerer();
// The answer a box would get without a person: OK where offered, else the first button.
int DefaultAnswer(unsigned type);

// Takes at most one pending window message and dispatches it; false when none was waiting.
bool PumpOneMessage();
using CursorHandle = void*;
CursorHandle SetWaitCursor();              // returns the cursor shown before
void RestoreCursor(CursorHandle previous);
enum VirtualKey : int { kVkShift = 0x10, kVkControl = 0x11 };
bool IsKeyDown(int virtualKey);            // high bit of the asynchronous key state

// ---- system ----------------------------------------------------------------
// Asks for Winsock 1.1 and accepts exactly 1.1; anything else is shut down again.
bool StartSockets();
void StopSockets();

inline constexpr uint32_t kPlatformWin32s = 0, kPlatformWindows = 1, kPlatformNT = 2;
struct OsVersion {
    uint32_t platformId, major, minor, build;
};
bool GetVersionEx(OsVersion* version);

struct PowerStatus {
    uint8_t acLineStatus;  // 0 offline, 1 online, 255 unknown
    uint8_t batteryFlag;
    uint8_t batteryLifePercent;
};
bool GetSystemPowerStatus(PowerStatus* status);

std::vector<std::string> GetCommandLineArgs();  // without the program name

// Processor time this process has used so far, in 100 ns units as Windows
// counts it: in the system's code (kernel) and in its own (user).
bool GetProcessTimes(uint64_t* kernel, uint64_t* user);

std::string GetWindowsDirectory();  // e.g. "C:\\Windows"; empty on failure
// The system's IsWow64Process for this process, found by name in kernel32 once
// per run; false when the system has no such function or the call fails.
bool IsWow64Process(bool* wow64);
void OutputDebugString(const std::string& text);  // the debugger's output

// ---- console ----------------------------------------------------------------------
enum class StdHandle { Input, Output, Error };
FileHandle GetStdHandle(StdHandle which);
// False when the handle is no console (a file, a pipe, the null device).
// Ctrl-C, a closed terminal or console, a request to end (SIGINT, SIGHUP, SIGTERM;
// the console's control events on Windows): counted instead of ending the
// program, which looks at the count at its safe points. A closed pipe no
// longer ends it either (its writes fail instead).
void CatchInterrupts();
unsigned InterruptCount();
bool GetConsoleMode(FileHandle console, uint32_t* mode);
bool SetConsoleMode(FileHandle console, uint32_t mode);
inline constexpr uint32_t kEnableVirtualTerminalProcessing = 0x0004;  // output: escape sequences move the cursor

// ---- processes -----------------------------------------------------------------------
struct ProcessRecord;
using ProcessHandle = ProcessRecord*;
// Starts the program at `path` with `args`, each handed over as one argument.
// Its standard output goes into a pipe whose read end comes back in *output;
// its standard input reads nothing; its standard error is this process's.
bool CreateProcess(const std::string& path, const std::vector<std::string>& args, ProcessHandle* process,
                   FileHandle* output);
uint32_t GetProcessId(ProcessHandle process);
// The bytes a pipe holds now, without taking them; false once it is broken
// (its writer gone and nothing left in it).
bool PeekNamedPipe(FileHandle pipe, uint32_t* available);
// True when the process has ended, at once or within timeoutMs.
bool WaitForSingleObject(ProcessHandle process, uint32_t timeoutMs);
// kStillActive while it runs. Where a process can be ended by a signal, it
// reports 128 plus the signal's number, as shells do.
inline constexpr uint32_t kStillActive = 259;
bool GetExitCodeProcess(ProcessHandle process, uint32_t* code);
bool TerminateProcess(ProcessHandle process, uint32_t exitCode);
// Lets the record go; a process still running goes on by itself.
bool CloseHandle(ProcessHandle process);
// This process's environment, which the processes it starts inherit (and
// GetTempPath reads: TMP and TEMP on Windows, TMPDIR elsewhere).
bool SetEnvironmentVariable(const std::string& name, const std::string& value);
// False when the variable is not set.
bool GetEnvironmentVariable(const std::string& name, std::string* value);

// ---- registry (reads only) ---------------------------------------------------
using RegistryKey = intptr_t;
enum class RegistryRoot { LocalMachine, CurrentUser };
// Opens root\subKey for reading; false when it cannot be opened.
bool RegOpenKeyEx(RegistryRoot root, const std::string& subKey, RegistryKey* key);
// A text value read into a buffer of bufferBytes bytes (its terminator included);
// false when it is missing, not text, or does not fit.
bool RegQueryValueEx(RegistryKey key, const std::string& name, std::string* text, uint32_t bufferBytes);
void RegCloseKey(RegistryKey key);

// ---- libraries loaded at run time --------------------------------------------
using LibraryHandle = void*;
using ProcAddress = void (*)();
// A bare file name is looked for beside the program first, as Windows does;
// the posix layer then also takes "name.so" for a "name.dll".
LibraryHandle LoadLibrary(const std::string& path);  // null when it cannot be loaded
ProcAddress GetProcAddress(LibraryHandle library, const char* name);  // null when not exported
bool FreeLibrary(LibraryHandle library);

// ---- UDP sockets over IPv4 (Winsock's calls and semantics) ------------------
// The system's socket handle: SOCKET on Windows, a descriptor elsewhere. The
// DNS-SD client hands out the same type, so its table uses this one too.
#if defined(_WIN32)
using Socket = uintptr_t;
#else
using Socket = int;
#endif
inline constexpr Socket kInvalidSocket = static_cast<Socket>(~static_cast<Socket>(0));
inline constexpr int kSocketError = -1;
inline constexpr int kAfInet = 2, kSockDgram = 2, kIpprotoUdp = 17;
inline constexpr long kFionbio = static_cast<long>(0x8004667EUL);
inline constexpr uint32_t kInaddrAny = 0;
// Winsock error codes; posix errors are mapped onto them.
enum WsaError : int {
    kWsaEInterrupted = 10004, kWsaEBadF = 10009, kWsaEInval = 10022, kWsaEMFile = 10024,
    kWsaEWouldBlock = 10035, kWsaENotSock = 10038, kWsaEMsgSize = 10040, kWsaEAfNoSupport = 10047,
    kWsaEAddrInUse = 10048, kWsaEAddrNotAvail = 10049, kWsaENetUnreach = 10051, kWsaEConnReset = 10054,
    kWsaENoBufs = 10055, kWsaEHostUnreach = 10065, kWsaNotInitialised = 10093,
};

// Address and port in network byte order.
struct SockAddrIn {
    uint32_t address = 0;
    uint16_t port = 0;
};
// Winsock's fd_set layout with room for 1024 sockets.
inline constexpr uint32_t kFdSetSize = 1024;
struct FdSet {
    uint32_t fd_count = 0;
    Socket fd_array[kFdSetSize];
};
struct TimeVal {
    long tv_sec;
    long tv_usec;
};

// The socket layer counts its start-ups; version is MAKEWORD(major, minor).
int WSAStartup(uint16_t version, uint16_t* started);  // 0 or a WsaError
int WSACleanup();                                      // 0, or kSocketError (kWsaNotInitialised when not started)
int WSAGetLastError();
Socket socket(int af, int type, int protocol);
int ioctlsocket(Socket s, long command, uint32_t* argument);  // FIONBIO only
int bind(Socket s, const SockAddrIn& local);
int getsockname(Socket s, SockAddrIn* local);
int sendto(Socket s, const void* data, int length, int flags, const SockAddrIn& to);
// A datagram longer than the buffer fails with kWsaEMsgSize (its bytes are lost).
int recv(Socket s, void* buffer, int length, int flags);
int recvfrom(Socket s, void* buffer, int length, int flags, SockAddrIn* from);
// The address a datagram was sent to (IP_PKTINFO, read with WSARecvMsg): a
// system may bind a loopback address to the whole interface (Wine does), and
// one socket then takes datagrams for several addresses.
int EnablePacketInfo(Socket s);
int WSARecvMsg(Socket s, void* buffer, int length, SockAddrIn* from, uint32_t* destination);
// Leaves in each set the sockets that are ready; null timeout waits for ever.
// A wait runs the idle hook before and afterwards, as Sleep does, and when it
// found nothing looks once more at what the hook may have brought; under the
// virtual clock the wait advances the clock at once instead of passing.
int select(FdSet* readSet, FdSet* writeSet, const TimeVal* timeout);
// Datagrams sent by this process so far: emulated hardware in the process need
// not look at its sockets again while nothing has been sent.
uint64_t DatagramsSent();
bool WSAFDIsSet(Socket s, const FdSet* set);  // __WSAFDIsSet
int closesocket(Socket s);

// Byte order and dotted text, as Winsock's helpers.
inline uint16_t htons(uint16_t v) {
    const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    uint16_t r;
    __builtin_memcpy(&r, b, 2);
    return r;
}
inline uint16_t ntohs(uint16_t v) { return htons(v); }
inline uint32_t htonl(uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v)};
    uint32_t r;
    __builtin_memcpy(&r, b, 4);
    return r;
}
inline uint32_t ntohl(uint32_t v) { return htonl(v); }
const char* inet_ntoa(uint32_t address);   // a buffer of this thread's, until the next call
uint32_t inet_addr(const char* text);      // 0xFFFFFFFF (INADDR_NONE) for a malformed text

// One row of the IPv4 address table (GetIpAddrTable): interface index, address and mask in network order.
struct IpAddrRow {
    uint32_t index;
    uint32_t address;
    uint32_t mask;
};
bool GetIpAddrTable(std::vector<IpAddrRow>* rows);

}  // namespace plat
