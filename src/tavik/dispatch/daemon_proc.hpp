#pragma once
// Finding, probing, starting and signalling the local daemon process from the command line.
// Every client command calls `ensure_daemon` first to learn the daemon's port.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavik/daemon_client/identity.hpp"
#include "tavik/error.hpp"
#include "tavik/proc/process.hpp"
#include "tavik/proc/start_report.hpp"

namespace tavik::dispatch {

// The port of a live daemon: the one named in daemon.lock when its pid holds it and it answers,
// else a background daemon started on a free port and waited for up to 10 s. Writes its progress
// to standard error only when the start takes longer than 200 ms.
boost::asio::awaitable<Result<std::uint16_t>> ensure_daemon();

// The lock check the command line shares with the desktop shell, and the readers of the lock's
// two members (daemon_client/identity.hpp).
using daemon_client::lock_pid_from_text;
using daemon_client::lock_port_from_text;
using daemon_client::LockedDaemon;
using daemon_client::verified_lock;
// The port of the lock's daemon when the lock is verified and the port answers the probe.
boost::asio::awaitable<std::optional<std::uint16_t>> live_daemon_port(const std::filesystem::path& lock_path);

// True when a TCP connection to 127.0.0.1:<port> is made within 150 ms; nothing is sent.
boost::asio::awaitable<bool> probe_daemon_port(std::uint16_t port);

// The arguments of the background daemon: "start", "--host", host, "--port", port.
std::vector<std::string> background_daemon_args(const std::string& host, std::uint16_t port);
// Starts `tavik start --host <host> --port <port>` detached, with TAVIK_CLIENT_TYPE=CLI and
// standard streams on /dev/null; does not wait for it. With `report`, the daemon gets its end.
Result<void> spawn_background_daemon(const std::string& host, std::uint16_t port,
                                     const proc::StartReportPipe* report = nullptr);

// Asks the daemon's process tree to end in two steps. `terminate_pid` sends SIGTERM to the daemon
// alone, whose shutdown closes its app runs as a close request would (their input closed, their
// on_close run): a signal to the whole tree would end the apps before that. It returns the tree as
// it was, for `end_rest_of_tree` to send SIGTERM to whatever of it still runs once the daemon has
// exited or the wait for it ran out. "signal_terminate failed for PID <pid>" when the daemon could
// not be signalled.
Result<std::vector<proc::TreeMember>> terminate_pid(std::uint32_t pid);
void end_rest_of_tree(const std::vector<proc::TreeMember>& tree);
// SIGKILL to the process tree; "signal_force_kill failed for PID <pid>" when nothing could be
// signalled.
Result<void> force_kill_pid(std::uint32_t pid);
// "Failed to signal daemon: <message>" around a signalling failure.
std::optional<Error> format_signal_failed(std::optional<Error> error);

// Waits, in steps of `step`, until the lock file names a live daemon (live_daemon_port), for at
// most `limit` from now. Skips unreadable and stale lock files silently.
boost::asio::awaitable<std::optional<std::uint16_t>> wait_for_lock_port(const std::filesystem::path& lock_path,
                                                                        std::chrono::milliseconds step,
                                                                        std::chrono::milliseconds limit);

// A timer sleep on the current executor.
boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d);

}  // namespace tavik::dispatch
