#include "tavik/http/loopback_guard.hpp"

#include <algorithm>

#include "tavik/log/log.hpp"
#include "tavik/net/socket_table.hpp"
#include "tavik/text/ascii.hpp"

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
    // The desktop shell serves its pages from its own scheme under one host; "tavik://" is the
    // deep-link scheme, which names no page of ours.
    if (o == "tavik-app://localhost") return true;
    constexpr std::string_view kHttp = "http://";
    if (!o.starts_with(kHttp)) return false;
    std::string_view authority = std::string_view(o).substr(kHttp.size());
    if (authority.ends_with('/')) authority.remove_suffix(1);
    return is_loopback_authority(authority);
}

bool is_loopback_address(const boost::asio::ip::address& address) {
    if (address.is_v4()) return address.to_v4().is_loopback();
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
    return v6.is_loopback();
}

bool admit_connection(const boost::asio::ip::tcp::endpoint& peer, const boost::asio::ip::tcp::endpoint& ours,
                      std::uint32_t user) {
    // A daemon listening on a network address still serves only this machine, whatever Host says.
    if (!is_loopback_address(peer.address())) return false;
#ifdef TAVIK_NO_PEER_USER_CHECK
    // Only the benchmark's comparison build leaves the user check out.
    (void)ours;
    (void)user;
    return true;
#else
    auto peer_text = [&] {
        const auto a = peer.address();
        return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), peer.port()) : fmt::format("{}:{}", a.to_string(), peer.port());
    };
    // The peer's socket is the one whose local end is the peer and whose remote end is us.
    const auto owner = net::find_tcp_socket(peer, ours);
    if (!owner) {
        // Gone already, or the kernel would not say: serving an unknown user is not an option.
        TLOG_WARN("tavik::http", "refused connection whose user is unknown", {"peer", peer_text()});
        return false;
    }
    if (owner->uid != user) {
        TLOG_WARN("tavik::http", "refused connection from another user", {"uid", owner->uid}, {"peer", peer_text()});
        return false;
    }
    return true;
#endif
}

Response refused_reply() { return Response::empty(403); }

boost::asio::awaitable<Response> loopback_guard(Request& req, const Handler& next) {
    // Two of either would let the first pass the check while something later reads the second.
    std::size_t hosts = 0, origins = 0;
    for (const auto& h : req.headers) {
        if (text::iequals(h.name, "host")) ++hosts;
        else if (text::iequals(h.name, "origin")) ++origins;
    }
    if (hosts > 1 || origins > 1) co_return Response::empty(400);
    auto host = req.header("host");
    auto origin = req.header("origin");
    if (!host || !is_loopback_host(*host) || (origin && !is_allowed_origin(*origin))) co_return refused_reply();
    co_return co_await next(req);
}

}  // namespace tavik::http
