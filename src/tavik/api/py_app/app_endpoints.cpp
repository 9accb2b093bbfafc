/*
 * Answers the HTTP requests that install, analyse, list, look up and remove script apps. Sync and
 * uninstall check the ids first, then take the app's lock, and hold it while they await the file
 * work and change the shared registry in short `with` calls. List and get only read that registry,
 * and preview touches neither the registry nor a lock. Failures travel as Result values up to the
 * handler, which logs or splits them and turns them into a JSON reply with an error code.
 */
#include "tavik/api/py_app/app_endpoints.hpp"

#include <filesystem>
#include <utility>

#include "tavik/api/common/error_reply.hpp"
#include "tavik/api/py_app/app_json.hpp"
#include "tavik/async/blocking.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/log/log.hpp"
#include "tavik/pyapp/app_locks.hpp"
#include "tavik/pyapp/layout.hpp"
#include "tavik/pyapp/manifest_parser.hpp"
#include "tavik/pyapp/runner.hpp"
#include "tavik/pyapp/sync.hpp"
#include "tavik/state/app_state.hpp"
#include "tavik/text/unicode.hpp"

namespace tavik::api::py_app {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHttpLog = "tavik::http::py_app";
constexpr std::string_view kPyAppLog = "tavik::pyapp";

// Used by get for an unknown id and by uninstall when there was nothing to remove, so both answer
// the same 404.
http::Response app_not_found_reply(const std::string& app_id) {
    return error_reply(404, "pyapp.app_not_found", i18n::localize("pyapp.http.app_not_found", {{"app_id", app_id}}));
}

http::Response entry_reply(const registry::PyAppEntry& entry) {
    json::Value reply = json::Value::object();
    reply["entry"] = entry_to_json(entry);
    reply["success"] = true;
    return json_reply(200, reply);
}

// The analysis of a preview, on a private temporary file that is gone when this returns.
asio::awaitable<Result<records::PyAppManifest>> preview_analysis(std::string code) {
    auto writing = async::run_blocking<Result<std::shared_ptr<pyapp::ScriptFile>>>(
        [code = std::move(code)]() -> Result<std::shared_ptr<pyapp::ScriptFile>> {
            // TRY leaves the job with the error when the file cannot be created, which is why the
            // job itself returns a Result.
            auto file = TRY(pyapp::create_temp_script("preview", "preview.py", code));
            // Shared ownership lets the file outlive this job and be handed to the removing job
            // further down.
            return std::make_shared<pyapp::ScriptFile>(std::move(file));
        });
    // A failed creation ends the coroutine here with that error; there is no file to remove yet.
    CO_TRY_LET(std::shared_ptr<pyapp::ScriptFile> file, co_await std::move(writing));
    // `file` has to stay alive until both checks below are done, since dropping the last reference
    // unlinks the script at this path.
    const fs::path path = file->path();
    auto compiling = pyapp::check_py_compile(path);
    Result<void> compiled = co_await std::move(compiling);
    // Both branches below replace this placeholder: introspection runs only on code that compiles,
    // otherwise the compile error becomes the result. Neither branch returns early, so the removal
    // below is reached in both cases.
    Result<records::PyAppManifest> manifest = std::unexpected(Error("not analysed"));
    if (compiled) {
        auto introspecting = pyapp::introspect_manifest(path);
        manifest = co_await std::move(introspecting);
    } else {
        manifest = std::unexpected(std::move(compiled.error()));
    }
    // The unlink is file work too: it goes to the pool with the last reference.
    auto removing = async::run_blocking<bool>([file = std::move(file)]() mutable {
        file.reset();
        return true;
    });
    (void)co_await std::move(removing);  // always true; the wait only orders the reply after the unlink
    co_return manifest;
}

// Tells "there was nothing to remove" from "removed"; a failed removal travels as the error of the
// surrounding Result instead.
struct RemovedDir {
    bool removed = false;
};

// Removes `<pyapp>/scripts/<id>` when it is a directory (a symlink there is not followed, nor
// any inside it); blocking.
Result<RemovedDir> remove_app_dir(const std::string& app_id) {
    const fs::path root = TRY(pyapp::pyapp_root_dir());
    // `app_id` must already have passed is_single_path_component: `/` replaces the whole path when
    // its right side is absolute, and a ".." would climb out of `scripts`.
    const fs::path dir = root / "scripts" / app_id;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(dir, ec);
    // A missing path, a plain file, a symlink or a failed status query all count as nothing
    // removed, not as an error.
    if (ec || !fs::is_directory(st)) return RemovedDir{false};
    fs::remove_all(dir, ec);
    if (ec) return std::unexpected(Error::from_error_code(ec).context("remove " + dir.string()));
    return RemovedDir{true};
}

}  // namespace

asio::awaitable<http::Response> py_app_sync(StateRef state, http::Request&, SyncBody body) {
    // For ids refused before any work: the code is fixed and the message is passed on unsplit,
    // unlike the failure path after the sync.
    auto refuse = [&](const Error& e) {
        TLOG_WARN(kHttpLog, "PyApp sync failed", {"error", e}, {"app_id", body.app_id});
        return error_reply(400, "pyapp.sync_failed", e.message());
    };
    // The refusal is answered as it is: its text names the id and is no "<code>: …" text.
    if (!pyapp::is_single_path_component(body.app_id))
        co_return refuse(pyapp::invalid_component_error("app id", body.app_id));
    // Both ids are checked before lock_app is called, so a refused request does not wait for
    // another sync of the app.
    if (!pyapp::is_single_path_component(body.version_id))
        co_return refuse(pyapp::invalid_component_error("version id", body.version_id));

    // The app's lock spans the files and the insert, so the registry and `_meta.json` name the
    // same version when several syncs of one app race.
    auto locking = pyapp::lock_app(body.app_id);
    // The guard is a local of the coroutine, so it is released on each way out: after the insert
    // and the reply on success, or at the early co_return when the sync fails.
    pyapp::AppLockGuard lock = co_await std::move(locking);
    auto syncing = pyapp::sync_from_content(body.app_id, body.name, body.version_id, body.content);
    Result<registry::PyAppEntry> entry = co_await std::move(syncing);
    if (!entry) {
        // With its causes, as the reply's message has them: the outer text alone names no cause.
        TLOG_WARN(kHttpLog, "PyApp sync failed", log::Field::with_causes("error", entry.error()),
                  {"app_id", body.app_id});
        // The fallback code applies to an error whose text does not begin with a code of its own.
        auto [code, message] = split_error_code(entry.error(), "pyapp.sync_failed");
        co_return error_reply(400, code, std::move(message));
    }
    // Reached only after the files are written, so a failed sync leaves the registry as it was.
    state->pyapp_registry().with([&](registry::PyAppRegistry& r) { r.insert(*entry); });
    TLOG_INFO(kPyAppLog, "PyApp sync ok", {"app_id", entry->app_id}, {"version_id", entry->current_version_id});
    co_return entry_reply(*entry);
}

// A script that cannot be analysed is a normal outcome here: the reply is still 200, with
// `success` false, a null manifest and one element in `errors`. On success `errors` is an empty
// array, so the three keys are present either way.
asio::awaitable<http::Response> py_app_manifest_preview(StateRef, http::Request&, ManifestPreviewBody body) {
    auto analysing = preview_analysis(std::move(body.code));
    Result<records::PyAppManifest> manifest = co_await std::move(analysing);
    json::Value reply = json::Value::object();
    json::Value errors = json::Value::array();
    if (manifest) {
        reply["manifest"] = json::to_value(*manifest);
        reply["success"] = true;
    } else {
        auto [code, message] = split_error_code(manifest.error(), "pyapp.manifest_invalid");
        json::Value e = json::Value::object();
        e["errorCode"] = std::move(code);
        e["message"] = std::move(message);
        errors.push_back(std::move(e));
        reply["manifest"] = nullptr;
        reply["success"] = false;
    }
    reply["errors"] = std::move(errors);
    co_return json_reply(200, reply);
}

asio::awaitable<http::Response> py_app_list(StateRef state, http::Request&) {
    // list() hands out pointers to the registry's entries, so they are turned into JSON inside the
    // `with` call; only the finished value leaves it.
    json::Value entries = state->pyapp_registry().with([](const registry::PyAppRegistry& r) {
        json::Value out = json::Value::array();
        for (const registry::PyAppEntry* e : r.list()) out.push_back(entry_to_json(*e));
        return out;
    });
    json::Value reply = json::Value::object();
    reply["entries"] = std::move(entries);
    reply["success"] = true;
    co_return json_reply(200, reply);
}

asio::awaitable<http::Response> py_app_get(StateRef state, http::Request& req) {
    const std::string& app_id = req.params["app_id"];
    // The lookup returns an entry by value, so the reply is built without holding the registry.
    std::optional<registry::PyAppEntry> entry = state::find_pyapp_entry(state->pyapp_registry(), app_id);
    if (!entry) co_return app_not_found_reply(app_id);
    co_return entry_reply(*entry);
}

asio::awaitable<http::Response> py_app_uninstall(StateRef state, http::Request&, UninstallBody body) {
    // From here on only the trimmed id is used, for the lock, the registry, the directory and the
    // reply: " demo " uninstalls "demo". An id of white space alone becomes empty and is refused
    // below.
    const std::string app_id(text::trim_white_space(body.app_id));
    if (app_id.empty()) co_return error_reply_text(400, "pyapp.uninstall_bad_request", "appId is required");
    if (!pyapp::is_single_path_component(app_id))
        co_return error_reply(400, "pyapp.uninstall_bad_request",
                              pyapp::invalid_component_error("app id", app_id).message());

    // Under the app's lock: a sync of the same app waits until the directory is gone, instead of
    // writing into a directory that is being removed.
    auto locking = pyapp::lock_app(app_id);
    pyapp::AppLockGuard lock = co_await std::move(locking);
    // The entry goes first, so list and get stop showing the app while its files are still being
    // deleted. If the deletion fails, a repeated call finds no entry but still goes on to the
    // directory.
    const bool had_entry = state->pyapp_registry().with(
        [&](registry::PyAppRegistry& r) { return r.remove(app_id).has_value(); });
    // The id is captured by copy, so the job has its own string on the pool thread.
    auto removing = async::run_blocking<Result<RemovedDir>>([app_id] { return remove_app_dir(app_id); });
    Result<RemovedDir> removed = co_await std::move(removing);
    if (!removed) {
        TLOG_WARN(kHttpLog, "PyApp uninstall failed", {"error", removed.error()}, {"app_id", app_id});
        auto [code, message] = split_error_code(removed.error(), "pyapp.uninstall_failed");
        co_return error_reply(500, code, std::move(message));
    }
    // 404 needs both to be absent. An entry whose directory is already gone, or a directory left
    // without an entry, still counts as an uninstall and gets 200.
    if (!had_entry && !removed->removed) co_return app_not_found_reply(app_id);
    TLOG_INFO(kPyAppLog, "PyApp uninstalled", {"app_id", app_id}, {"had_entry", had_entry},
              {"removed_dir", removed->removed});
    json::Value reply = json::Value::object();
    reply["appId"] = app_id;
    reply["success"] = true;
    co_return json_reply(200, reply);
}

}  // namespace tavik::api::py_app
