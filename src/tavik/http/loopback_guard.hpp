#pragma once
// The local API serves loopback callers only and refuses cross-site use by browsers: a request
// whose Host is not a loopback name, or whose Origin is present and not one of ours, gets 403
// before anything else sees it. Requests without Origin (command line, scripts) pass.

#include <string_view>

#include "tavik/http/message.hpp"

namespace tavik::http {

bool is_loopback_host(std::string_view host);
bool is_allowed_origin(std::string_view origin);

boost::asio::awaitable<Response> loopback_guard(Request& req, const Handler& next);

}  // namespace tavik::http
