#pragma once
// The sign-in check of every /api/apps route: a copy of the signed-in app store client, or the
// finished 401 reply. The slot's lock is held only while the client is copied, never across a
// cloud call; a request keeps its copy to the end even when the user signs out meanwhile.

#include <expected>
#include <string_view>

#include "tavik/api/common/extract.hpp"
#include "tavik/http/message.hpp"
#include "tavik/seed/rest_client.hpp"

namespace tavik::api::apps {

// The log target of the app store routes.
inline constexpr std::string_view kAppsTarget = "tavik::http::apps";

// 401 {"errorCode":"apps.not_logged_in","message":<translated apps.error.not_logged_in>,…}
http::Response apps_not_logged_in_reply();

std::expected<seed::SeedRestClient, http::Response> require_login_apps(const StateRef& state);

}  // namespace tavik::api::apps
