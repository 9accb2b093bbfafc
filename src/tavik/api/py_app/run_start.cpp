/*
 * Handles the request that starts a run by hand and turns each way it can fail into an HTTP reply.
 * The handler fills a RunStart with the app id, mode and context snapshot, plus an admit callback
 * that checks host and mode, and hands it to pyapp::start_run. A refusal by that callback leaves
 * its finished reply in a local variable of the handler, while other failures come back as a step
 * that refused_reply maps to a status and error code. On success the reply carries the run id and
 * token.
 */
#include "tavik/api/py_app/run_start.hpp"

#include <filesystem>
#include <memory>
#include <utility>

#include "tavik/api/common/error_reply.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/log/log.hpp"
#include "tavik/pyapp/run_start.hpp"
#include "tavik/pyapp/sync.hpp"
#include "tavik/state/app_state.hpp"

namespace tavik::api::py_app {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRunHttpLog = "tavik::http::py_app";

// The error_code overload does not throw for a filesystem error, such as a deleted working
// directory; the result is then an empty string and the run can still start. temp_dir_text works
// the same way.
std::string current_dir_text() {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    return ec ? std::string() : cwd.string();
}

std::string temp_dir_text() {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    return ec ? std::string() : tmp.string();
}

// Localizes a message that has a single placeholder: with placeholder "host" and value "desktop",
// the text stored under key gets "desktop" wherever it names host.
http::Response app_error(int status, std::string_view code, std::string_view key, std::string_view placeholder,
                         const std::string& value) {
    return error_reply(static_cast<std::uint16_t>(status), code, i18n::localize(key, {{placeholder, value}}));
}

// The reply to a start that stopped before its run; a refusal of the host or mode check has
// made its own.
http::Response refused_reply(pyapp::RunStartError error, const std::string& app_id,
                             std::optional<http::Response> refusal) {
    // NotFound leaves the switch for the 404 at the end, while the other steps return from their
    // own case. EnsureFailed and SpawnFailed read error.cause without a check, so it must be set
    // for those two steps.
    switch (error.step) {
    case pyapp::RunStartStep::NotFound:
        break;
    case pyapp::RunStartStep::NotRunnable:
        if (error.entry_check == registry::EntryCheckError::NotStandalone)
            return app_error(400, "pyapp.not_standalone", "pyapp.http.not_standalone", "app_id", app_id);
        return app_error(400, "pyapp.no_entry_hook", "pyapp.http.no_entry_hook", "app_id", app_id);
    case pyapp::RunStartStep::EnsureFailed: {
        TLOG_WARN(kRunHttpLog, "PyApp ensure venv failed", {"error", *error.cause}, {"app_id", app_id});
        auto [code, message] = split_error_code(*error.cause, "pyapp.venv_ensure_failed");
        return error_reply(500, code, std::move(message));
    }
    case pyapp::RunStartStep::NotInstalled:
        TLOG_WARN(kRunHttpLog, "PyApp ensure venv returned non-Installed", {"app_id", app_id},
                  {"status", pyapp::install_status_debug(error.status)});
        return app_error(400, "pyapp.install_failed", "pyapp.http.install_not_ready", "app_id", app_id);
    case pyapp::RunStartStep::Refused:
        // Refused comes from admit returning false, which it does only after filling refusal, so
        // there is a reply to move out.
        return std::move(*refusal);
    case pyapp::RunStartStep::SpawnFailed: {
        TLOG_WARN(kRunHttpLog, "PyApp run start failed", {"error", *error.cause}, {"app_id", app_id});
        auto [code, message] = split_error_code(*error.cause, "pyapp.runner_failed");
        return error_reply(500, code, std::move(message));
    }
    }
    return app_error(404, "pyapp.app_not_found", "pyapp.http.app_not_found", "app_id", app_id);
}

}  // namespace

// Three results: false for "desktop_foreground" or no mode, true for "headless", and nullopt for
// other text, including an empty string. The match is exact, so "Headless" gives nullopt.
std::optional<bool> parse_run_mode(const std::optional<std::string>& mode) {
    if (!mode || *mode == "desktop_foreground") return false;
    if (*mode == "headless") return true;
    return std::nullopt;
}

std::string_view run_mode_text(bool headless) { return headless ? "headless" : "desktop_foreground"; }

// Builds the context for a run started by request: the directories are those of this process, and
// only the host "desktop" is marked as having a GUI.
records::CtxSnapshot manual_run_context(const std::optional<std::string>& lang, const std::string& host,
                                        json::Value input) {
    records::CtxSnapshot ctx;
    ctx.user.workdir = current_dir_text();
    ctx.user.tempdir = temp_dir_text();
    ctx.user.locale = lang ? *lang : "zh";
    ctx.user.timezone = "Asia/Shanghai";
    ctx.host.kind = host;
    ctx.host.has_gui = host == "desktop";
    ctx.host.deployment = "local";
    ctx.task.trigger = "manual";
    ctx.task.input = std::move(input);
    return ctx;
}

// GCC 12 false positive: Asio pairs the coroutine frame's own operator new and delete (aligned_alloc, free).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<http::Response> py_app_run(ApiContext ctx, http::Request&, RunBody body) {
    const std::string host = body.host ? *body.host : "desktop";
    // Empty only when a mode was sent and not recognized, which is why admit can read *body.mode
    // in that case.
    const std::optional<bool> headless = parse_run_mode(body.mode);
    // The host and the mode are checked only once the entry is installed, in this order.
    std::optional<http::Response> refusal;
    pyapp::RunStart start;
    start.app_id = body.app_id;
    // The false given for an unknown mode only fills the field, since admit refuses such a
    // request.
    start.headless = headless.value_or(false);
    start.daemon_base = ctx.state->daemon_base_url();
    // A request without input passes JSON null to the app.
    start.ctx = manual_run_context(ctx.state->config().lang, host,
                                   body.input ? std::move(*body.input) : json::Value(nullptr));
    // Captures locals by reference. They live in this coroutine's frame, which stays in place
    // while start_run is awaited below. The host is tested first, so a request with both a
    // disallowed host and an unknown mode gets pyapp.host_not_allowed.
    start.admit = [&](const registry::PyAppEntry& entry) {
        if (!registry::allows(entry.manifest, host))
            refusal = app_error(400, "pyapp.host_not_allowed", "pyapp.http.host_not_allowed", "host", host);
        else if (!headless)
            refusal = app_error(400, "pyapp.invalid_mode", "pyapp.http.invalid_mode", "mode", *body.mode);
        return !refusal;
    };
    auto starting = pyapp::start_run(ctx.state->pyapp_registry(), *ctx.runs, std::move(start));
    std::expected<pyapp::StartedRun, pyapp::RunStartError> started = co_await std::move(starting);
    if (!started) co_return refused_reply(std::move(started.error()), body.app_id, std::move(refusal));
    // A started run has passed admit, so headless holds a value and can be dereferenced from here
    // on.
    TLOG_INFO("tavik::pyapp", "PyApp run started", {"app_id", body.app_id}, {"run_id", started->run_id},
              {"mode", run_mode_text(*headless)});

    json::Value reply = json::Value::object();
    reply["mode"] = std::string(run_mode_text(*headless));
    reply["runId"] = started->run_id;
    reply["runToken"] = started->token;
    reply["success"] = true;
    co_return json_reply(200, reply);
}
#pragma GCC diagnostic pop

}  // namespace tavik::api::py_app
