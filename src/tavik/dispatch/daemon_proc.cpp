#include "tavik/dispatch/daemon_proc.hpp"

#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tavik/config/paths.hpp"
#include "tavik/daemon_client/identity.hpp"
#include "tavik/dispatch/output.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/io/file.hpp"
#include "tavik/json/value.hpp"
#include "tavik/log/log.hpp"
#include "tavik/net/port_probe.hpp"
#include "tavik/proc/process.hpp"

namespace tavik::dispatch {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "tavik::cli::daemon_proc";

namespace {

// A member that is a non-negative JSON integer within `max`; anything else counts as missing.
// A pid or port beyond its width is not cut down to some other process's id or port.
std::optional<std::uint64_t> unsigned_member(const json::Value& v, const char* key, std::uint64_t max) {
    if (!v.is_object()) return std::nullopt;
    auto it = v.find(key);
    if (it == v.end() || !it->is_number_unsigned()) return std::nullopt;
    auto n = it->get<std::uint64_t>();
    if (n > max) return std::nullopt;
    return n;
}

template <class T>
Result<T> lock_member_from_text(std::string_view text, const char* key) {
    auto v = json::parse_value(text);
    if (!v) return std::unexpected(std::move(v.error()));
    auto n = unsigned_member(*v, key, std::numeric_limits<T>::max());
    if (!n) return failf("Invalid lock file: missing {}", key);
    return static_cast<T>(*n);
}

}  // namespace

std::optional<LockedDaemon> verified_lock(const fs::path& lock_path) {
    std::error_code ec;
    if (!fs::exists(lock_path, ec)) return std::nullopt;
    // One read for both members: a daemon rewriting the file between two reads could pair the
    // pid of one record with the port of another.
    auto text = io::read_file(lock_path);
    if (!text) return std::nullopt;
    auto pid = lock_pid_from_text(*text);
    auto port = lock_port_from_text(*text);
    if (!pid || !port || !daemon_client::daemon_holds_port(*pid, *port)) return std::nullopt;
    return LockedDaemon{*pid, *port};
}

asio::awaitable<std::optional<std::uint16_t>> live_daemon_port(const fs::path& lock_path) {
    auto daemon = verified_lock(lock_path);
    if (!daemon) co_return std::nullopt;
    if (!co_await probe_daemon_port(daemon->port)) co_return std::nullopt;
    co_return daemon->port;
}

asio::awaitable<void> sleep_for(milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(use_tuple);
}

Result<std::uint32_t> lock_pid_from_text(std::string_view text) { return lock_member_from_text<std::uint32_t>(text, "pid"); }

Result<std::uint16_t> lock_port_from_text(std::string_view text) { return lock_member_from_text<std::uint16_t>(text, "port"); }

asio::awaitable<bool> probe_daemon_port(std::uint16_t port) {
    co_return co_await net::loopback_port_answers(port, milliseconds(150));
}

std::vector<std::string> background_daemon_args(const std::string& host, std::uint16_t port) {
    return {"start", "--host", host, "--port", std::to_string(port)};
}

Result<void> spawn_background_daemon(const std::string& host, std::uint16_t port,
                                     const proc::StartReportPipe* report) {
    auto exe = TRY(proc::current_exe_path());
    std::vector<std::pair<std::string, std::string>> env{{"TAVIK_CLIENT_TYPE", "CLI"}};
    if (report) env.push_back(report->variable());
    auto pid = proc::spawn_detached(exe, background_daemon_args(host, port), env, report ? report->daemon_end() : -1);
    if (!pid) return failf("failed to spawn '{}': {}", exe, pid.error().message());
    TLOG_DEBUG(kTarget, "Spawned background daemon", {"pid", *pid}, {"exe", exe});
    return {};
}

Result<void> terminate_pid(std::uint32_t pid) {
    if (proc::terminate_process_tree(pid)) return {};
    return failf("signal_terminate failed for PID {}", pid);
}

Result<void> force_kill_pid(std::uint32_t pid) {
    if (proc::kill_process_tree(pid)) return {};
    return failf("signal_force_kill failed for PID {}", pid);
}

std::optional<Error> format_signal_failed(std::optional<Error> error) {
    if (!error) return std::nullopt;
    return Error(i18n::localize("cli.stop.signal_failed", {{"error", error->message()}}));
}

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

    CO_TRY_VOID(spawn_background_daemon("127.0.0.1", 0));
    const auto started = Clock::now();
    const auto deadline = started + std::chrono::seconds(10);
    bool noticed = false;
    while (true) {
        const auto now = Clock::now();
        if (now >= deadline) co_return fail(i18n::localize("cli.daemon.start_failed"));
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
