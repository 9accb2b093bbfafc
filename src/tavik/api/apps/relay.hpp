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

#include "tavik/api/extract.hpp"
#include "tavik/api/request_records.hpp"
#include "tavik/http/router.hpp"
#include "tavik/seed/rest_client.hpp"

namespace tavik::api::apps {

// The cloud query of the list route: appTypes=PYTHON, page (absent or 0: 1) and size (absent:
// 50, 0: 1, above 200: 200), then keywords, statuses and orderBy when given and not empty.
seed::QueryPairs app_list_query(const AppListQuery& q);

// The refusal of a detail whose "type" is not "python" in any ASCII case; nothing for a Python app.
std::optional<http::Response> refuse_non_python(const json::Value& data, std::string_view app_id);

void add_app_relay_routes(http::Router& r, const StateRef& state);

}  // namespace tavik::api::apps
