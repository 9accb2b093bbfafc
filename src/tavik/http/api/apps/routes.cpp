/*
 * Puts the relay, content-save and turn routes on one router, handing each group the same shared
 * state reference.
 */
#include "tavik/http/api/apps/routes.hpp"

#include "tavik/http/api/apps/content_save.hpp"
#include "tavik/http/api/apps/relay.hpp"
#include "tavik/http/api/apps/turn_pipe.hpp"

namespace tavik::http::api::apps {

void add_app_store_routes(Router& r, const StateRef& state) {
    add_app_relay_routes(r, state);
    add_content_save_route(r, state);
    add_turn_routes(r, state);
}

}  // namespace tavik::http::api::apps
