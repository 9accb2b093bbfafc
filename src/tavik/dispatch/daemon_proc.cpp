/*
 * Finds a running daemon through its lock file, starts one in the background when none is live,
 * and sends the signals that stop one. A daemon counts as live only when its lock is verified and
 * its port answers, and both waiting loops poll that one check. The lock file is also how a
 * freshly started daemon tells its port, since the child is detached and not waited for. Stopping
 * takes two calls in order: terminate_pid returns the rest of the process tree, which the caller
 * keeps for end_rest_of_tree.
 */
#include "tavik/dispatch/daemon_proc.hpp"

#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tavik/config/paths.hpp"
#include "tavik/daemon_client/identity.hpp"
#include "tavik/dispatch/output.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/log/log.hpp"
#include "tavik/net/port_probe.hpp"
#include "tavik/proc/process.hpp"

namespace tavik::dispatch {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
// Makes an asio operation hand back its error code as part of a tuple instead of throwing it.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "tavik::cli::daemon_proc";

// Both checks are needed: a verified lock may belong to a daemon that is not listening yet, and an
// answering port alone says nothing about who listens. The file is checked first, so no connection
// is tried for a stale lock.
asio::awaitable<std::optional<std::uint16_t>> live_daemon_port(const fs::path& lock_path) {
    auto daemon = verified_lock(lock_path);
    if (!daemon) co_return std::nullopt;
    if (!co_await probe_daemon_port(daemon->port)) co_return std::nullopt;
    co_return daemon->port;
}

asio::awaitable<void> sleep_for(milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    // The result is dropped: an aborted wait ends the sleep early rather than throwing.
    co_await timer.async_wait(use_tuple);
}

asio::awaitable<bool> probe_daemon_port(std::uint16_t port) {
    co_return co_await net::loopback_port_answers(port, milliseconds(150));
}

std::vector<std::string> background_daemon_args(const std::string& host, std::uint16_t port) {
    return {"start", "--host", host, "--port", std::to_string(port)};
}

Result<void> spawn_background_daemon(const std::string& host, std::uint16_t port, const proc::StartReportPipe* report) {
    auto exe = TRY(proc::current_exe_path());
    std::vector<std::pair<std::string, std::string>> env{{"TAVIK_CLIENT_TYPE", "CLI"}};
    // The variable and the descriptor go together: with a report the child gets both, without one
    // it gets neither and -1 is passed.
    if (report) env.push_back(report->variable());
    auto pid = proc::spawn_detached(exe, background_daemon_args(host, port), env, report ? report->daemon_end() : -1);
    if (!pid) return failf("failed to spawn '{}': {}", exe, pid.error().message());
    TLOG_DEBUG(kTarget, "Spawned background daemon", {"pid", *pid}, {"exe", exe});
    return {};
}

Result<std::vector<proc::TreeMember>> terminate_pid(std::uint32_t pid) {
    // Taken first: once the daemon has exited, what it left running is no longer found under it.
    std::vector<proc::TreeMember> tree = proc::process_tree_members(pid);
    // The first member is the daemon itself. An empty tree means there is nothing to signal, and
    // the test for it must come first, as front() on an empty vector is undefined.
    if (tree.empty() || proc::signal_tree_members({tree.front()}, SIGTERM) == 0)
        return failf("signal_terminate failed for PID {}", pid);
    // The daemon has its signal already, so the caller gets just its descendants, possibly an
    // empty list, which is still a success.
    tree.erase(tree.begin());
    return tree;
}

void end_rest_of_tree(const std::vector<proc::TreeMember>& tree) {
    const std::size_t signalled = proc::signal_tree_members(tree, SIGTERM);
    if (signalled > 0) TLOG_DEBUG(kTarget, "Signalled what the daemon left running", {"count", signalled});
}

Result<void> force_kill_pid(std::uint32_t pid) {
    if (proc::kill_process_tree(pid)) return {};
    return failf("signal_force_kill failed for PID {}", pid);
}

std::optional<Error> format_signal_failed(std::optional<Error> error) {
    if (!error) return std::nullopt;
    return Error(i18n::localize("cli.stop.signal_failed", {{"error", error->message()}}));
}

// The limit is tested before a sleep, not after it, so the last look can come late: with a step of
// 50 ms and a limit of 120 ms the looks fall at about 50, 100 and 150 ms. A limit of zero returns
// nothing without looking at the file.
asio::awaitable<std::optional<std::uint16_t>> wait_for_lock_port(const fs::path& lock_path, milliseconds step,
                                                                 milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (true) {
        if (Clock::now() >= deadline) co_return std::nullopt;
        co_await sleep_for(step);
        if (auto port = co_await live_daemon_port(lock_path)) co_return port;
    }
}

asio::awaitable<Result<std::uint16_t>> ensure_daemon() {
    CO_TRY_LET(const fs::path lock_path, config::daemon_lock_path());
    if (auto port = co_await live_daemon_port(lock_path)) co_return *port;

    // Port 0 leaves the choice to the system, so the real port is known only once the lock file
    // names it.
    CO_TRY_VOID(spawn_background_daemon("127.0.0.1", 0));
    const auto started = Clock::now();
    const auto deadline = started + std::chrono::seconds(10);
    bool noticed = false;
    while (true) {
        const auto now = Clock::now();
        if (now >= deadline) co_return fail(i18n::localize("cli.daemon.start_failed"));
        // The notice is printed once, and the ready line below only after it, so a quick start
        // stays silent. With passes about 50 ms apart it appears on the fifth pass at the
        // earliest.
        if (!noticed && now - started >= milliseconds(200)) {
            print_error_line(i18n::localize("cli.daemon.starting"));
            noticed = true;
        }
        if (auto port = co_await live_daemon_port(lock_path)) {
            if (noticed) print_error_line(i18n::localize("cli.daemon.ready", {{"port", std::to_string(*port)}}));
            co_return *port;
        }
        co_await sleep_for(milliseconds(50));
    }
}

}  // namespace tavik::dispatch
