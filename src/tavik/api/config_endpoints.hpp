#pragma once
// The configuration and language endpoints. All four answer 200 with a JSON object; a refusal
// or a failed save is reported in the body (`success` false), never by the status. The server
// URLs of [seed] and [lorva] are pinned to the build profile: shown, never changed.

#include "tavik/api/common/extract.hpp"

namespace tavik::api {

// GET /api/config
boost::asio::awaitable<http::Response> config_get(StateRef state, http::Request& req);
// POST /api/config: approval time-out and default level, default model and language
boost::asio::awaitable<http::Response> config_update(StateRef state, http::Request& req, json::Value body);
// GET /api/config/lang
boost::asio::awaitable<http::Response> lang_get(StateRef state, http::Request& req);
// PUT /api/config/lang
boost::asio::awaitable<http::Response> lang_put(StateRef state, http::Request& req, json::Value body);

}  // namespace tavik::api
