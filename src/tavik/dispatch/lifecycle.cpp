#include "tavik/dispatch/lifecycle.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tavik/config/paths.hpp"
#include "tavik/daemon_client/client.hpp"
#include "tavik/daemon_client/identity.hpp"
#include "tavik/dispatch/daemon_proc.hpp"
#include "tavik/dispatch/output.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/io/file.hpp"
#include "tavik/proc/process.hpp"
#include "tavik/proc/start_report.hpp"

namespace tavik::dispatch {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

bool file_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

std::string num(std::uint64_t n) { return std::to_string(n); }

// Waits until the process is gone, checking every 150 ms for at most `limit`.
asio::awaitable<bool> wait_gone(std::uint32_t pid, milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (true) {
        if (Clock::now() >= deadline) co_return false;
        co_await sleep_for(milliseconds(150));
        if (!proc::is_process_alive(pid)) co_return true;
    }
}

// Waits as wait_for_lock_port does, for a daemon started with `report`; a daemon that gives up
// ends the wait at once, with its own report when it sent one.
asio::awaitable<Result<std::uint16_t>> wait_for_started_daemon(const fs::path& lock_path,
                                                               proc::StartReportPipe& report) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        co_await sleep_for(milliseconds(200));
        if (auto port = co_await live_daemon_port(lock_path)) co_return *port;
        // Closed: the daemon serves (then its lock answered above, or does now) or has ended.
        if (auto said = report.poll()) {
            if (auto port = co_await live_daemon_port(lock_path)) co_return *port;
            while (said->ends_with('\n')) said->pop_back();
            if (!said->empty()) co_return fail(std::move(*said));
            break;
        }
    }
    co_return fail(i18n::localize("cli.daemon.start_failed"));
}

asio::awaitable<Result<void>> stop_all() {
    const auto self = static_cast<std::uint32_t>(getpid());
    std::vector<std::uint32_t> pids;
    for (std::uint32_t pid : proc::list_pids_by_image(proc::current_exe_name()))
        if (pid != self && proc::is_process_alive(pid)) pids.push_back(pid);
    std::ranges::sort(pids);
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());

    auto remove_lock = [] {
        if (auto lock = config::daemon_lock_path(); lock && file_exists(*lock)) remove_quietly(*lock);
    };
    if (pids.empty()) {
        print_line(i18n::localize("cli.stop.all_no_match"));
        remove_lock();
        co_return Result<void>{};
    }
    print_line(i18n::localize("cli.stop.all_killing",
                              {{"count", num(pids.size())}, {"pids", fmt::format("{}", fmt::join(pids, ", "))}}));
    std::size_t killed = 0;
    for (std::uint32_t pid : pids) {
        if (auto r = force_kill_pid(pid)) {
            ++killed;
        } else {
            print_error_line(
                i18n::localize("cli.stop.all_failed_one", {{"pid", num(pid)}, {"error", r.error().message()}}));
        }
    }
    remove_lock();
    const std::string k = num(killed), total = num(pids.size());
    print_line(i18n::localize("cli.stop.all_killed", {{"killed", k}, {"total", total}}));
    if (killed < pids.size()) co_return fail(i18n::localize("cli.stop.all_partial", {{"killed", k}, {"total", total}}));
    co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> run_start_detached(std::string host, std::uint16_t port) {
    CO_TRY_LET(fs::path lock_path, config::daemon_lock_path());
    if (auto running = co_await live_daemon_port(lock_path)) {
        print_line(i18n::localize("cli.daemon.detached_already", {{"port", num(*running)}}));
        co_return Result<void>{};
    }
    print_error_line(i18n::localize("cli.daemon.detached_starting", {{"host", host}, {"port", num(port)}}));
    CO_TRY_LET(proc::StartReportPipe report, proc::StartReportPipe::create());
    CO_TRY_VOID(spawn_background_daemon(host, port, &report));
    report.close_daemon_end();
    CO_TRY_LET(const std::uint16_t ready, co_await wait_for_started_daemon(lock_path, report));
    print_line(i18n::localize("cli.daemon.detached_ready", {{"port", num(ready)}}));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> run_stop_command(bool force, bool all) {
    if (all) co_return co_await stop_all();

    CO_TRY_LET(const fs::path lock_path, config::daemon_lock_path());
    if (!file_exists(lock_path)) {
        print_line(i18n::localize("cli.stop.not_running"));
        co_return Result<void>{};
    }
    // A pid read from the file is signalled only while it holds the lock's port: the daemon may be
    // long gone and its pid reused by anything at all.
    auto daemon = verified_lock(lock_path);
    if (!daemon || daemon->pid == static_cast<std::uint32_t>(getpid())) {
        remove_quietly(lock_path);
        print_line(i18n::localize("cli.stop.not_running"));
        co_return Result<void>{};
    }
    const std::uint32_t pid = daemon->pid;
    const std::string pid_text = num(pid);
    if (force) {
        if (auto r = force_kill_pid(pid); !r) co_return std::unexpected(*format_signal_failed(r.error()));
        remove_quietly(lock_path);
        print_line(i18n::localize("cli.stop.force_killed", {{"pid", pid_text}}));
        co_return Result<void>{};
    }
    auto signalled = terminate_pid(pid);
    if (!signalled) co_return std::unexpected(*format_signal_failed(signalled.error()));
    print_line(i18n::localize("cli.stop.signaled", {{"pid", pid_text}}));
    const bool gone = co_await wait_gone(pid, std::chrono::seconds(5));
    end_rest_of_tree(*signalled);
    if (!gone) co_return fail(i18n::localize("cli.stop.timeout", {{"pid", pid_text}}));
    if (file_exists(lock_path)) remove_quietly(lock_path);
    print_line(i18n::localize("cli.stop.stopped", {{"pid", pid_text}}));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> run_restart_command(bool force) {
    CO_TRY_LET(fs::path lock_path, config::daemon_lock_path());
    if (file_exists(lock_path)) {
        print_line(i18n::localize("cli.restart.stopping"));
        // The old daemon as it was before the stop: once signalled it may close its port while it
        // drains, so it is known afterwards by its pid and start time.
        auto old = verified_lock(lock_path);
        auto old_start = old ? proc::process_start_time(old->pid) : std::nullopt;
        auto stopped = co_await run_stop_command(force, false);
        // A restart that left the old daemon running would report a new daemon while the old one
        // still holds its port and lock: end it by force, and give up when even that fails.
        if (!stopped && old && old_start && proc::is_process_alive(old->pid) &&
            proc::process_start_time(old->pid) == old_start) {
            auto killed = force_kill_pid(old->pid);
            if (!killed || !co_await wait_gone(old->pid, std::chrono::seconds(5)))
                co_return std::unexpected(std::move(stopped.error()));
            remove_quietly(lock_path);
        }
    } else {
        print_line(i18n::localize("cli.restart.not_running_starting"));
    }
    print_line(i18n::localize("cli.restart.stopped"));
    CO_TRY_VOID(spawn_background_daemon("127.0.0.1", 0));
    auto ready = co_await wait_for_lock_port(lock_path, milliseconds(200), std::chrono::seconds(10));
    if (!ready) co_return fail(i18n::localize("cli.daemon.start_failed"));
    print_line(i18n::localize("cli.restart.ready", {{"port", num(*ready)}}));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> run_status_command() {
    // An unusable data directory (a file in its place) is an error of its own, not "not running".
    CO_TRY_LET(fs::path lock_path, config::daemon_lock_path());
    std::string reason;
    if (!file_exists(lock_path)) {
        reason = "Lock file not found: " + lock_path.string();
    } else if (auto text = io::read_file(lock_path); !text) {
        reason = text.error().message();
    } else if (auto port = lock_port_from_text(*text); !port) {
        reason = port.error().message();
    } else {
        // Whatever listens on the port is asked only when it is the lock's daemon: a program that
        // took the port over after the daemon died gets nothing.
        auto pid = lock_pid_from_text(*text);
        Result<daemon_client::Reply> reply = fail("stale lock");
        if (pid && daemon_client::daemon_holds_port(*pid, *port)) {
            std::string target = "/api/status";
            reply = co_await daemon_client::get(*port, std::move(target));
        }
        if (!reply || !reply->ok()) {
            print_line(i18n::localize("cli.status.stale", {{"port", num(*port)}}));
            co_return Result<void>{};
        }
        CO_TRY_LET(auto body, reply->json());
        print_line(i18n::localize("cli.status.running", {{"port", num(*port)}}));
        print_line(pretty_json(body));
        co_return Result<void>{};
    }
    print_line(i18n::localize("cli.status.not_running"));
    print_line(i18n::localize("cli.status.not_running_reason", {{"reason", reason}}));
    co_return Result<void>{};
}

}  // namespace tavik::dispatch
