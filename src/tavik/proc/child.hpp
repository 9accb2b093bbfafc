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

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "tavik/error.hpp"

namespace tavik::proc {

struct ChildSpec {
    std::string exe;                // a path; no search of PATH
    std::vector<std::string> args;  // not counting argv[0], which is `exe`
    // The whole environment of the child, "NAME=value" each; nullopt: the daemon's own.
    std::optional<std::vector<std::string>> env;
    std::optional<std::filesystem::path> cwd;
    bool stdin_pipe = false;         // false: /dev/null
    bool own_process_group = false;  // a group of its own, so that a group kill reaches its children
};

// The environment of every Python child: the daemon's own without SEED_TOKEN (no child needs
// the cloud credential), with `extra` laid over it.
std::vector<std::string> python_child_env(const std::vector<std::pair<std::string, std::string>>& extra = {});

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
    bool own_group_ = false;
    bool reaped_ = false;
    int pidfd_ = -1;
    std::unique_ptr<boost::asio::posix::stream_descriptor> in_, out_, err_;
};

struct ChildOutput {
    int status = 0;
    std::string out;  // raw bytes
    std::string err;
};

// Starts the child, reads both of its output streams to their end at the same time, then waits
// for its exit. No time limit.
boost::asio::awaitable<Result<ChildOutput>> run_captured(ChildSpec spec);

}  // namespace tavik::proc
