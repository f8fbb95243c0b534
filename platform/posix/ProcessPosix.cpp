// The console and child processes on posix systems, shaped like the Win32
// calls the OS layer names them after.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/Platform.h"
#include "platform/PlatformImpl.h"

namespace plat {

struct ProcessRecord {
    pid_t pid = -1;
    bool ended = false;
    int status = 0;
};

FileHandle GetStdHandle(StdHandle which) {
    switch (which) {
        case StdHandle::Input: return STDIN_FILENO;
        case StdHandle::Output: return STDOUT_FILENO;
        case StdHandle::Error: return STDERR_FILENO;
    }
    return kInvalidFile;
}

namespace {
volatile sig_atomic_t g_interrupts = 0;
void OnInterrupt(int) { g_interrupts = g_interrupts + 1; }
}  // namespace

void CatchInterrupts() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGHUP, SIGTERM}) sigaction(signal, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

unsigned InterruptCount() { return static_cast<unsigned>(g_interrupts); }

bool GetConsoleMode(FileHandle console, uint32_t* mode) {
    if (console == kInvalidFile || !isatty(static_cast<int>(console))) return false;
    if (mode) *mode = 0;
    return true;
}

// A terminal here takes escape sequences as it is.
bool SetConsoleMode(FileHandle console, uint32_t) { return GetConsoleMode(console, nullptr); }

bool CreateProcess(const std::string& path, const std::vector<std::string>& args, ProcessHandle* process,
                   FileHandle* output) {
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) return false;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        return false;
    }
    if (pid == 0) {
        const int nothing = open("/dev/null", O_RDONLY);
        if (nothing >= 0) dup2(nothing, STDIN_FILENO);
        dup2(pipeEnds[1], STDOUT_FILENO);
        // A child whose reader has gone gets write errors, as on Windows, not a signal that ends it.
        signal(SIGPIPE, SIG_IGN);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    close(pipeEnds[1]);
    auto record = std::make_unique<ProcessRecord>();
    record->pid = pid;
    *process = record.release();
    *output = pipeEnds[0];
    return true;
}

uint32_t GetProcessId(ProcessHandle process) { return process ? static_cast<uint32_t>(process->pid) : 0; }

bool PeekNamedPipe(FileHandle pipe, uint32_t* available) {
    // Whether the writer has gone is asked first: bytes may arrive between the
    // two questions, but none can after a hang-up, so a pipe that was hung up
    // and then holds nothing is broken, and one that holds bytes is not yet.
    pollfd p{static_cast<int>(pipe), POLLIN, 0};
    const bool hungUp = poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    int n = 0;
    if (ioctl(static_cast<int>(pipe), FIONREAD, &n) != 0) return false;
    if (available) *available = static_cast<uint32_t>(n);
    return n > 0 || !hungUp;
}

namespace {
bool Reap(ProcessHandle process, bool block) {
    if (process->ended) return true;
    int status = 0;
    pid_t r;
    do r = waitpid(process->pid, &status, block ? 0 : WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r != process->pid) return false;
    process->ended = true;
    process->status = status;
    return true;
}
}  // namespace

bool WaitForSingleObject(ProcessHandle process, uint32_t timeoutMs) {
    if (!process) return false;
    const uint64_t end = impl::RealMicros() + uint64_t{timeoutMs} * 1000;
    for (;;) {
        if (Reap(process, false)) return true;
        if (impl::RealMicros() >= end) return false;
        impl::RealSleep(1);
    }
}

bool GetExitCodeProcess(ProcessHandle process, uint32_t* code) {
    if (!process) return false;
    if (!Reap(process, false)) {
        *code = kStillActive;
        return true;
    }
    if (WIFEXITED(process->status)) *code = static_cast<uint32_t>(WEXITSTATUS(process->status));
    else if (WIFSIGNALED(process->status)) *code = 128u + static_cast<uint32_t>(WTERMSIG(process->status));
    else *code = 1;
    return true;
}

bool TerminateProcess(ProcessHandle process, uint32_t) {
    if (!process || process->ended) return false;
    return kill(process->pid, SIGKILL) == 0;
}

bool CloseHandle(ProcessHandle process) {
    if (!process) return false;
    // A child that has ended is collected now; one still running is left to itself.
    Reap(process, false);
    delete process;
    return true;
}

bool SetEnvironmentVariable(const std::string& name, const std::string& value) {
    return setenv(name.c_str(), value.c_str(), 1) == 0;
}

bool GetEnvironmentVariable(const std::string& name, std::string* value) {
    const char* text = std::getenv(name.c_str());
    if (!text) return false;
    if (value) *value = text;
    return true;
}

}  // namespace plat
