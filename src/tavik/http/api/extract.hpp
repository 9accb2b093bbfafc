#pragma once
// Taking a handler's inputs from the request before it runs. A failed extraction is the reply:
// plain text ("text/plain; charset=utf-8") with 400, 413, 415 or 422, and the handler never runs.
//
//   JSON bodies   content type application/json or */*+json checked first (415, body unread),
//                 then at most kBodyLimit bytes (413), then the strict reader: syntax 400, a value
//                 that does not fit the record 422, both with the key path and position.
//   query strings the query record reader; 400 with the key path.
//
// Declaring a route that takes a record (see api_router.cpp):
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

namespace tavik::http::api {

using StateRef = std::shared_ptr<state::AppState>;

// The request-body limit of every route of the local API (2 MiB).
inline constexpr std::size_t kBodyLimit = 2'097'152;

// A rejection reply: plain text with its own status.
using Rejection = Response;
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
boost::asio::awaitable<Extracted<std::string>> json_body_bytes(Request& req);

template <class T>
Extracted<T> parse_json_body(std::string_view bytes) {
    auto v = json::read_detailed<T>(bytes, /*track_path=*/true);
    if (!v) return std::unexpected(reject_json(v.error()));
    return std::move(*v);
}

template <class T>
boost::asio::awaitable<Extracted<T>> json_body(Request& req) {
    auto bytes = co_await json_body_bytes(req);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    co_return parse_json_body<T>(*bytes);
}

// The body as one free JSON value (a bare string or number included).
boost::asio::awaitable<Extracted<json::Value>> json_value_body(Request& req);

template <json::Record T>
Extracted<T> query(const Request& req) {
    auto v = json::read_query<T>(req.query);
    if (!v) return std::unexpected(reject_query(v.error()));
    return std::move(*v);
}

// --- route adapters ------------------------------------------------------------------------------

namespace detail {
template <class Body, class F>
boost::asio::awaitable<Response> run_with_body(F f, StateRef state, Request& req) {
    auto body = co_await json_body<Body>(req);
    if (!body) co_return std::move(body.error());
    co_return co_await f(std::move(state), req, std::move(*body));
}
template <class F>
boost::asio::awaitable<Response> run_with_json_value(F f, StateRef state, Request& req) {
    auto body = co_await json_value_body(req);
    if (!body) co_return std::move(body.error());
    co_return co_await f(std::move(state), req, std::move(*body));
}
template <class Query, class F>
boost::asio::awaitable<Response> run_with_query(F f, StateRef state, Request& req) {
    auto q = query<Query>(req);
    if (!q) co_return std::move(q.error());
    co_return co_await f(std::move(state), req, std::move(*q));
}
}  // namespace detail

// f(StateRef, Request&, Body) -> awaitable<Response>
template <class Body, class F>
Handler with_body(StateRef state, F f) {
    return [state = std::move(state), f = std::move(f)](Request& req) {
        return detail::run_with_body<Body>(f, state, req);
    };
}

// f(StateRef, Request&, json::Value) -> awaitable<Response>
template <class F>
Handler with_json_value(StateRef state, F f) {
    return [state = std::move(state), f = std::move(f)](Request& req) {
        return detail::run_with_json_value(f, state, req);
    };
}

// f(StateRef, Request&, Query) -> awaitable<Response>
template <class Query, class F>
Handler with_query(StateRef state, F f) {
    return [state = std::move(state), f = std::move(f)](Request& req) {
        return detail::run_with_query<Query>(f, state, req);
    };
}

// f(StateRef, Request&) -> awaitable<Response>
template <class F>
Handler with_state(StateRef state, F f) {
    return [state = std::move(state), f = std::move(f)](Request& req) { return f(state, req); };
}

}  // namespace tavik::http::api

