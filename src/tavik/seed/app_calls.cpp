/*
 * Sends the app requests through a SeedRestClient passed in by reference, in two styles. Plain
 * calls hand a path to the client's typed helpers and return the result unchanged. Streaming calls
 * share one helper that builds the request itself and opens it on the underlying HTTP client, so
 * the caller gets the live stream and reads the events from it. Nothing is kept between calls, and
 * the referenced client and body must outlive the awaited coroutine.
 */
#include "tavik/seed/app_calls.hpp"

#include "tavik/redact/redact.hpp"
#include "tavik/text/body_quote.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::seed {

namespace asio = boost::asio;

asio::awaitable<SeedResult<json::Value>> create_app(const SeedRestClient& rest, const json::Value& body) {
    co_return co_await rest.post_json<json::Value>("/kelm/user/app", body);
}

namespace {

asio::awaitable<SeedResult<std::unique_ptr<net::HttpStream>>> open_turn_stream(const SeedRestClient& rest,
                                                                               std::string_view path,
                                                                               std::string_view what,
                                                                               const json::Value& body) {
    auto req = rest.request("POST", path);
    req.headers.push_back({"Accept", "text/event-stream"});
    req = SeedRestClient::with_json(std::move(req), json::write(body));
    auto opened = co_await rest.http().open(std::move(req));
    // A failed open has no HTTP status, so the error carries only a message, for example "seed
    // open_generate_stream failed: " followed by the transport's text.
    if (!opened)
        co_return std::unexpected(
            SeedRestError{{}, {}, {}, "seed " + std::string(what) + " failed: " + opened.error().message()});
    auto stream = std::move(*opened);
    int status = stream->status();
    if (status >= 200 && status <= 299) co_return stream;
    auto text = co_await stream->read_all();
    SeedRestError err;
    if (status > 0) err.status = static_cast<std::uint16_t>(status);
    // Redaction runs before quoting, so secrets are looked for in the unquoted text. When reading
    // the body fails too, the detail stays empty and the status is still reported.
    err.detail = text ? text::quote_body(redact::redact_secrets(text::decode_utf8_lossy(*text))) : std::string();
    co_return std::unexpected(std::move(err));
}

}  // namespace

asio::awaitable<SeedResult<std::unique_ptr<net::HttpStream>>> open_generate_stream(const SeedRestClient& rest,
                                                                                   const json::Value& body) {
    co_return co_await open_turn_stream(rest, "/kelm/user/app/message", "open_generate_stream", body);
}

asio::awaitable<SeedResult<std::unique_ptr<net::HttpStream>>> open_discussion_stream(const SeedRestClient& rest,
                                                                                     const json::Value& body) {
    co_return co_await open_turn_stream(rest, "/kelm/user/app/discuss", "open_discussion_stream", body);
}

asio::awaitable<SeedResult<json::Value>> get_app_detail(const SeedRestClient& rest, std::string_view app_id) {
    // (Built outside the co_await: HACKING.md, coroutine rule 4.)
    QueryPairs query;
    query.emplace_back(std::string("id"), std::string(app_id));
    co_return co_await rest.get_query<json::Value>("/kelm/user/app/detail", query);
}

asio::awaitable<SeedResult<json::Value>> list_version_snapshots(const SeedRestClient& rest) {
    co_return co_await rest.get<json::Value>("/kelm/user/app/version/snapshots");
}

}  // namespace tavik::seed
