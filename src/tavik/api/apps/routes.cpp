/*
 * Adds the app store routes by running three group functions on one router, which fixes the order
 * of registration.
 */
#include "tavik/api/apps/routes.hpp"

#include "tavik/api/apps/content_save.hpp"
#include "tavik/api/apps/relay.hpp"
#include "tavik/api/apps/turn_pipe.hpp"

namespace tavik::api::apps {

void add_app_store_routes(http::Router& r, const StateRef& state) {
    add_app_relay_routes(r, state);
    add_content_save_route(r, state);
    add_turn_routes(r, state);
}

}  // namespace tavik::api::apps
