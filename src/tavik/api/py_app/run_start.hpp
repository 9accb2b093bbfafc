#pragma once
// POST /api/py-app/run {appId, mode?, host?, input?}: the run start (pyapp/run_start.hpp) with
// the request's host and mode checked against the entry once it is installed.
// 200 {"mode","runId","runToken","success":true}.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tavik/api/common/extract.hpp"
#include "tavik/json/record.hpp"
#include "tavik/records/run_context.hpp"

namespace tavik::api::py_app {

// The query strings and JSON bodies of these routes, read by the adapters of extract.hpp: keys
// are camelCase and matched exactly, unknown keys skipped; "integer" fields are signed 64-bit,
// "count" fields unsigned 32-bit.

struct RunBody {
    std::string app_id;
    std::optional<std::string> mode;
    std::optional<json::Value> input;  // null reads as absent
    std::optional<std::string> host;
};
constexpr auto json_record(json::tag<RunBody>) {
    return json::record<RunBody>("RunBody", json::required<&RunBody::app_id>("appId"),
                                 json::optional<&RunBody::mode>("mode"), json::optional<&RunBody::input>("input"),
                                 json::optional<&RunBody::host>("host"));
}

// "headless" / "desktop_foreground"; an absent mode is desktop_foreground; anything else,
// letter case included, is no mode (nullopt).
std::optional<bool> parse_run_mode(const std::optional<std::string>& mode);
std::string_view run_mode_text(bool headless);

// The context of a run started from this endpoint: the daemon's working and temporary
// directories, `lang` (else "zh"), a manual trigger on the given host. The run id and app id are
// the run start's to fill in.
records::CtxSnapshot manual_run_context(const std::optional<std::string>& lang, const std::string& host,
                                        json::Value input);

boost::asio::awaitable<http::Response> py_app_run(ApiContext ctx, http::Request& req, RunBody body);

}  // namespace tavik::api::py_app
