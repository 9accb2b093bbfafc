#include "tavik/http/loopback_guard.hpp"

#include <poll.h>

#include <algorithm>
#include <memory>

#include "tavik/log/log.hpp"
#include "tavik/net/socket_table.hpp"
#include "tavik/text/ascii.hpp"

namespace tavik::http {

namespace {

constexpr std::string_view kTarget = "tavik::http";

std::string lower(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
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

bool is_own_site(std::string_view sec_fetch_site) {
    return text::iequals(sec_fetch_site, "same-origin") || text::iequals(sec_fetch_site, "none");
}

bool is_loopback_host(std::string_view host) { return is_loopback_authority(host); }

bool is_allowed_origin(std::string_view origin, std::span<const std::string> listed) {
    const std::string o = lower(origin);
    // Only pages of our own: the shell's scheme under its one host ("tavik://" is the deep-link
    // scheme, which names no page), or an origin the user listed for UI development. Any other
    // page, whatever it runs on (another user's server on a loopback port included), is not ours.
    if (o == kShellPageOrigin) return true;
    return std::ranges::any_of(listed, [&](const std::string& l) { return lower(l) == o; });
}

bool is_loopback_address(const boost::asio::ip::address& address) {
    if (address.is_v4()) return address.to_v4().is_loopback();
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
    return v6.is_loopback();
}

PeerCheck check_peer(int fd, const boost::asio::ip::tcp::endpoint& peer, const boost::asio::ip::tcp::endpoint& ours,
                     std::uint32_t user) {
    if (!is_loopback_address(peer.address())) return {PeerVerdict::not_loopback};
#ifdef TAVIK_NO_PEER_USER_CHECK
    // Only the benchmark's comparison build leaves the user check out.
    (void)fd;
    (void)ours;
    (void)user;
    return {PeerVerdict::served};
#else
    // The peer's socket is the one whose local end is the peer and whose remote end is us.
    const auto found = net::find_tcp_socket(peer, ours);
    if (!found) return {PeerVerdict::lookup_failed, 0, found.error()};
    if (const auto& owner = *found) {
        if (owner->uid != user) return {PeerVerdict::other_user, owner->uid};
        return {PeerVerdict::served};
    }
    // No live socket holds the peer's end: a client that closed at once (a port probe) leaves
    // only an orphan, and its end of the stream has reached us by now.
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return {PeerVerdict::gone};
    return {PeerVerdict::unknown_user};
#endif
}

bool RefusalLog::note(const PeerCheck& check, const boost::asio::ip::tcp::endpoint& peer) {
    if (check.verdict == PeerVerdict::served || check.verdict == PeerVerdict::gone ||
        check.verdict == PeerVerdict::not_loopback)
        return false;
    const auto now = now_();
    const std::pair key{check.verdict, check.verdict == PeerVerdict::other_user ? check.uid : 0};
    if (auto it = last_.find(key); it != last_.end() && now - it->second < std::chrono::seconds(1)) return false;
    // One entry per uid that ever knocked: bounded by the machine's users, and cleared if not.
    if (last_.size() >= 4096) last_.clear();
    last_[key] = now;
    const std::string shown = peer.address().is_v6() ? fmt::format("[{}]:{}", peer.address().to_string(), peer.port())
                                                     : fmt::format("{}:{}", peer.address().to_string(), peer.port());
    switch (check.verdict) {
    case PeerVerdict::other_user:
        TLOG_WARN(kTarget, "refused connection from another user", {"uid", check.uid}, {"peer", shown});
        break;
    case PeerVerdict::unknown_user:
        // Serving an unknown user is not an option.
        TLOG_WARN(kTarget, "refused connection whose user is unknown", {"peer", shown});
        break;
    default:
        // Out of descriptors, typically: the client may simply try again.
        TLOG_WARN(kTarget, "closed connection whose user could not be looked up", {"peer", shown},
                  {"error", Error::from_errno(check.error)});
        break;
    }
    return true;
}

namespace {

// A coroutine of its own, with the list among its parameters: the frame holds everything it uses.
boost::asio::awaitable<Response> guard_request(Request& req, const Handler& next,
                                               std::shared_ptr<const std::vector<std::string>> listed) {
    // Two of either would let the first pass the check while something later reads the second.
    std::size_t hosts = 0, origins = 0, sites = 0;
    for (const auto& h : req.headers) {
        if (text::iequals(h.name, "host"))
            ++hosts;
        else if (text::iequals(h.name, "origin"))
            ++origins;
        else if (text::iequals(h.name, "sec-fetch-site"))
            ++sites;
    }
    if (hosts > 1 || origins > 1 || sites > 1) co_return Response::empty(400);
    auto host = req.header("host");
    auto origin = req.header("origin");
    if (!host || !is_loopback_host(*host) || (origin && !is_allowed_origin(*origin, *listed)))
        co_return Response::empty(403);
    // A browser sends no Origin with a plain GET (an <img>, a link, a navigation), but it does
    // say where the request comes from: a foreign page's request is refused unless it also
    // names one of our own pages as its origin.
    if (auto site = req.header("sec-fetch-site"); site && !is_own_site(*site) && !origin)
        co_return Response::empty(403);
    co_return co_await next(req);
}

}  // namespace

Middleware loopback_guard(std::vector<std::string> allowed_origins) {
    auto listed = std::make_shared<const std::vector<std::string>>(std::move(allowed_origins));
    return [listed](Request& req, const Handler& next) { return guard_request(req, next, listed); };
}

}  // namespace tavik::http
