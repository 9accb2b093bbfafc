/*
 * Decides whether a request may reach the callback handlers. The middleware holds the shared run
 * table and starts guard_call for each request, which judges the peer, the two headers and the
 * token in that order and calls the next handler only when all of them pass. The table is asked
 * anew on each call, so registering or removing a run takes effect without rebuilding the router.
 */
#include "tavik/api/py_app/internal/guard.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>

#include "tavik/api/common/error_reply.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/log/log.hpp"
#include "tavik/pyapp/run_table.hpp"

namespace tavik::api::py_app::internal {

namespace asio = boost::asio;

namespace {

// Present, not empty, and only visible ASCII or tab: anything else counts as missing.
std::optional<std::string_view> run_header(const http::Request& req, std::string_view name) {
    std::optional<std::string_view> v = req.header(name);
    if (!v || v->empty()) return std::nullopt;
    for (unsigned char c : *v)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
    return v;
}

asio::awaitable<http::Response> guard_call(RunsRef runs, http::Request& req, const http::Handler& next) {
    // A server that attaches no peer cannot be judged; that is its fault, not the caller's.
    if (!req.peer) co_return http::Response::text(500, "request has no peer address");
    const std::string peer = http::peer_text(*req.peer);
    if (!is_loopback_peer(req.peer->ip)) {
        TLOG_WARN(kInternalLog, "PyApp internal call from non-loopback address", {"peer", peer});
        co_return internal_unauthorized();
    }
    std::optional<std::string_view> run_id = run_header(req, "x-tavik-run-id");
    if (!run_id) {
        TLOG_WARN(kInternalLog, "PyApp internal call missing X-Tavik-Run-Id", {"peer", peer});
        co_return internal_unauthorized();
    }
    std::string id(*run_id);
    std::optional<std::string_view> token = run_header(req, "x-tavik-run-token");
    if (!token) {
        TLOG_WARN(kInternalLog, "PyApp internal call missing X-Tavik-Run-Token", {"run_id", id});
        co_return internal_unauthorized();
    }
    if (!runs->check_run_token(id, *token)) {
        TLOG_WARN(kInternalLog, "PyApp internal call token mismatch", {"run_id", id});
        co_return internal_unauthorized();
    }
    // Attached only after the token has matched, so a handler that finds RunIdExt may rely on the
    // id. The id is moved out here and must not be used below.
    req.extensions.insert(RunIdExt{std::move(id)});
    co_return co_await next(req);
}

}  // namespace

bool is_loopback_peer(std::string_view ip) {
    const std::string text(ip);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    // Comparing the parsed bytes accepts any spelling of ::1, such as 0:0:0:0:0:0:0:1. Text that
    // is no address, "localhost" included, falls through to false.
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
    return false;
}

http::Response internal_unauthorized() {
    return error_reply(403, "pyapp.internal_unauthorized", i18n::localize("pyapp.http.internal_unauthorized"));
}

http::Middleware guard_pyapp_internal(RunsRef runs) {
    return
        [runs = std::move(runs)](http::Request& req, const http::Handler& next) { return guard_call(runs, req, next); };
}

}  // namespace tavik::api::py_app::internal
