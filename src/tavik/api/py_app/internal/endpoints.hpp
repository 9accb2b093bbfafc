#pragma once
// The callbacks of a running app, each behind the guard (guard.hpp), which has attached the
// calling run's id:
//
//   POST /api/py-app/internal/audit     {kind, action?, description?, error?}: one line of the
//                                       app's audit log (pyapp/audit.hpp)
//   POST /api/py-app/internal/progress  {percent, label?}: logged
//   POST /api/py-app/internal/log       {message, target?, level?}: the script's line in our log
//   POST /api/py-app/internal/approve, …/delegate, GET …/ctx/user: 501 for now
//
// Each answers {"success":true}, or a coded error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tavik/api/common/extract.hpp"
#include "tavik/json/record.hpp"
#include "tavik/log/log.hpp"
#include "tavik/pyapp/audit.hpp"

namespace tavik::api::py_app::internal {

// The query strings and JSON bodies of these routes, read by the adapters of extract.hpp: keys
// are camelCase and matched exactly, unknown keys skipped; "integer" fields are signed 64-bit,
// "count" fields unsigned 32-bit.

struct LogBody {
    std::optional<std::string> level;
    std::string message;
    std::optional<std::string> target;
};
constexpr auto json_record(json::tag<LogBody>) {
    return json::record<LogBody>("LogBody", json::optional<&LogBody::level>("level"),
                                 json::required<&LogBody::message>("message"),
                                 json::optional<&LogBody::target>("target"));
}

struct AuditBody {
    std::string kind;
    std::optional<json::Value> action;  // null reads as absent
    std::optional<std::string> description;
    std::optional<std::string> error;
};
constexpr auto json_record(json::tag<AuditBody>) {
    // The array form may stop after any field: ["run_finished"] is a whole entry.
    return json::record<AuditBody>("AuditBody", json::required<&AuditBody::kind>("kind"),
                                   json::optional_defaulted<&AuditBody::action>("action"),
                                   json::optional_defaulted<&AuditBody::description>("description"),
                                   json::optional_defaulted<&AuditBody::error>("error"));
}

struct ProgressBody {
    double percent = 0;
    std::optional<std::string> label;
};
constexpr auto json_record(json::tag<ProgressBody>) {
    return json::record<ProgressBody>("ProgressBody", json::required<&ProgressBody::percent>("percent"),
                                      json::optional<&ProgressBody::label>("label"));
}

// The event level of a script's level text: trace, debug, warn and error (ASCII case ignored);
// anything else is INFO.
log::Level script_log_level(std::optional<std::string_view> level);

// "RunStarted", "RunFinished", "RunFailed", "ApproveStandalone": how a kind reads in our log.
std::string_view audit_kind_log_name(pyapp::AuditKind kind);

boost::asio::awaitable<http::Response> internal_audit(RunsRef runs, http::Request& req, AuditBody body,
                                                      pyapp::AuditClock clock = {});
boost::asio::awaitable<http::Response> internal_progress(StateRef state, http::Request& req, ProgressBody body);
boost::asio::awaitable<http::Response> internal_log(StateRef state, http::Request& req, LogBody body);

// internal_audit with the system clock, as the route takes it.
boost::asio::awaitable<http::Response> internal_audit_route(RunsRef runs, http::Request& req, AuditBody body);

// 501 "pyapp.internal_not_implemented" naming `api`.
http::Response internal_not_implemented(std::string_view api);
// The route of a planned callback: it takes nothing, so its body, if any, stays unread.
http::Handler not_implemented_route(std::string_view api);

}  // namespace tavik::api::py_app::internal
