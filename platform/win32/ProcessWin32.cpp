// The console and child processes: each function is the Win32 call it is named after.
#include <windows.h>

#include <memory>

#include "platform/win32/Win32Names.h"

#include "platform/Platform.h"

namespace plat {

// Allocated by CreateProcess and handed out as the ProcessHandle. It owns the process handle until
// CloseHandle(ProcessHandle) closes it and deletes the record.
struct ProcessRecord {
    HANDLE process = nullptr;
    DWORD id = 0;
};

FileHandle GetStdHandle(StdHandle which) {
    const DWORD n = which == StdHandle::Input    ? STD_INPUT_HANDLE
                    : which == StdHandle::Output ? STD_OUTPUT_HANDLE
                                                 : STD_ERROR_HANDLE;
    HANDLE h = ::GetStdHandle(n);
    // Returns kInvalidFile both when there is no handle (null) and when the lookup fails.
    return h == INVALID_HANDLE_VALUE || h == nullptr ? kInvalidFile : reinterpret_cast<FileHandle>(h);
}

namespace {
// Incremented on the thread the system runs the handler on, and read by InterruptCount. The
// interlocked add keeps concurrent events from being lost.
volatile LONG g_interrupts = 0;
// The event type is ignored, so Ctrl+C, break, close and the others all count alike.
BOOL WINAPI OnConsoleControl(DWORD) {
    InterlockedIncrement(&g_interrupts);
    // Taken: the program ends its updates at their safe points. (A closed
    // console gives the program a few seconds at most, whatever it answers.)
    return TRUE;
}
}  // namespace

void CatchInterrupts() { ::SetConsoleCtrlHandler(OnConsoleControl, TRUE); }

// The value only grows, so a caller compares it with an earlier reading to spot new interrupts.
unsigned InterruptCount() { return static_cast<unsigned>(g_interrupts); }

bool GetConsoleMode(FileHandle console, uint32_t* mode) {
    DWORD m = 0;
    // An invalid handle returns false without a system call. A handle that is not a console also
    // fails here.
    if (console == kInvalidFile || !::GetConsoleMode(reinterpret_cast<HANDLE>(console), &m)) return false;
    if (mode) *mode = m;
    return true;
}

bool SetConsoleMode(FileHandle console, uint32_t mode) {
    return console != kInvalidFile && ::SetConsoleMode(reinterpret_cast<HANDLE>(console), mode) != FALSE;
}

namespace {
// One argument as the C runtime's command-line parser reads it back.
std::string Quote(const std::string& arg) {
    // An argument without whitespace or quotes is passed as it is. An empty argument is quoted so
    // it survives as "".
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
    std::string quoted = "\"";
    // This loop ends only through the break at the end of the string.
    for (size_t i = 0;; ++i) {
        size_t backslashes = 0;
        while (i < arg.size() && arg[i] == '\\') {
            ++i;
            ++backslashes;
        }
        if (i == arg.size()) {
            quoted.append(backslashes * 2, '\\');
            break;
        }
        if (arg[i] == '"') {
            // Backslashes before a quote are doubled, plus one to escape the quote itself. For
            // example, a\"b becomes "a\\\"b".
            quoted.append(backslashes * 2 + 1, '\\');
        } else {
            quoted.append(backslashes, '\\');
        }
        quoted += arg[i];
    }
    return quoted + "\"";
}
}  // namespace

// The child's standard output goes into a new pipe whose read end is returned, its input is NUL,
// and its standard error is the parent's own.
bool CreateProcess(const std::string& path, const std::vector<std::string>& args, ProcessHandle* process,
                   FileHandle* output) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return false;
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    HANDLE nothing = ::CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                   0, nullptr);
    // The first token is the quoted path. The path is also passed as the application name, so no
    // search is made.
    std::string commandLine = Quote(path);
    for (const std::string& a : args) commandLine.append(" ").append(Quote(a));
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nothing;
    startup.hStdOutput = writeEnd;
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    // TRUE lets the child inherit handles. commandLine.data() is writable, as CreateProcessA may
    // change that buffer.
    const BOOL started = ::CreateProcessA(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                          nullptr, &startup, &info);
    ::CloseHandle(writeEnd);
    // With the parent's copy of the write end closed, reading the pipe reaches its end once the
    // child's copies close. The parent needs no copy of NUL either.
    if (nothing != INVALID_HANDLE_VALUE) ::CloseHandle(nothing);
    if (!started) {
        ::CloseHandle(readEnd);
        return false;
    }
    ::CloseHandle(info.hThread);
    // The thread handle is closed because only the process is tracked. The caller must later pass
    // the record to CloseHandle(ProcessHandle).
    auto record = std::make_unique<ProcessRecord>();
    record->process = info.hProcess;
    record->id = info.dwProcessId;
    *process = record.release();
    *output = reinterpret_cast<FileHandle>(readEnd);
    return true;
}

// Returns 0 for a null handle.
uint32_t GetProcessId(ProcessHandle process) { return process ? process->id : 0; }

bool PeekNamedPipe(FileHandle pipe, uint32_t* available) {
    DWORD n = 0;
    // Reports how many bytes are waiting without removing them, so a caller can read without
    // blocking.
    if (!::PeekNamedPipe(reinterpret_cast<HANDLE>(pipe), nullptr, 0, nullptr, &n, nullptr)) return false;
    if (available) *available = n;
    return true;
}

// A timeout, a failure or a null handle all give false.
bool WaitForSingleObject(ProcessHandle process, uint32_t timeoutMs) {
    return process && ::WaitForSingleObject(process->process, timeoutMs) == WAIT_OBJECT_0;
}

// While the child is still running, the code reads STILL_ACTIVE (259).
bool GetExitCodeProcess(ProcessHandle process, uint32_t* code) {
    DWORD c = 0;
    if (!process || !::GetExitCodeProcess(process->process, &c)) return false;
    *code = c;
    return true;
}

bool TerminateProcess(ProcessHandle process, uint32_t exitCode) {
    return process && ::TerminateProcess(process->process, exitCode) != FALSE;
}

bool CloseHandle(ProcessHandle process) {
    if (!process) return false;
    ::CloseHandle(process->process);
    // The record is freed here, so the handle must not be used again.
    delete process;
    return true;
}

bool SetEnvironmentVariable(const std::string& name, const std::string& value) {
    return ::SetEnvironmentVariableA(name.c_str(), value.c_str()) != FALSE;
}

bool GetEnvironmentVariable(const std::string& name, std::string* value) {
    char small[256];
    // An empty value also answers 0; only the error code tells it from none.
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableA(name.c_str(), small, sizeof small);
    if (n == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
        if (value) value->clear();  // set, and empty
        return true;
    }
    // On success n is the length without the terminator; a value too long for the buffer gives the
    // needed size instead.
    if (n < sizeof small) {
        if (value) value->assign(small, n);
        return true;
    }
    // Too long for the first buffer: n is the size it needs, terminator included.
    std::string text(n, '\0');
    n = ::GetEnvironmentVariableA(name.c_str(), text.data(), static_cast<DWORD>(text.size()));
    // The second call can still fail if the variable changed in between. For example, a
    // 300-character value first reports 301, then fills 300, and the string is trimmed to 300.
    if (n == 0 || n >= text.size()) return false;
    text.resize(n);
    if (value) *value = text;
    return true;
}

}  // namespace plat
