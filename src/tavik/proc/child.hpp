#pragma once
// Child processes whose output the daemon reads: posix_spawn with the standard streams on pipes
// (or /dev/null), read on the event loop, and the exit awaited there too.
//
//     auto out = co_await proc::run_captured({.exe = python, .args = {"-m", "py_compile", path}});
//     if (out && out->status == 0) ...
//
// - Every descriptor but 0, 1 and 2 is closed in the child, so a long-running app can never hold
//   the daemon's listening socket or another open file of it.
// - The child starts with SIGPIPE back at its default and an empty signal mask: the daemon ignores
//   SIGPIPE, and an ignored signal would otherwise pass through exec.
// - The status is the exit code, or 128+N when signal N ended the child.
// - A handle dropped before its child was waited for kills the child (its whole group when it has
//   one of its own) and leaves the reaping to a background thread: the caller never waits for a
//   child that is slow to die, and no zombie stays behind.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "tavik/error.hpp"

namespace tavik::proc {

struct ChildSpec {
    std::string exe;                     // a path; a bare name only with `search_path`
    std::vector<std::string> args = {};  // not counting argv[0], which is `exe`
    // The whole environment of the child, "NAME=value" each; nullopt: the daemon's own.
    std::optional<std::vector<std::string>> env = {};
    std::optional<std::filesystem::path> cwd = {};
    bool stdin_pipe = false;         // false: /dev/null
    bool own_process_group = false;  // a group of its own, so that a group kill reaches its children
    bool stdout_pipe = true;         // false: /dev/null
    bool stderr_pipe = true;         // false: /dev/null
    // A session of its own (setsid): its own process group too, and no controlling terminal, so
    // nothing it does can reach the daemon's terminal and a group kill reaches what it started.
    bool new_session = false;
    // A bare name (no "/") is looked up in the daemon's PATH, the way a shell does.
    bool search_path = false;
};

// The file a bare program name runs: the first executable regular file named so in a directory of
// `path_var` (a colon list; an empty entry is the current directory), made absolute so that the
// child's working directory does not change its meaning. Names holding "/" are returned as they
// are. ENOENT when none is found, EACCES when only unexecutable ones are.
Result<std::string> find_program(const std::string& name, std::string_view path_var);

// The daemon's own environment without the named variables (secrets a child must not see).
std::vector<std::string> environment_without(std::initializer_list<std::string_view> names);

// The environment of every Python child: the daemon's own without SEED_TOKEN (no child needs
// the cloud credential), with `extra` laid over it.
std::vector<std::string> python_child_env(const std::vector<std::pair<std::string, std::string>>& extra = {});

// The arguments of every Python child after the interpreter flags it always gets: -P keeps the
// script's folder and the working directory off sys.path, so that no module planted there (a
// `json.py` in $TMPDIR) is imported, and -B writes no bytecode of what it imports.
std::vector<std::string> python_args(std::vector<std::string> args);

// A started child. Destroying one that has not been waited for kills it and reaps it.
class Child {
public:
    static Result<Child> spawn(const boost::asio::any_io_executor& ex, const ChildSpec& spec);

    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    ~Child();

    pid_t pid() const { return pid_; }
    // The pipes; closed (not open) when the caller took them or asked for none.
    boost::asio::posix::stream_descriptor& stdin_pipe() { return *in_; }
    boost::asio::posix::stream_descriptor& stdout_pipe() { return *out_; }
    boost::asio::posix::stream_descriptor& stderr_pipe() { return *err_; }

    // Waits for the exit on the loop and reaps the child: the status as described above.
    boost::asio::awaitable<Result<int>> wait();
    // Signals the child, or its whole group when it has one of its own; false once reaped.
    bool kill(int sig);
    bool kill_group(int sig);

private:
    Child() = default;
    void reap_now();

    pid_t pid_ = -1;
    bool own_group_ = false;  // its own process group (or session): kills reach the whole group
    bool reaped_ = false;
    int pidfd_ = -1;
    std::unique_ptr<boost::asio::posix::stream_descriptor> in_, out_, err_;
};

// Tells when a child has exited without reaping it, so that one task can watch for the end of a
// child that another holds (and may still signal: an unreaped child keeps its pid). Opened on a
// child that has not been waited for yet; a pidfd of its own where the kernel has them, else a
// look every 50 ms.
class ExitWatch {
public:
    static Result<ExitWatch> open(const boost::asio::any_io_executor& ex, const Child& child);
    ExitWatch(ExitWatch&&) noexcept;
    ExitWatch& operator=(ExitWatch&&) noexcept;
    ~ExitWatch();
    // Until the child has exited (or has been reaped meanwhile); cancellable.
    boost::asio::awaitable<Result<void>> exited();

private:
    ExitWatch(boost::asio::any_io_executor ex, pid_t pid, int pidfd);
    boost::asio::any_io_executor ex_;
    pid_t pid_ = -1;
    std::unique_ptr<boost::asio::posix::stream_descriptor> pidfd_;  // none: polled
};

struct ChildOutput {
    int status = 0;
    std::string out;  // raw bytes
    std::string err;
};

// Starts the child, reads both of its output streams to their end at the same time, then waits
// for its exit. No time limit.
boost::asio::awaitable<Result<ChildOutput>> run_captured(ChildSpec spec);

// As run_captured, but gives up at `deadline` (none: no limit) and then yields nullopt: the child,
// and with it its whole group when it has one of its own, gets SIGKILL and is reaped in the
// background, so nothing it started runs on and no zombie stays. What it wrote until then is
// dropped.
//
//     auto out = co_await proc::run_captured_until(spec, std::chrono::steady_clock::now() + 30s);
//     if (out && !*out) ...  // timed out: the child's group is gone, nothing of it remains
boost::asio::awaitable<Result<std::optional<ChildOutput>>> run_captured_until(
    ChildSpec spec, std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace tavik::proc
