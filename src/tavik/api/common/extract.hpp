#pragma once
// Taking a handler's inputs from the request before it runs. A failed extraction is the reply:
// plain text ("text/plain; charset=utf-8") with 400, 413, 415 or 422, and the handler never runs.
//
//   JSON bodies   content type application/json or */*+json checked first (415, body unread),
//                 then at most kBodyLimit bytes (413), then the strict reader: syntax 400, a value
//                 that does not fit the record 422, both with the key path and position.
//   query strings the query record reader; 400 with the key path.
//
// Declaring a route that takes a record (see routes.cpp):
//
//     r.post("/api/auth/token", with_body<TokenIngestReq>(state, auth::token_ingest));
//     // awaitable<Response> token_ingest(StateRef state, Request& req, TokenIngestReq body);
//
//     r.get("/api/chat/folders", with_query<FolderListQuery>(state, chat::folders));
//     r.post("/api/config", with_json_value(state, config_update));   // any JSON value
//     r.get("/api/status", with_state(state, status));                // nothing extracted

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tavik/error.hpp"
#include "tavik/http/message.hpp"
#include "tavik/json/record.hpp"
#include "tavik/json/value.hpp"

namespace tavik::state {
class AppState;
}
namespace tavik::link {
class LinkState;
}
namespace tavik::pyapp {
class RunTable;
}

namespace tavik::api {

using StateRef = std::shared_ptr<state::AppState>;
using RunsRef = std::shared_ptr<pyapp::RunTable>;
using LinkRef = std::shared_ptr<link::LinkState>;

// What the handlers work on, made once by the server start: the shared state, the table of app
// runs and the cloud link's own state (sign-in and sign-out start and stop the link). A route
// binds the part its handler takes (see the adapters below).
struct ApiContext {
    StateRef state = {};
    RunsRef runs = {};
    LinkRef link = {};  // only the sign-in and sign-out routes use it
};

// The request-body limit of every route of the local API (2 MiB).
inline constexpr std::size_t kBodyLimit = 2'097'152;

// A rejection reply: plain text with its own status.
using Rejection = http::Response;
template <class T>
using Extracted = std::expected<T, Rejection>;

// application/json, or any application/*+json, parameters allowed; media type names compared
// without regard to ASCII case.
bool is_json_content_type(std::optional<std::string_view> content_type);

// The rejection replies.
Rejection reject_query(const json::ReadError& error);
Rejection reject_json(const json::ReadError& error);
Rejection reject_content_type();
Rejection reject_too_large();
Rejection reject_body_io(std::string_view detail);
Rejection reject_multipart_boundary();

// The body of a JSON route as bytes: the content type checked before the body is touched.
boost::asio::awaitable<Extracted<std::string>> json_body_bytes(http::Request& req);

template <class T>
Extracted<T> parse_json_body(std::string_view bytes) {
    auto v = json::read_detailed<T>(bytes, /*track_path=*/true);
    if (!v) return std::unexpected(reject_json(v.error()));
    return std::move(*v);
}

template <class T>
boost::asio::awaitable<Extracted<T>> json_body(http::Request& req) {
    auto bytes = co_await json_body_bytes(req);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    co_return parse_json_body<T>(*bytes);
}

// The body as one free JSON value (a bare string or number included).
boost::asio::awaitable<Extracted<json::Value>> json_value_body(http::Request& req);

template <json::Record T>
Extracted<T> query(const http::Request& req) {
    auto v = json::read_query<T>(req.query);
    if (!v) return std::unexpected(reject_query(v.error()));
    return std::move(*v);
}

// --- route adapters ------------------------------------------------------------------------------
// Each binds one value into the handler (`bound`: the state, the run table or the whole context)
// and hands it on as the handler's first argument.

namespace detail {
template <class Body, class F, class Bound>
boost::asio::awaitable<http::Response> run_with_body(F f, Bound bound, http::Request& req) {
    auto body = co_await json_body<Body>(req);
    if (!body) co_return std::move(body.error());
    co_return co_await f(std::move(bound), req, std::move(*body));
}
template <class F, class Bound>
boost::asio::awaitable<http::Response> run_with_json_value(F f, Bound bound, http::Request& req) {
    auto body = co_await json_value_body(req);
    if (!body) co_return std::move(body.error());
    co_return co_await f(std::move(bound), req, std::move(*body));
}
template <class Query, class F, class Bound>
boost::asio::awaitable<http::Response> run_with_query(F f, Bound bound, http::Request& req) {
    auto q = query<Query>(req);
    if (!q) co_return std::move(q.error());
    co_return co_await f(std::move(bound), req, std::move(*q));
}
}  // namespace detail

// f(Bound, Request&, Body) -> awaitable<Response>
template <class Body, class Bound, class F>
http::Handler with_body(Bound bound, F f) {
    return [bound = std::move(bound), f = std::move(f)](http::Request& req) {
        return detail::run_with_body<Body>(f, bound, req);
    };
}

// f(Bound, Request&, json::Value) -> awaitable<Response>
template <class Bound, class F>
http::Handler with_json_value(Bound bound, F f) {
    return [bound = std::move(bound), f = std::move(f)](http::Request& req) {
        return detail::run_with_json_value(f, bound, req);
    };
}

// f(Bound, Request&, Query) -> awaitable<Response>
template <class Query, class Bound, class F>
http::Handler with_query(Bound bound, F f) {
    return [bound = std::move(bound), f = std::move(f)](http::Request& req) {
        return detail::run_with_query<Query>(f, bound, req);
    };
}

// f(Bound, Request&) -> awaitable<Response>
template <class Bound, class F>
http::Handler with_state(Bound bound, F f) {
    return [bound = std::move(bound), f = std::move(f)](http::Request& req) { return f(bound, req); };
}

}  // namespace tavik::api
