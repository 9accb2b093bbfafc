/*
 * Builds responses, reads request bodies and composes handlers for the HTTP layer. Both header
 * lookups go through `text::find_header`, and the json and text responses share `with_body`, which
 * sets the content type first. Body reads are coroutines that delegate to the request's
 * `BodySource`; a source that only implements `read_all` still works for piecewise readers through
 * the default `read_some`.
 */
#include "tavik/http/message.hpp"

#include <limits>

#include "tavik/text/headers.hpp"

namespace tavik::http {

std::string peer_text(const PeerAddress& peer) {
    // An IPv6 address has colons of its own, so without the brackets the port could not be told
    // from the last group.
    if (peer.ip.find(':') != std::string::npos) return "[" + peer.ip + "]:" + std::to_string(peer.port);
    return peer.ip + ":" + std::to_string(peer.port);
}

std::optional<std::string_view> Request::header(std::string_view name) const {
    return text::find_header(headers, name);
}

boost::asio::awaitable<std::expected<std::optional<std::string>, BodyError>> BodySource::read_some() {
    // The first call hands over all that `read_all` gives; the next finds the flag set and reports
    // the end, so a loop reading until nullopt stops after one piece.
    if (whole_given_) co_return std::optional<std::string>{};
    whole_given_ = true;
    auto all = co_await read_all(std::numeric_limits<std::size_t>::max());
    if (!all) co_return std::unexpected(all.error());
    co_return std::optional<std::string>(std::move(*all));
}

boost::asio::awaitable<std::expected<std::string, BodyError>> Request::read_body(std::size_t limit) {
    // A request without a body source reads as an empty body, not as an error.
    if (!body_source) co_return std::string();
    co_return co_await body_source->read_all(limit);
}

// Room for the headers the layers around the routes add (CORS), so that they cost no regrowth.
constexpr std::size_t kUsualHeaders = 4;

Response Response::empty(int status) {
    Response r;
    r.status = status;
    r.headers.reserve(kUsualHeaders);
    return r;
}

namespace {

Response with_body(int status, const char* content_type, std::string body) {
    Response r;
    r.status = status;
    r.headers.reserve(kUsualHeaders);
    r.headers.push_back({"content-type", content_type});
    r.body = std::move(body);
    return r;
}

}  // namespace

Response Response::json(int status, std::string body) { return with_body(status, "application/json", std::move(body)); }

Response Response::text(int status, std::string body) {
    return with_body(status, "text/plain; charset=utf-8", std::move(body));
}

std::optional<std::string_view> Response::header(std::string_view name) const {
    return text::find_header(headers, name);
}

void Response::set_header(std::string_view name, std::string value) {
    // Drops every header of that name, in whatever case, so one value remains; it moves to the end
    // of the list.
    std::erase_if(headers, [&](const Header& h) { return text::iequals(h.name, name); });
    headers.push_back({std::string(name), std::move(value)});
}

void Response::add_header(std::string_view name, std::string value) {
    headers.push_back({std::string(name), std::move(value)});
}

// Hands on the layer's own coroutine rather than awaiting it in one more: `inner` lives in this
// handler, which outlives every request it serves.
Handler wrap(Middleware mw, Handler inner) {
    return [mw = std::move(mw), inner = std::move(inner)](Request& req) { return mw(req, inner); };
}

}  // namespace tavik::http
