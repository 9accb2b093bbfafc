#pragma once
// The configuration and language endpoints. All four answer 200 with a JSON object; a refusal
// or a failed save is reported in the body (`success` false), never by the status. The server
// URLs of [seed] and [lorva] are pinned to the build profile: shown, never changed.

#include "tavik/http/api/extract.hpp"

namespace tavik::http::api {

// GET /api/config
boost::asio::awaitable<Response> config_get(StateRef state, Request& req);
// POST /api/config: approval time-out and default level, default model and language
boost::asio::awaitable<Response> config_update(StateRef state, Request& req, json::Value body);
// GET /api/config/lang
boost::asio::awaitable<Response> lang_get(StateRef state, Request& req);
// PUT /api/config/lang
boost::asio::awaitable<Response> lang_put(StateRef state, Request& req, json::Value body);

}  // namespace tavik::http::api
