#include "tavik/seed/link_socket.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavik/seed/link_socket_open.hpp"

namespace tavik::seed {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

using detail::OpenResult;

asio::awaitable<OpenResult> open_on_strand(detail::LinkStrand strand, SocketOpenRequest request) {
    tcp::resolver resolver(strand);
    // as_tuple hands the resolver's error back as a value, so a failed lookup becomes a
    // SocketOpenError below and not an exception.
    auto [resolve_ec, endpoints] = co_await resolver.async_resolve(request.url.host, std::to_string(request.url.port),
                                                                   asio::as_tuple(asio::use_awaitable));
    // Tested before the resolver's error, so a lookup that fails after the deadline counts as
    // TimedOut, not Failed.
    if (Clock::now() >= request.deadline)
        co_return std::unexpected(SocketOpenError{SocketOpenError::Kind::TimedOut, 0, {}});
    if (resolve_ec) co_return std::unexpected(detail::open_failure(resolve_ec.message()));
    if (endpoints.empty()) co_return std::unexpected(detail::open_failure("no address for " + request.url.host));

    if (!request.url.tls) {
        auto open = detail::open_plain_socket(strand, std::move(request), std::move(endpoints));
        co_return co_await std::move(open);
    }
    auto open = detail::open_tls_socket(strand, std::move(request), std::move(endpoints));
    co_return co_await std::move(open);
}

}  // namespace

Result<WsUrl> parse_ws_url(std::string_view url) {
    WsUrl out;
    std::string_view rest;
    if (url.starts_with("ws://")) {
        rest = url.substr(5);
    } else if (url.starts_with("wss://")) {
        out.tls = true;
        rest = url.substr(6);
    } else {
        return failf("URL scheme is not ws or wss: {}", url);
    }
    const std::size_t path_at = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, path_at);
    std::string_view target = path_at == std::string_view::npos ? std::string_view("/") : rest.substr(path_at);
    // A fragment is not sent: "/a?b#c" becomes "/a?b", and "#c" alone becomes empty and then "/".
    if (const std::size_t hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
    out.target = std::string(target);
    if (out.target.empty() || out.target.front() == '?') out.target.insert(0, "/");
    if (authority.find('@') != std::string_view::npos) return failf("URL carries user information: {}", url);

    std::string_view port_text;
    if (authority.starts_with("[")) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return failf("unclosed IPv6 address in URL: {}", url);
        // For "[::1]:9" the bracket closes at index 4, so the host is the 3 characters from index
        // 1, "::1", and ":9" is left for the port.
        out.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return failf("invalid authority in URL: {}", url);
            port_text = after.substr(1);
        }
    } else {
        const std::size_t colon = authority.rfind(':');
        out.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    }
    if (out.host.empty()) return failf("URL has no host: {}", url);
    out.port = out.tls ? 443 : 80;
    if (!port_text.empty()) {
        unsigned long port = 0;
        for (char c : port_text) {
            if (c < '0' || c > '9') return failf("invalid port in URL: {}", url);
            port = port * 10 + static_cast<unsigned long>(c - '0');
            // Checked at each digit, so the sum never exceeds 655359 and cannot overflow however
            // long the text is.
            if (port > 65535) return failf("invalid port in URL: {}", url);
        }
        if (port == 0) return failf("invalid port in URL: {}", url);
        out.port = static_cast<std::uint16_t>(port);
    }
    return out;
}

// The caller may be on another executor: co_spawn runs the open on the new strand, and the caller
// resumes on its own.
asio::awaitable<OpenResult> open_link_socket(asio::any_io_executor ex, SocketOpenRequest request) {
    detail::LinkStrand strand = asio::make_strand(ex);
    auto task = open_on_strand(strand, std::move(request));
    co_return co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

}  // namespace tavik::seed
