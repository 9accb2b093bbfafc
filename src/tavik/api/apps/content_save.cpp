/*
 * Takes a new version of an app's source through a row of checks and sends it to the cloud only
 * when all have passed. The order is sign-in, change summary, analysis of the source in a
 * temporary file, entry check, then the cloud call, and each step that fails answers at once with
 * its own reply. The cheap checks come first, so a bad summary is refused before a file is
 * written. The source is kept unchanged beside the analysis, because the same text is sent
 * afterwards.
 */
#include "tavik/api/apps/content_save.hpp"

#include <filesystem>

#include "tavik/api/apps/login.hpp"
#include "tavik/api/common/error_reply.hpp"
#include "tavik/async/blocking.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/json/writer.hpp"
#include "tavik/log/log.hpp"
#include "tavik/pyapp/manifest_parser.hpp"
#include "tavik/pyapp/temp_script.hpp"
#include "tavik/registry/registry.hpp"
#include "tavik/text/unicode.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::api::apps {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Applies after trimming; exactly 256 still passes.
constexpr std::size_t kSummaryMaxChars = 256;

// Compile check and introspection of the written source; the file goes when this returns.
asio::awaitable<Result<records::PyAppManifest>> analyse_source(std::string content) {
    // The closure owns the text, so the write does not depend on this coroutine's parameter.
    auto writing = async::run_blocking<Result<pyapp::ScriptFile>>(
        [content = std::move(content)] { return pyapp::write_temp_script("apps-save", content, {}, {}); });
    // The file object stays in the coroutine frame across both awaits below, since both steps work
    // on its path.
    CO_TRY_LET(pyapp::ScriptFile file, co_await std::move(writing));
    auto compile = pyapp::check_py_compile(file.path());
    CO_TRY_VOID(co_await std::move(compile));
    auto introspect = pyapp::introspect_manifest(file.path());
    co_return co_await std::move(introspect);
}

asio::awaitable<http::Response> save_app_content(StateRef state, std::string app_id, std::string content,
                                                 std::string change_summary) {
    // On failure the error is already the finished reply and is returned as it stands.
    auto client = require_login_apps(state);
    if (!client) co_return std::move(client.error());
    auto summary = checked_change_summary(change_summary);
    if (!summary)
        co_return error_reply(400, "apps.change_summary_invalid", i18n::localize("apps.error.change_summary_invalid"));

    // Passed as a copy: the content is still needed for the cloud body below.
    auto analysis = analyse_source(content);
    auto manifest = co_await std::move(analysis);
    if (!manifest) {
        TLOG_WARN(kAppsTarget, "apps.save manifest preview failed", log::Field::with_causes("error", manifest.error()),
                  {"app_id", app_id});
        co_return manifest_failure_reply(manifest.error(), app_id);
    }
    // Only whether there is an entry kind matters here, not which one. Any error other than
    // NotStandalone is answered as a missing entry hook, and a newly added error value would be
    // too.
    if (auto entry = registry::entry_kind(*manifest); !entry) {
        if (entry.error() == registry::EntryCheckError::NotStandalone)
            co_return error_reply(400, "pyapp.not_standalone",
                                  i18n::localize("pyapp.http.not_standalone", {{"app_id", app_id}}));
        co_return error_reply(400, "pyapp.no_entry_hook",
                              i18n::localize("pyapp.http.no_entry_hook", {{"app_id", app_id}}));
    }

    // The content goes exactly as received; only the summary is trimmed.
    UpdateContentBody cloud_body{app_id, std::move(content), std::move(*summary)};
    auto saving = client->put_json<json::Value>("/kelm/user/app/content", cloud_body);
    auto version = co_await std::move(saving);
    if (!version) {
        TLOG_WARN(kAppsTarget, "apps.save seed update failed", {"error", version.error().display()},
                  {"app_id", app_id});
        co_return remote_error_reply(version.error(), "apps.save_failed");
    }
    // The cloud's data goes under "version" in whatever JSON form it arrived.
    json::Value reply = json::Value::object();
    reply["success"] = true;
    reply["version"] = std::move(*version);
    co_return json_reply(200, reply);
}

}  // namespace

// The length is tested on the trimmed view, so surrounding white space does not count towards the
// limit. The view points into the argument, hence the copy in the result.
std::optional<std::string> checked_change_summary(std::string_view summary) {
    std::string_view trimmed = text::trim_white_space(summary);
    if (trimmed.empty() || text::code_point_count(trimmed) > kSummaryMaxChars) return std::nullopt;
    return std::string(trimmed);
}

http::Response manifest_failure_reply(const Error& failure, std::string_view app_id) {
    auto [code, detail] = split_error_code(failure, "pyapp.manifest_invalid");
    json::Value finding = json::Value::object();
    // The code is copied here and moved only into the outer body below; moving it first would
    // leave the finding without it.
    finding["errorCode"] = code;
    finding["message"] = std::move(detail);
    json::Value body = json::Value::object();
    body["details"] = json::Value::array({std::move(finding)});
    body["errorCode"] = std::move(code);
    body["message"] = i18n::localize("pyapp.error.manifest_invalid", {{"app_id", app_id}});
    body["success"] = false;
    return json_reply(400, body);
}

// A plain function, not a coroutine: the fields are moved out of b into the coroutine's own
// parameters before it returns.
asio::awaitable<http::Response> app_content_save(StateRef state, http::Request&, UpdateContentBody b) {
    return save_app_content(std::move(state), std::move(b.app_id), std::move(b.content), std::move(b.change_summary));
}

}  // namespace tavik::api::apps
