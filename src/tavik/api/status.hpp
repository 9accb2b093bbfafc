#pragma once
// GET /api/status: the daemon is running, its version and build profile, uptime, device id and
// whether a cloud link client is installed.

#include "tavik/api/common/extract.hpp"

namespace tavik::api {

boost::asio::awaitable<http::Response> status(StateRef state, http::Request& req);

// Whole seconds from `start` to `now`, truncated toward zero (negative when the clock went back).
std::int64_t uptime_secs(std::chrono::system_clock::time_point start, std::chrono::system_clock::time_point now);

}  // namespace tavik::api
