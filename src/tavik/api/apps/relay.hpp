#pragma once
// The plain relays of the app store: one cloud request per local request, the envelope's data
// handed back under a fixed key, a failed call answered through remote_error_reply.
//
//   POST /api/apps                      POST /kelm/user/app                 "app"
//   GET  /api/apps/list                 GET  /kelm/user/app/list            "page"
//   GET  /api/apps/detail?id            GET  /kelm/user/app/detail          "app" (PYTHON only)
//   GET  /api/apps/version/list?appId   GET  /kelm/user/app/version/list    "versions"
//   GET  /api/apps/version/detail?id    GET  /kelm/user/app/version/detail  "version"
//   GET  /api/apps/version/current?id   GET  /kelm/user/app/version/current "snapshot"
//   PUT  /api/apps/version/rollback     PUT  /kelm/user/app/version/rollback  {"success":true}
//
// Query values reach the cloud form-encoded (an "&" in an id stays inside its value).

#include <cstdint>
#include <optional>
#include <string>

#include "tavik/api/common/extract.hpp"
#include "tavik/json/record.hpp"
#include "tavik/records/create_body.hpp"
#include "tavik/seed/rest_client.hpp"

namespace tavik::api::apps {

// The query strings and JSON bodies of these routes, read by the adapters of extract.hpp: keys
// are camelCase and matched exactly, unknown keys skipped; "integer" fields are signed 64-bit,
// "count" fields unsigned 32-bit.

struct RollbackBody {
    std::string app_id;
    std::string version_id;
};
constexpr auto json_record(json::tag<RollbackBody>) {
    return json::record<RollbackBody>("RollbackBody", json::required<&RollbackBody::app_id>("appId"),
                                      json::required<&RollbackBody::version_id>("versionId"));
}

struct AppListQuery {
    std::optional<std::string> keywords;
    std::optional<std::string> statuses;
    std::optional<std::string> order_by;
    std::optional<std::uint32_t> page;
    std::optional<std::uint32_t> size;
};
constexpr auto json_record(json::tag<AppListQuery>) {
    return json::record<AppListQuery>(
        "AppListQuery", json::optional<&AppListQuery::keywords>("keywords"),
        json::optional<&AppListQuery::statuses>("statuses"), json::optional<&AppListQuery::order_by>("orderBy"),
        json::optional<&AppListQuery::page>("page"), json::optional<&AppListQuery::size>("size"));
}

struct AppDetailQuery {
    std::string id;
};
constexpr auto json_record(json::tag<AppDetailQuery>) {
    return json::record<AppDetailQuery>("AppDetailQuery", json::required<&AppDetailQuery::id>("id"));
}

struct AppIdQuery {
    std::string app_id;
};
constexpr auto json_record(json::tag<AppIdQuery>) {
    return json::record<AppIdQuery>("AppIdQuery", json::required<&AppIdQuery::app_id>("appId"));
}

// The cloud query of the list route: appTypes=PYTHON, page (absent or 0: 1) and size (absent:
// 50, 0: 1, above 200: 200), then keywords, statuses and orderBy when given and not empty.
seed::QueryPairs app_list_query(const AppListQuery& q);

// The refusal of a detail whose "type" is not "python" in any ASCII case; nothing for a Python app.
std::optional<http::Response> refuse_non_python(const json::Value& data, std::string_view app_id);

// The handlers, one per row of the table above.
boost::asio::awaitable<http::Response> app_create(StateRef state, http::Request& req, records::CreateBody body);
boost::asio::awaitable<http::Response> app_list(StateRef state, http::Request& req, AppListQuery q);
boost::asio::awaitable<http::Response> app_detail(StateRef state, http::Request& req, AppDetailQuery q);
boost::asio::awaitable<http::Response> app_versions(StateRef state, http::Request& req, AppIdQuery q);
boost::asio::awaitable<http::Response> app_version_detail(StateRef state, http::Request& req, AppDetailQuery q);
boost::asio::awaitable<http::Response> app_version_current(StateRef state, http::Request& req, AppDetailQuery q);
boost::asio::awaitable<http::Response> app_rollback(StateRef state, http::Request& req, RollbackBody b);

}  // namespace tavik::api::apps
