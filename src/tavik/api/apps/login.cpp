/*
 * Turns the slot of the app store client into either a client the route can use or a finished 401
 * reply, which the callers return unchanged.
 */
#include "tavik/api/apps/login.hpp"

#include "tavik/api/common/error_reply.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/state/app_state.hpp"

namespace tavik::api::apps {

http::Response apps_not_logged_in_reply() {
    return error_reply(401, "apps.not_logged_in", i18n::localize("apps.error.not_logged_in"));
}

std::expected<seed::SeedRestClient, http::Response> require_login_apps(const StateRef& state) {
    auto client = state->app_store_client().get();
    if (!client) return std::unexpected(apps_not_logged_in_reply());
    return std::move(*client);
}

}  // namespace tavik::api::apps
