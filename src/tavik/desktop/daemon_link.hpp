#pragma once
// Finding, starting and stopping the daemon of the `tavik` program. The shell keeps no handle of
// the daemon: its lock file, the command line's check that the lock's pid holds the lock's port,
// and a TCP connect to 127.0.0.1 are the only contact. Every operation blocks its caller and
// reports nothing.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavik::desktop {

// `pid` of daemon.lock when it is a JSON integer ≥ 0, its low 32 bits.
std::optional<std::uint32_t> read_lock_pid(const std::filesystem::path& lock_file);

// `<folder of this executable>/bin/tavik` when something is there, else the bare name "tavik".
std::filesystem::path daemon_exe_path();
// The program to run for `exe`: a path with a "/" as it is; a bare name looked up in `path_list`
// (colon-separated), skipping empty and relative entries, so the working folder never counts.
std::optional<std::filesystem::path> resolve_program(const std::filesystem::path& exe, std::string_view path_list);

struct DaemonLinkOptions {
    std::filesystem::path home;  // the profile folder; daemon.lock is home/.tavik/daemon.lock
    std::filesystem::path exe;   // daemon_exe_path()
    std::string path_list;       // $PATH
    int polls = 50;
    std::chrono::milliseconds poll_sleep{100};
    std::chrono::milliseconds connect_timeout{100};
};
// Options from the environment: config::home_dir(), daemon_exe_path(), $PATH. Nothing without a
// profile folder.
std::optional<DaemonLinkOptions> default_daemon_link_options();

// Reuses the daemon of a lock whose pid holds its port (daemon_client::verified_lock) when the
// port accepts a connection, else runs `tavik start --port 0` with TAVIK_CLIENT_TYPE=DESKTOP
// (detached) and polls the lock file under the same check. The port of the daemon found. A stale
// lock, whose port another program may hold by now, is never taken for our daemon.
std::optional<std::uint16_t> start_daemon(const DaemonLinkOptions& options);

// The pid of the lock's daemon while it holds `port` (daemon_client::verified_lock), else nothing.
std::optional<std::uint32_t> daemon_pid_on(const DaemonLinkOptions& options, std::uint16_t port);

// Runs `tavik stop -f` (not awaited) when the lock's pid is a running `tavik` of this user and no
// other `tavik` of this user runs.
void stop_daemon(const DaemonLinkOptions& options);

// stop_daemon, then waits up to `timeout` for daemon.lock to go. At the deadline a lock whose pid
// no longer runs is deleted; a live daemon's lock stays. True when the lock is gone.
bool shutdown_daemon(const DaemonLinkOptions& options, std::chrono::milliseconds timeout);

}  // namespace tavik::desktop
