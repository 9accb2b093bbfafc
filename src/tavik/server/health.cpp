#include "tavik/server/health.hpp"

#include "tavik/build_info.hpp"

namespace tavik::server {

boost::asio::awaitable<http::Response> health(http::Request&) {
    // Keys in ascending order; profile and version are fixed words without characters to escape.
    co_return http::Response::json(
        200, fmt::format(R"({{"build_profile":"{}","status":"ok","version":"{}"}})", build::kProfile, build::kVersion));
}

}  // namespace tavik::server
