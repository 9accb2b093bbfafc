/*
 * Finds, starts and stops the daemon with its lock file as the link between the processes.
 * start_daemon and daemon_pid_on accept a lock only through daemon_client::verified_lock, while
 * stop_daemon reads just the pid and compares it with the running `tavik` processes. Programs are
 * run detached, so their effect is seen only by looking at the lock again, as start_daemon and
 * shutdown_daemon do in their polling loops. No state is kept between calls; what they need comes
 * in with DaemonLinkOptions.
 */
#include "tavik/desktop/daemon_link.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tavik/config/paths.hpp"
#include "tavik/daemon_client/identity.hpp"
#include "tavik/json/value.hpp"
#include "tavik/proc/process.hpp"

namespace tavik::desktop {
namespace fs = std::filesystem;
namespace {

fs::path lock_file_of(const DaemonLinkOptions& o) { return config::data_dir_in(o.home) / "daemon.lock"; }

// Whole-number JSON member ≥ 0, as nlohmann holds it (unsigned when not negative).
std::optional<std::uint64_t> unsigned_member(const json::Value& v, const char* key) {
    auto it = v.find(key);
    if (it == v.end()) return std::nullopt;
    // Unsigned values are taken first because is_number_integer is true for them as well, and one
    // above the int64 range would not survive the signed read below.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    // Strings, negative numbers and floating-point values end here, even a whole one such as
    // 3000.0.
    return std::nullopt;
}

bool connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
    // Non-blocking, so that connect returns at once and the poll below can limit the wait to
    // `timeout`.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (rc == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        // A result of 1 means only that the attempt is over. A refused connection also wakes the
        // poll, so SO_ERROR has to tell success from failure. On a time-out poll gives 0, and `ok`
        // stays false.
        if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
    }
    ::close(fd);
    return ok;
}

bool is_executable_file(const fs::path& p) {
    std::error_code ec;
    // The file type is checked as well because a folder also carries the execute bit, where it
    // means permission to search.
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

std::optional<fs::path> program_of(const DaemonLinkOptions& o) { return resolve_program(o.exe, o.path_list); }

}  // namespace

std::optional<std::uint32_t> read_lock_pid(const fs::path& lock_file) {
    std::ifstream in(lock_file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    auto value = json::parse_value(ss.str());
    if (!value || !value->is_object()) return std::nullopt;
    // The cast drops the upper bits: 4294967338 is 2^32 + 42 and reads as 42.
    if (auto pid = unsigned_member(*value, "pid")) return static_cast<std::uint32_t>(*pid);
    return std::nullopt;
}

fs::path daemon_exe_path() {
    auto self = proc::current_exe_path();
    if (self) {
        fs::path candidate = fs::path(*self).parent_path() / "bin" / "tavik";
        // symlink_status looks at the entry itself, so a link whose target is gone still counts as
        // something being there.
        std::error_code ec;
        if (fs::symlink_status(candidate, ec).type() != fs::file_type::not_found && !ec) return candidate;
    }
    return "tavik";
}

std::optional<fs::path> resolve_program(const fs::path& exe, std::string_view path_list) {
    // Returned without a look at the disk; a wrong path shows up only when the spawn fails.
    if (exe.string().find('/') != std::string::npos) return exe;
    while (true) {
        const auto colon = path_list.find(':');
        // Without a colon the position is npos, and substr then yields the whole rest, which is
        // the last entry.
        const std::string_view entry = path_list.substr(0, colon);
        // An empty entry in PATH conventionally stands for the working folder, just as "." does,
        // so both are passed over.
        if (!entry.empty() && entry.front() == '/') {
            fs::path candidate = fs::path(entry) / exe;
            if (is_executable_file(candidate)) return candidate;
        }
        // Tested after the entry was tried, so the last one gets its turn before the search gives
        // up.
        if (colon == std::string_view::npos) return std::nullopt;
        path_list.remove_prefix(colon + 1);
    }
}

std::optional<DaemonLinkOptions> default_daemon_link_options() {
    auto home = config::home_dir();
    if (!home) return std::nullopt;
    DaemonLinkOptions o;
    o.home = *home;
    o.exe = daemon_exe_path();
    const char* path = std::getenv("PATH");
    // getenv gives null when PATH is unset, which a std::string must not be built from. With the
    // empty list a bare name finds no program.
    o.path_list = path ? path : "";
    return o;
}

std::optional<std::uint16_t> start_daemon(const DaemonLinkOptions& o) {
    const fs::path lock = lock_file_of(o);
    // Only the lock's own daemon counts, and one that does not accept within the connect limit
    // counts as gone: whatever else holds the port gets no request from any page.
    const auto ours = [&]() -> std::optional<std::uint16_t> {
        auto daemon = daemon_client::verified_lock(lock);
        if (!daemon || !connect_loopback(daemon->port, o.connect_timeout)) return std::nullopt;
        return daemon->port;
    };
    if (auto port = ours()) return port;
    auto program = program_of(o);
    if (!program) return std::nullopt;
    // With port 0 the number is not known here; it is learnt from the lock that the new daemon
    // writes.
    if (!proc::spawn_detached(program->string(), {"start", "--port", "0"}, {{"TAVIK_CLIENT_TYPE", "DESKTOP"}}))
        return std::nullopt;
    // Until the new daemon rewrites it, the lock may still be the stale one.
    for (int i = 0; i < o.polls; ++i) {
        std::this_thread::sleep_for(o.poll_sleep);
        if (auto port = ours()) return port;
    }
    return std::nullopt;
}

// Makes no connection test of its own, unlike start_daemon, so a daemon that is slow to accept
// still counts.
std::optional<std::uint32_t> daemon_pid_on(const DaemonLinkOptions& o, std::uint16_t port) {
    auto daemon = daemon_client::verified_lock(lock_file_of(o));
    if (!daemon || daemon->port != port) return std::nullopt;
    return daemon->pid;
}

void stop_daemon(const DaemonLinkOptions& o) {
    const auto pid = read_lock_pid(lock_file_of(o));
    if (!pid || !proc::is_process_alive(*pid)) return;
    const auto own = static_cast<std::uint32_t>(::getpid());
    const auto ours = proc::list_pids_by_image("tavik");
    // Only a daemon that is our `tavik` of this user is stopped: the pid of a stale lock may have
    // been given to any other process since.
    if (std::ranges::find(ours, *pid) == ours.end()) return;
    for (std::uint32_t other : ours) {
        // The daemon itself and the calling process are no reason to keep the daemon running.
        if (other == *pid || other == own) continue;
        // The list is a snapshot, so an entry may have ended since; only one that is still alive
        // blocks the stop.
        if (proc::is_process_alive(other)) return;  // another `tavik` still needs the daemon
    }
    auto program = program_of(o);
    if (!program) return;
    (void)proc::spawn_detached(program->string(), {"stop", "-f"}, {});  // a stop that cannot start changes nothing
}

// stop_daemon does not tell whether it did anything, so when it declined to stop a live daemon
// this waits out the whole `timeout` and returns false.
bool shutdown_daemon(const DaemonLinkOptions& o, std::chrono::milliseconds timeout) {
    stop_daemon(o);
    const fs::path lock = lock_file_of(o);
    std::error_code ec;
    if (!fs::exists(lock, ec)) return true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!fs::exists(lock, ec)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Deleting the lock of a daemon that still runs would let the next start spawn a second one.
    const auto pid = read_lock_pid(lock);
    // The pid is read only now because the lock may have been rewritten during the wait. A lock
    // without a readable pid is removed too.
    if (!pid || !proc::is_process_alive(*pid)) fs::remove(lock, ec);
    // Looks at the disk again, so a removal that failed is reported as false.
    return !fs::exists(lock, ec);
}

}  // namespace tavik::desktop
