#pragma once
// A JACK server of the test's own (the dummy driver, no real-time scheduling,
// a server name nobody else uses) and the programs a test starts beside it.
// Only a missing jackd makes a test skip; a server that does not come up fails it.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace jackrig {

inline constexpr const char* kJackd = "/usr/bin/jackd";

inline bool HaveJackd() { return access(kJackd, X_OK) == 0; }

inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// In a child: becomes the program, in `dir` when one is given.
[[noreturn]] inline void ExecIn(const std::string& dir, const std::vector<std::string>& argv) {
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

// Starts a program that runs until it is stopped (and goes with this process).
// Its standard input is a pipe when stdinFd is given (the write end lands there).
inline pid_t StartProgram(const std::vector<std::string>& argv, const std::string& out, const std::string& err,
                          const std::vector<std::pair<std::string, std::string>>& env = {}, int* stdinFd = nullptr) {
    int pipeFds[2] = {-1, -1};
    if (stdinFd && pipe(pipeFds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = err == out ? o : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o >= 0) dup2(o, 1);
        if (e >= 0) dup2(e, 2);
        if (stdinFd) {
            dup2(pipeFds[0], 0);
            close(pipeFds[1]);
        } else {
            int null = open("/dev/null", O_RDONLY);
            if (null >= 0) dup2(null, 0);
        }
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        ExecIn("", argv);
    }
    if (stdinFd) {
        close(pipeFds[0]);
        *stdinFd = pipeFds[1];
    }
    return pid;
}

struct Run {
    int code = -1;
    int signal = 0;  // the signal that ended it, if one did
    pid_t pid = -1;
    std::string out, err;
};

// A run's output for a failed check: what it printed, and the signal that
// ended it when one did (a crash prints nothing of its own).
inline std::ostream& operator<<(std::ostream& os, const Run& r) {
    os << r.out << r.err;
    if (r.signal) os << "[ended by signal " << r.signal << " (" << strsignal(r.signal) << ")]\n";
    return os;
}

// Runs a program to its end, its output and errors kept apart.
inline Run RunToEnd(const std::vector<std::string>& argv, const std::string& dir,
                    const std::vector<std::pair<std::string, std::string>>& env = {}) {
    static int n = 0;
    const std::string out = dir + "/run" + std::to_string(++n) + ".out", err = dir + "/run" + std::to_string(n) + ".err";
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null = open("/dev/null", O_RDONLY);
        dup2(o, 1);
        dup2(e, 2);
        dup2(null, 0);
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        ExecIn(dir, argv);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Run r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    r.pid = pid;
    r.out = ReadAll(out);
    r.err = ReadAll(err);
    return r;
}

// Runs a program on a terminal of its own (a pseudo-terminal), as a user at
// a console would: when `prompt` appears in what it writes, `act` runs and
// `answer` is typed. Its output and errors come back together, in `out`.
inline Run RunOnTerminal(const std::vector<std::string>& argv, const std::string& dir, const std::string& prompt,
                         const std::function<void()>& act, const std::string& answer, int seconds = 120) {
    Run r;
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return r;
    if (pid == 0) ExecIn(dir, argv);
    r.pid = pid;
    bool answered = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buffer[4096];
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n <= 0) break;  // the program ended: its terminal is gone
            r.out.append(buffer, size_t(n));
        }
        if (!answered && r.out.find(prompt) != std::string::npos) {
            answered = true;
            act();
            const std::string line = answer + "\n";
            if (write(master, line.data(), line.size()) != ssize_t(line.size())) break;
        }
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            break;
        }
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return r;
}

// The processes a process started that still run (Linux's children list).
inline std::vector<pid_t> ChildrenOf(pid_t pid) {
    std::vector<pid_t> children;
    std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t child = 0; list >> child;) children.push_back(child);
    return children;
}

inline std::string CommandLineOf(pid_t pid) {
    std::string text = ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

inline bool WaitFor(const std::string& path, const std::string& text, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
        if (ReadAll(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Ends a child and answers its exit code (-1 when a signal ended it).
inline int Stop(pid_t pid, int signal = SIGTERM) {
    if (pid <= 0) return -1;
    kill(pid, signal);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// True once the named server runs. Asked by JACK's own jack_wait, in a
// process of its own: libjack in this one stays with one server (the
// binding's), since it mishandles a second.
inline bool ServerAnswers(const std::string& name) {
    FILE* p = popen(("/usr/bin/jack_wait -c -s '" + name + "' 2>/dev/null").c_str(), "r");
    if (!p) return false;
    char line[64] = {};
    const bool got = std::fgets(line, sizeof line, p) != nullptr;
    pclose(p);
    return got && std::string(line).rfind("running", 0) == 0;
}

// jackd -r -S -n NAME -d dummy: a 128-frame period at 48 kHz (2.7 ms), short
// enough for a firmware update; synchronous (-S), so that a client that a
// loaded two-core machine schedules late delays the cycle instead of losing
// its MIDI. JACK keeps its servers in a machine-wide table of eight, and a
// server that did not end cleanly keeps its place there until one of the
// same name starts: so the names come from a small set ("orvex-test-0" to
// "-7"), the first not in use, and a server is always ended and waited for.
class Server {
public:
    explicit Server(const std::string& dir) {
        for (int k = 0; k < 8 && !up_; ++k) {
            const std::string name = "orvex-test-" + std::to_string(k);
            if (ServerAnswers(name)) continue;  // another test program's
            name_ = name;
            log_ = dir + "/jackd-" + name_ + ".log";
            pid_ = StartProgram({kJackd, "-r", "-S", "-n", name_, "-d", "dummy", "-r", "48000", "-p", "128"}, log_, log_);
            for (int i = 0; i < 200 && !up_; ++i) {
                int status = 0;
                if (waitpid(pid_, &status, WNOHANG) == pid_) {  // it gave up (the name was taken meanwhile)
                    pid_ = -1;
                    break;
                }
                up_ = ServerAnswers(name_);
                if (!up_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (!up_ && pid_ > 0) {
                Stop(pid_);
                pid_ = -1;
            }
        }
    }
    ~Server() { Stop(pid_); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    bool Up() const { return up_; }
    const std::string& Name() const { return name_; }
    std::string Log() const { return ReadAll(log_); }

private:
    std::string name_, log_;
    pid_t pid_ = -1;
    bool up_ = false;
};

// One server for the whole test program, for the tests that use the binding
// in this process: libjack keeps one server's state per process, and the
// binding's clients must not outlive their server.
// It is ended when the program's tests are over (EndSharedServer, from a
// global test environment), not left to die with the program.
inline Server*& SharedServerSlot() {
    static Server* server = nullptr;
    return server;
}
inline std::string& SharedServerDir() {
    static std::string dir;
    return dir;
}
inline Server& SharedServer() {
    Server*& server = SharedServerSlot();
    if (!server) {
        char tmpl[] = "/tmp/orvex-jack-XXXXXX";
        SharedServerDir() = mkdtemp(tmpl) ? tmpl : "";
        server = new Server(SharedServerDir().empty() ? "/tmp" : SharedServerDir());
    }
    return *server;
}
inline void EndSharedServer() {
    delete SharedServerSlot();
    SharedServerSlot() = nullptr;
    if (!SharedServerDir().empty()) std::filesystem::remove_all(SharedServerDir());
}

}  // namespace jackrig
