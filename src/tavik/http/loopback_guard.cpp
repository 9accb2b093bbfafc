#include "tavik/http/loopback_guard.hpp"

#include <algorithm>

namespace tavik::http {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    return out;
}

// "name" or "name:port" with a decimal port.
bool is_loopback_authority(std::string_view authority) {
    std::string a = lower(authority);
    std::string_view name = a;
    if (name.starts_with('[')) {
        auto close = name.find(']');
        if (close == std::string_view::npos) return false;
        std::string_view rest = name.substr(close + 1);
        name = name.substr(0, close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':' || rest.size() == 1) return false;
            if (!std::ranges::all_of(rest.substr(1), [](char c) { return c >= '0' && c <= '9'; })) return false;
        }
        return name == "[::1]";
    }
    if (auto colon = name.find(':'); colon != std::string_view::npos) {
        std::string_view port = name.substr(colon + 1);
        if (port.empty() || !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) return false;
        name = name.substr(0, colon);
    }
    return name == "127.0.0.1" || name == "localhost";
}

}  // namespace

bool is_loopback_host(std::string_view host) { return is_loopback_authority(host); }

bool is_allowed_origin(std::string_view origin) {
    std::string o = lower(origin);
    // The desktop shell serves its pages from its own scheme.
    if (o.starts_with("tavik://")) return true;
    constexpr std::string_view kHttp = "http://";
    if (!o.starts_with(kHttp)) return false;
    std::string_view authority = std::string_view(o).substr(kHttp.size());
    if (authority.ends_with('/')) authority.remove_suffix(1);
    return is_loopback_authority(authority);
}

boost::asio::awaitable<Response> loopback_guard(Request& req, const Handler& next) {
    auto host = req.header("host");
    auto origin = req.header("origin");
    if (!host || !is_loopback_host(*host) || (origin && !is_allowed_origin(*origin))) co_return Response::empty(403);
    co_return co_await next(req);
}

}  // namespace tavik::http
