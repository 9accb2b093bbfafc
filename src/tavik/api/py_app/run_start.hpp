#pragma once
// POST /api/py-app/run {appId, mode?, host?, input?}: the run start (pyapp/run_start.hpp) with
// the request's host and mode checked against the entry once it is installed.
// 200 {"mode","runId","runToken","success":true}.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tavik/api/extract.hpp"
#include "tavik/api/request_records.hpp"
#include "tavik/records/run_context.hpp"

namespace tavik::api::py_app {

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
