// Waits, polling every millisecond, until a program's output shows that it is ready; every wait
// has a limit. For the start-up benchmarks, where `grep` + `sleep` in a shell loop costs more than
// the interval it sleeps and a daemon that never gets ready used to hang the script.
//
//   ready_wait [--text TEXT] [--timeout-ms N] [--stop] --out FILE -- PROGRAM [ARGS...]
//       Starts PROGRAM with standard output and error to FILE (made afresh) and standard input
//       from /dev/null, with SIGINT and SIGTERM at their default (a background job of a shell
//       starts with SIGINT ignored). Prints "ready_us=N pid=P" once FILE holds TEXT.
//       --stop: then sends SIGTERM and waits for the exit; prints "stopped_us=N status=S".
//       Without --stop the program is left running (and re-parented when this one exits).
//   ready_wait [--text TEXT] [--timeout-ms N] --watch FILE [--pid P]
//       Polls a file that another process writes; fails early when process P has gone.
//   ready_wait --health PORT [--timeout-ms N] [--stop] --out FILE -- PROGRAM [ARGS...]
//       As the first form, but ready means an HTTP 200 to GET /health on 127.0.0.1:PORT, tried
//       every 100 us (a connection refused is tried again); prints "health_us=N pid=P". For a
//       start that takes about as long as the 1 ms poll of the first form.
//   ready_wait --exit [--timeout-ms N] --out FILE -- PROGRAM [ARGS...]
//       As the first form, but waits for PROGRAM to end (woken by its SIGCHLD, no poll); prints
//       "exit_us=N status=S". For the short commands that a start is weighed against: timed by
//       the same spawn on the same processors, in the same loop, they meet what the start meets.
//
// N counts microseconds from the spawn of PROGRAM (its output file is opened before). PROGRAM
// runs on every allowed processor but the first, which the poller keeps to itself.
//
// Exit status 0 when ready (and, with --stop, stopped with status 0; with --exit, ended with
// status 0); 1 on a time limit, a program that ended first or a failed stop; 2 on a usage error.
// TEXT defaults to the daemon's ready line.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

long long now_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

void sleep_1ms() {
    timespec ts{0, 1'000'000};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
}

// Reads what was appended to the file since the last call and looks for the text, also across
// the boundary of two reads.
class Watcher {
public:
    Watcher(std::string path, std::string text) : path_(std::move(path)), text_(std::move(text)) {}
    ~Watcher() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool found() {
        if (fd_ < 0 && (fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC)) < 0) return false;
        char buf[65536];
        while (true) {
            ssize_t n = ::pread(fd_, buf, sizeof buf, offset_);
            if (n <= 0) return false;
            offset_ += n;
            tail_.append(buf, static_cast<std::size_t>(n));
            if (tail_.find(text_) != std::string::npos) return true;
            if (tail_.size() > text_.size()) tail_.erase(0, tail_.size() - text_.size());
        }
    }

private:
    std::string path_, text_, tail_;
    int fd_ = -1;
    off_t offset_ = 0;
};

void sleep_us(long us) {
    timespec ts{0, us * 1000};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
}

// One GET /health on 127.0.0.1:port: true on a 200. A refused connection (nothing listens yet)
// is false; so is any other failure, which the next try repeats.
bool health_ok(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string_view request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        std::string reply;
        char buf[512];
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            ssize_t n;
            while (reply.size() < 12 && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, n);
        }
        ok = reply.starts_with("HTTP/1.1 200");
    }
    ::close(fd);
    return ok;
}

// Keeps the poller off the processors of the program it times: the program gets every allowed
// processor but the first, the poller that one. Sharing a processor, each wake-up of the poller (every
// 100 us for --health) preempts the starting program, which then took up to a quarter longer. With
// a single processor there is nothing to choose.
struct Apart {
    cpu_set_t program{}, poller{};
    bool possible = false;
    Apart() {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return;
        program = allowed;
        CPU_ZERO(&poller);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &allowed)) continue;
            CPU_CLR(cpu, &program);
            CPU_SET(cpu, &poller);
            break;
        }
        possible = true;
    }
    // Before the spawn: the child inherits the program's set.
    void before_spawn() const {
        if (possible) ::sched_setaffinity(0, sizeof program, &program);
    }
    void after_spawn() const {
        if (possible) ::sched_setaffinity(0, sizeof poller, &poller);
    }
};

// The end of a program started with SIGCHLD blocked here: each SIGCHLD wakes the wait, which
// has the limit that `t0` and `timeout_ms` give.
int wait_exit(pid_t pid, long long t0, long long timeout_ms) {
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    const long long limit = t0 + timeout_ms * 1000;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) != pid) {
        const long long left = limit - now_us();
        if (left <= 0) {
            std::fprintf(stderr, "ready_wait: still running after %lld ms; killed\n", timeout_ms);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return 1;
        }
        const timespec wait{static_cast<time_t>(left / 1'000'000), static_cast<long>(left % 1'000'000) * 1000};
        ::sigtimedwait(&chld, nullptr, &wait);
    }
    const long long ended = now_us();
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("exit_us=%lld status=%d\n", ended - t0, code);
    return code == 0 ? 0 : 1;
}

bool gone(pid_t pid, bool ours, int& status) {
    if (pid <= 0) return false;
    if (ours) return ::waitpid(pid, &status, WNOHANG) == pid;
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

int usage() {
    std::fprintf(stderr,
                 "usage: ready_wait [--text TEXT] [--timeout-ms N] [--stop] --out FILE -- PROGRAM [ARGS...]\n"
                 "       ready_wait [--text TEXT] [--timeout-ms N] --watch FILE [--pid P]\n"
                 "       ready_wait --health PORT [--timeout-ms N] [--stop] --out FILE -- PROGRAM [ARGS...]\n"
                 "       ready_wait --exit [--timeout-ms N] --out FILE -- PROGRAM [ARGS...]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string text = "TavikAI daemon ready", out, watch;
    long long timeout_ms = 30'000;
    bool stop = false;
    bool exit_mode = false;
    int health_port = 0;
    pid_t pid = 0;
    int i = 1;
    for (; i < argc; ++i) {
        std::string_view a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--") {
            ++i;
            break;
        } else if (a == "--exit") {
            exit_mode = true;
        } else if (a == "--stop") {
            stop = true;
        } else if (a == "--text" && (v = value())) {
            text = v;
        } else if (a == "--timeout-ms" && (v = value())) {
            timeout_ms = std::atoll(v);
        } else if (a == "--out" && (v = value())) {
            out = v;
        } else if (a == "--watch" && (v = value())) {
            watch = v;
        } else if (a == "--health" && (v = value())) {
            health_port = std::atoi(v);
        } else if (a == "--pid" && (v = value())) {
            pid = static_cast<pid_t>(std::atol(v));
        } else {
            return usage();
        }
    }
    const bool run = !out.empty();
    if (run == !watch.empty() || (run && i >= argc) || (!run && i < argc) || timeout_ms <= 0) return usage();
    if (health_port < 0 || health_port > 65535 || (health_port > 0 && !run)) return usage();
    if (exit_mode && (!run || stop || health_port > 0)) return usage();

    long long t0 = now_us();
    if (run) {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            std::perror(out.c_str());
            return 1;
        }
        // posix_spawn (a vfork, as hyperfine starts the programs it times): a fork would copy this
        // process's page tables first, and the start measured would include that copy.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fd, 1);
        posix_spawn_file_actions_adddup2(&actions, fd, 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t defaults, none;
        sigemptyset(&defaults);
        for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGQUIT}) sigaddset(&defaults, sig);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        if (exit_mode) {
            sigset_t chld;
            sigemptyset(&chld);
            sigaddset(&chld, SIGCHLD);
            ::sigprocmask(SIG_BLOCK, &chld, nullptr);
        }
        const Apart apart;
        apart.before_spawn();
        // The clock starts here: opening the output file afresh can take longer than a start (ext4
        // writes out the pending data of a file cut to nothing, the last run's output), and that
        // is not the program's.
        t0 = now_us();
        const int spawned = ::posix_spawnp(&pid, argv[i], &actions, &attr, argv + i, environ);
        apart.after_spawn();
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fd);
        if (spawned != 0) {
            std::fprintf(stderr, "%s: %s\n", argv[i], std::strerror(spawned));
            return 1;
        }
    }

    if (exit_mode) return wait_exit(pid, t0, timeout_ms);

    Watcher watcher(run ? out : watch, text);
    const long long limit = t0 + timeout_ms * 1000;
    int status = 0;
    const bool health = health_port > 0;
    while (health ? !health_ok(health_port) : !watcher.found()) {
        if (gone(pid, run, status)) {
            std::fprintf(stderr, "ready_wait: the program ended before it was ready\n");
            return 1;
        }
        if (now_us() > limit) {
            std::fprintf(stderr, "ready_wait: not ready after %lld ms\n", timeout_ms);
            if (run) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
            }
            return 1;
        }
        if (health)
            sleep_us(100);
        else
            sleep_1ms();
    }
    const long long ready = now_us();
    std::printf("%s=%lld pid=%d\n", health ? "health_us" : "ready_us", ready - t0, static_cast<int>(pid));
    if (!run || !stop) return 0;

    std::fflush(stdout);
    ::kill(pid, SIGTERM);
    const long long stop_limit = now_us() + timeout_ms * 1000;
    while (::waitpid(pid, &status, WNOHANG) != pid) {
        if (now_us() > stop_limit) {
            std::fprintf(stderr, "ready_wait: still running %lld ms after SIGTERM; killed\n", timeout_ms);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return 1;
        }
        sleep_1ms();
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("stopped_us=%lld status=%d\n", now_us() - ready, code);
    return code == 0 ? 0 : 1;
}
