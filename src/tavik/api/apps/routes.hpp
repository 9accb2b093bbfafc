#pragma once
// Every /api/apps route, in the router's order: the relays, the content save, the two turns.

#include "tavik/api/common/extract.hpp"
#include "tavik/http/router.hpp"

namespace tavik::api::apps {

void add_app_store_routes(http::Router& r, const StateRef& state);

}  // namespace tavik::api::apps
