/*
 * Starts an app run on request and answers with its id and token. The handler works on its own
 * copy of the registry entry: it refuses apps that cannot run by themselves, has the environment
 * built under the app's lock, checks host and mode, then spawns the driver and registers the run
 * in the shared state. Building the environment may replace that copy with the version registered
 * by then, so whatever was concluded from the manifest earlier has to be checked again. Helpers
 * that can refuse hand back a ready error reply, and an empty optional means the start goes on.
 */
#include "tavik/http/api/py_app/run_start.hpp"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <utility>

#include "tavik/http/api/error_reply.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/log/log.hpp"
#include "tavik/pyapp/app_locks.hpp"
#include "tavik/pyapp/runner.hpp"
#include "tavik/pyapp/sync.hpp"
#include "tavik/pyapp/venv.hpp"
#include "tavik/state/app_state.hpp"
#include "tavik/text/uuid.hpp"

namespace tavik::http::api::py_app {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRunHttpLog = "tavik::http::py_app";

// Empty when the directory cannot be read, for instance because it was removed while the daemon
// runs; the error_code overload reports that instead of throwing.
std::string current_dir_text() {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    return ec ? std::string() : cwd.string();
}

// Also empty when the path the system names for temporary files is not a directory, which the
// library call reports as an error.
std::string temp_dir_text() {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    return ec ? std::string() : tmp.string();
}

// Only the text under `key` is localized, with its one placeholder replaced by `value`; `code`
// goes out as given, so clients can match on it in any language.
Response app_error(int status, std::string_view code, std::string_view key, std::string_view placeholder,
                   const std::string& value) {
    return error_reply(static_cast<std::uint16_t>(status), code, i18n::localize(key, {{placeholder, value}}));
}

// 400 when the manifest does not let the app run by itself.
std::optional<Response> entry_check_reply(const registry::PyAppEntry& entry) {
    auto kind = registry::entry_kind(entry.manifest);
    if (kind) return std::nullopt;
    // Every error other than NotStandalone falls through to the missing-hook reply, so a new
    // EntryCheckError value needs a branch of its own here.
    if (kind.error() == registry::EntryCheckError::NotStandalone)
        return app_error(400, "pyapp.not_standalone", "pyapp.http.not_standalone", "app_id", entry.app_id);
    return app_error(400, "pyapp.no_entry_hook", "pyapp.http.no_entry_hook", "app_id", entry.app_id);
}

}  // namespace

// Two levels of answer: an empty optional means an unknown mode, while the bool inside says
// whether the run is headless. A missing mode counts as "desktop_foreground". The comparison is
// exact, so "Headless" is refused.
std::optional<bool> parse_run_mode(const std::optional<std::string>& mode) {
    if (!mode || *mode == "desktop_foreground") return false;
    if (*mode == "headless") return true;
    return std::nullopt;
}

// The inverse of parse_run_mode: the text given here parses back to the same bool.
std::string_view run_mode_text(bool headless) { return headless ? "headless" : "desktop_foreground"; }

// Takes `host` as it comes; py_app_run has checked it against the manifest before calling. Without
// a configured language the locale is "zh".
records::CtxSnapshot manual_run_context(const std::optional<std::string>& lang, const std::string& host,
                                        const std::string& run_id, const std::string& app_id, json::Value input) {
    records::CtxSnapshot ctx;
    ctx.user.workdir = current_dir_text();
    ctx.user.tempdir = temp_dir_text();
    ctx.user.locale = lang ? *lang : "zh";
    ctx.user.timezone = "Asia/Shanghai";
    ctx.host.kind = host;
    // Exactly "desktop" has a GUI here; another host the manifest allows gets false, whatever the
    // run mode is.
    ctx.host.has_gui = host == "desktop";
    ctx.host.deployment = "local";
    ctx.task.run_id = run_id;
    ctx.task.app_id = app_id;
    ctx.task.trigger = "manual";
    ctx.task.input = std::move(input);
    return ctx;
}

// `entry` goes in and out: on success it holds an installed version, possibly newer than the one
// passed in. It is a reference held across suspensions, so the caller must keep the object alive
// until the await ends.
asio::awaitable<std::optional<Response>> ensure_entry_installed(StateRef state, registry::PyAppEntry& entry) {
    // The quick way out: an app whose copy already reads installed never waits for the lock.
    if (std::holds_alternative<registry::InstallInstalled>(entry.status)) co_return std::nullopt;
    auto locking = pyapp::lock_app(entry.app_id);
    // Held until this coroutine returns, so across the whole build. Of two starts of one app, the
    // second waits here and then sees what the first one registered.
    pyapp::AppLockGuard lock = co_await std::move(locking);
    // A sync or another start may have landed while we waited for the lock. The environment is
    // one per app, so it is built for the version registered now: building it for the copy would
    // leave a newer version's entry "installed" over an environment made for older dependencies.
    std::optional<registry::PyAppEntry> current = state::find_pyapp_entry(state->pyapp_registry(), entry.app_id);
    if (!current)
        co_return app_error(404, "pyapp.app_not_found", "pyapp.http.app_not_found", "app_id", entry.app_id);
    entry = std::move(*current);
    // Whoever held the lock before may have finished the installation, in which case building
    // again would be wasted work.
    if (std::holds_alternative<registry::InstallInstalled>(entry.status)) co_return std::nullopt;

    auto ensuring = pyapp::ensure_venv(entry.app_id, entry.env_path.parent_path(), entry.manifest.dependencies);
    // Two kinds of failure come out of this. An error means no status was obtained: the registry
    // stays as it was and the reply is 500. A status other than installed is a result in itself:
    // it is recorded below and the reply is 400.
    Result<registry::InstallStatus> status = co_await std::move(ensuring);
    if (!status) {
        TLOG_WARN(kRunHttpLog, "PyApp ensure venv failed", {"error", status.error()}, {"app_id", entry.app_id});
        auto [code, message] = split_error_code(status.error(), "pyapp.venv_ensure_failed");
        co_return error_reply(500, code, std::move(message));
    }
    const bool installed = std::holds_alternative<registry::InstallInstalled>(*status);
    if (!installed)
        TLOG_WARN(kRunHttpLog, "PyApp ensure venv returned non-Installed", {"app_id", entry.app_id},
                  {"status", pyapp::install_status_debug(*status)});
    // Only the state, and only into the version it was built for: a sync that landed meanwhile
    // keeps its own entry.
    state->pyapp_registry().with([&](registry::PyAppRegistry& r) {
        (void)r.set_status_if_version(entry.app_id, entry.current_version_id, *status);  // false: a newer sync won
    });
    if (!installed)
        co_return app_error(400, "pyapp.install_failed", "pyapp.http.install_not_ready", "app_id", entry.app_id);
    co_return std::nullopt;
}

// The order matters: cheap refusals come before the environment is built, and the manifest is
// consulted for the host only once the version is settled.
asio::awaitable<Response> py_app_run(StateRef state, Request&, RunBody body) {
    std::optional<registry::PyAppEntry> found = state::find_pyapp_entry(state->pyapp_registry(), body.app_id);
    if (!found) co_return app_error(404, "pyapp.app_not_found", "pyapp.http.app_not_found", "app_id", body.app_id);
    registry::PyAppEntry entry = std::move(*found);

    // Refusing here spares an app that cannot run the cost of building an environment.
    if (auto refused = entry_check_reply(entry)) co_return std::move(*refused);

    auto installing = ensure_entry_installed(state, entry);
    std::optional<Response> refused = co_await std::move(installing);
    if (refused) co_return std::move(*refused);
    // The entry may now be a newer version that a sync installed meanwhile: check it again.
    if (auto refused = entry_check_reply(entry)) co_return std::move(*refused);

    const std::string host = body.host ? *body.host : "desktop";
    // Uses the entry as the installation left it, so the host is judged by the manifest of the
    // version that will run.
    if (!registry::allows(entry.manifest, host))
        co_return app_error(400, "pyapp.host_not_allowed", "pyapp.http.host_not_allowed", "host", host);
    const std::optional<bool> headless = parse_run_mode(body.mode);
    // Reading `*body.mode` is sound here: a missing mode parses to false, so an empty result
    // implies that a mode was given.
    if (!headless) co_return app_error(400, "pyapp.invalid_mode", "pyapp.http.invalid_mode", "mode", *body.mode);

    pyapp::DriverSpawnRequest spawn;
    spawn.run_id = text::uuid_v4();
    spawn.run_token = text::uuid_v4();
    // Reads `spawn.run_id`, so the id must be set first; the context and the spawn request then
    // carry the same one. A missing input becomes JSON null.
    spawn.ctx = manual_run_context(state->config().lang, host, spawn.run_id, entry.app_id,
                                   body.input ? std::move(*body.input) : json::Value(nullptr));
    spawn.daemon_base = state->daemon_base_url();
    spawn.headless = *headless;
    // Copied now because `spawn` is moved into the driver start below, while registration and
    // reply still need both values.
    const std::string run_id = spawn.run_id;
    const std::string token = spawn.run_token;

    auto spawning = pyapp::spawn_driver(std::move(spawn), entry);
    Result<std::shared_ptr<pyapp::PyAppRun>> run = co_await std::move(spawning);
    if (!run) {
        TLOG_WARN(kRunHttpLog, "PyApp run start failed", {"error", run.error()}, {"app_id", entry.app_id});
        auto [code, message] = split_error_code(run.error(), "pyapp.runner_failed");
        co_return error_reply(500, code, std::move(message));
    }
    // Done before the reply is built, so a client that holds the runId can already have its run
    // found in the shared state. A failed spawn returned above and registers nothing.
    state->register_run(run_id, token, std::move(*run));
    TLOG_INFO("tavik::pyapp", "PyApp run started", {"app_id", entry.app_id}, {"run_id", run_id},
              {"mode", run_mode_text(*headless)});

    json::Value reply = json::Value::object();
    reply["mode"] = std::string(run_mode_text(*headless));
    reply["runId"] = run_id;
    reply["runToken"] = token;
    reply["success"] = true;
    co_return json_reply(200, reply);
}

}  // namespace tavik::http::api::py_app
