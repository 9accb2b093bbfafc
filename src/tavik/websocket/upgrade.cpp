/*
 * Decides whether a request may become a WebSocket and, if so, prepares the switch. The route's
 * handler runs the handshake checks first and returns their refusal unchanged; otherwise it
 * subscribes to the event broadcast and puts a callback on the 101 response. That callback later
 * receives the open socket and hands it, with the subscription, to the connection loop.
 */
#include "tavik/websocket/upgrade.hpp"

#include "tavik/log/log.hpp"
#include "tavik/text/ascii.hpp"

namespace tavik::websocket {

namespace {

bool contains_ignoring_case(std::string_view haystack, std::string_view needle) {
    if (needle.size() > haystack.size()) return false;
    // Adding the needle's length keeps the last window inside the haystack: for "keep-alive,
    // Upgrade" (19 characters) and "upgrade" (7), i runs up to 12, where the match is.
    for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i)
        if (text::iequals(haystack.substr(i, needle.size()), needle)) return true;
    return false;
}

// A key is the Base64 form of 16 bytes: 22 characters of the alphabet and "==".
bool is_valid_key(std::string_view key) {
    // Fixing the length and the ending first leaves just the leading 22 characters to test, so an
    // earlier '=' is refused too.
    if (key.size() != 24 || !key.ends_with("==")) return false;
    for (char c : key.substr(0, 22))
        if (!(c >= 'A' && c <= 'Z') && !(c >= 'a' && c <= 'z') && !(c >= '0' && c <= '9') && c != '+' && c != '/')
            return false;
    return true;
}

std::size_t header_count(const http::Request& req, std::string_view name) {
    std::size_t n = 0;
    for (const auto& h : req.headers)
        if (text::iequals(h.name, name)) ++n;
    return n;
}

}  // namespace

std::optional<http::Response> check_handshake(const http::Request& req) {
    if (req.method != "GET") return http::Response::text(405, "Request method must be `GET`");
    // The opening handshake is an HTTP/1.1 request; a 1.0 client cannot switch protocols.
    if (req.version < 11) return http::Response::text(400, "HTTP version must be 1.1 or higher");
    const auto connection = req.header("connection");
    // Connection may be a list such as "keep-alive, Upgrade", hence the substring search; Upgrade
    // below has to match as a whole.
    if (!connection || !contains_ignoring_case(*connection, "upgrade"))
        return http::Response::text(400, "Connection header did not include 'upgrade'");
    const auto upgrade = req.header("upgrade");
    if (!upgrade || !text::iequals(*upgrade, "websocket"))
        return http::Response::text(400, "`Upgrade` header did not include 'websocket'");
    if (!req.header("sec-websocket-key")) return http::Response::text(400, "`Sec-WebSocket-Key` header missing");
    // The presence check above must stay first, as this dereferences the header. A repeated key is
    // refused even when both copies are equal.
    if (header_count(req, "sec-websocket-key") > 1 || !is_valid_key(*req.header("sec-websocket-key")))
        return http::Response::text(400, "`Sec-WebSocket-Key` header is invalid");
    const auto version = req.header("sec-websocket-version");
    if (!version || *version != "13")
        return http::Response::text(400, "`Sec-WebSocket-Version` header did not include '13'");
    return std::nullopt;
}

http::Router ws_routes(async::BroadcastSender events, std::shared_ptr<state::AppState> state,
                       std::shared_ptr<link::LinkState> link, ConnectionOptions options) {
    http::Router router;
    router.any("/ws",
               [events = std::move(events), state = std::move(state), link = std::move(link),
                options](http::Request& req) -> boost::asio::awaitable<http::Response> {
                   if (auto refusal = check_handshake(req)) co_return std::move(*refusal);
                   TLOG_INFO("tavik::ws", "client connecting via WebSocket", {"inbound", "local-ws"});
                   http::Response switching = http::Response::empty(101);
                   // Subscribed before the 101 goes out: a frame published once the client has its answer
                   // reaches it. A switch that fails drops the subscription with the handler.
                   auto subscription = std::make_shared<async::BroadcastReceiver>(events.subscribe());
                   switching.upgrade = [events, state, link, options,
                                        subscription](std::shared_ptr<http::WebSocket> ws) {
                       // Moving the receiver out empties the shared one, so this callback can
                       // serve a single connection; the other captures are copied or shared.
                       return run_ws_connection(std::move(ws), events, std::move(*subscription), state, link, options);
                   };
                   co_return switching;
               });
    return router;
}

}  // namespace tavik::websocket
