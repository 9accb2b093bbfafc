/*
 * Talks to the lorva HTTP API: each public call builds a request, sends it and turns the reply
 * into a typed value or a LorvaError. A request passes through exchange, which logs, sends and
 * decodes the body to text, and then unwrap, which opens the JSON envelope and returns its data.
 * Replies that wrap a single value get one more step that takes it out. The client's methods are
 * plain functions that return an awaitable: the request is built at the call, while sending starts
 * when the result is awaited.
 */
#include "tavik/lorva/client.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <span>

#include <fmt/format.h>

#include "tavik/i18n/localize.hpp"
#include "tavik/json/writer.hpp"
#include "tavik/lorva/body_text.hpp"
#include "tavik/net/outbound_log.hpp"
#include "tavik/redact/redact.hpp"
#include "tavik/text/ascii.hpp"
#include "tavik/text/body_quote.hpp"
#include "tavik/text/debug_quote.hpp"
#include "tavik/text/http_status.hpp"

namespace tavik::lorva {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLabel = "lorva";
// Shared by two calls that differ in method: POST asks for a code, PUT signs in with it.
constexpr std::string_view kSigninPath = "/qorm/user/signin/email/verifying/code";

// Seconds from the configuration as the client's milliseconds; absurd values are capped
// instead of overflowing.
std::chrono::milliseconds seconds_to_ms(std::uint64_t secs) {
    // The largest count of seconds whose product with 1000 still fits a signed 64-bit integer. 30
    // becomes 30000, while anything above the cap is cut to it before the multiplication.
    constexpr std::uint64_t kMaxSecs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1000;
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(secs, kMaxSecs) * 1000));
}

// The status is set only for a reply outside 200 to 299. Transport failures, unreadable envelopes
// and errors reported inside a 2xx reply leave it empty, so callers can tell them apart.
std::unexpected<LorvaError> lorva_fail(Error error, std::optional<std::uint16_t> status = std::nullopt) {
    return std::unexpected(LorvaError{std::move(error), status});
}

void add_bearer(net::HttpRequest& req, std::string_view token) {
    req.headers.push_back({"Authorization", "Bearer " + std::string(token)});
}

void add_json_body(net::HttpRequest& req, const json::Value& body) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = json::write_compact(body);
}

// What unwrap needs from a response; the body is already decoded to text.
struct Reply {
    int status = 0;
    std::string body;
};

// Sends the request and reads the whole reply as text, logging both ways. `reply_secrets` names
// members of the reply that the response log masks besides the usual secret keys.
asio::awaitable<LorvaResult<Reply>> exchange(net::HttpClient http, std::shared_ptr<net::HttpRequest> req,
                                             std::string context, std::span<const std::string_view> reply_secrets) {
    // Logging the request and taking its method and URL must come before the send, which moves the
    // request's contents away. The response log below needs the target.
    net::log_outbound_request(kLabel, *req);
    net::OutboundTarget target = net::outbound_target(*req);

    auto sent = co_await http.send(std::move(*req));
    if (!sent) {
        Error e = std::move(sent).error();
        // The head arrived but the body did not: the transport's own reason goes beneath.
        if (e.message() == net::kBodyReadContext)
            co_return lorva_fail(Error(e.root()).context("lorva: read response body"));
        // Any other transport failure is wrapped in the name of the call, such as "lorva:
        // get_profile".
        co_return lorva_fail(std::move(e).context(std::move(context)));
    }
    net::HttpResponse& resp = *sent;
    // Decoded before logging, so the log and the JSON reader see the same text.
    resp.body = decode_body_text(resp.body, resp.header("content-type"));
    net::log_outbound_response(kLabel, target.method, target.url, resp,
                               redact::RedactOptions{.secret_paths = reply_secrets});
    // Moves the body out, so it has to come after the response log.
    co_return Reply{resp.status, std::move(resp.body)};
}

// The envelope's data, or the failure the reply stands for. A failure text is shown to clients
// and logged, so it quotes the body with the secrets masked that the response log masks
// (`reply_secrets` and every secret key): an upload grant that cannot be read still carries the
// store's credentials.
template <class T>
LorvaResult<T> unwrap(const Reply& reply, std::span<const std::string_view> reply_secrets) {
    // A lambda, so that masking and quoting cost nothing unless a failure text needs the body.
    const auto shown_body = [&] { return text::quote_body(redact::redact_secrets(reply.body, reply_secrets)); };
    if (reply.status < 200 || reply.status > 299) {
        auto status = static_cast<std::uint16_t>(reply.status);
        // Read with json::Value instead of T: an error reply need not carry data in the shape of a
        // success, and its code and message should still be found. If the body is no envelope at
        // all, such as an HTML page, the masked body is quoted instead.
        if (auto env = parse_lorva_resp<json::Value>(reply.body))
            return lorva_fail(
                Error(fmt::format("lorva API failed: status={} code={} msg={}", text::status_text(reply.status),
                                  text::quote_body(text::debug_option(env->error_code)),
                                  text::quote_body(text::debug_option(env->error_message)))),
                status);
        return lorva_fail(
            Error(fmt::format("lorva API failed: status={} body={}", text::status_text(reply.status), shown_body())),
            status);
    }
    auto env = parse_lorva_resp<T>(reply.body);
    if (!env)
        return lorva_fail(
            std::move(env).error().context(fmt::format("lorva: invalid Resp envelope: {}", shown_body())));
    // A 2xx reply can still report a failure inside the envelope.
    if (!env->success)
        return lorva_fail(
            Error(fmt::format("lorva API error: code={} msg={}", text::quote_body(text::debug_option(env->error_code)),
                              text::quote_body(text::debug_option(env->error_message)))));
    // Data is required even when the caller wants only raw JSON, so a success without it is an
    // error.
    if (!env->data) return lorva_fail(Error("lorva: empty data field"));
    return std::move(*env->data);
}

// Everything but the secret names is held by value and lives as long as the coroutine. The span
// only points at its names, so their storage must outlast the awaited call.
template <class T>
asio::awaitable<LorvaResult<T>> call(net::HttpClient http, std::shared_ptr<net::HttpRequest> req, std::string context,
                                     std::span<const std::string_view> reply_secrets = {}) {
    auto reply = co_await exchange(std::move(http), std::move(req), std::move(context), reply_secrets);
    if (!reply) co_return std::unexpected(std::move(reply).error());
    co_return unwrap<T>(*reply, reply_secrets);
}

// Reduces a reply whose data is an object with one value member to that value, so {"value": 7}
// gives 7. The inner call is lazy and starts only when awaited here; its errors pass through
// unchanged.
template <class T>
asio::awaitable<LorvaResult<T>> value_of(asio::awaitable<LorvaResult<LorvaValue<T>>> pending) {
    auto r = co_await std::move(pending);
    if (!r) co_return std::unexpected(std::move(r).error());
    co_return std::move(r->value);
}

// The request is handed over for a single send: exchange moves its contents out, so the pointer
// must not be used for a second try.
std::shared_ptr<net::HttpRequest> shared(net::HttpRequest req) {
    return std::make_shared<net::HttpRequest>(std::move(req));
}

}  // namespace

template <class T>
Result<LorvaResp<T>> parse_lorva_resp(std::string_view text) {
    // The reader allows only space, tab, LF and CR after the value and refuses an empty text.
    return json::read<LorvaResp<T>>(text);
}

// Both ways of failing to get a client, an exception and an empty client, become an ordinary
// Error. The trailing slash of the base URL is trimmed because request adds the separator: "host/"
// and "/qorm" give "host/qorm".
Result<LorvaClient> LorvaClient::build(const asio::any_io_executor& ex, const config::LorvaConfig& cfg) {
    net::HttpClient http;
    try {
        http = net::HttpClient::create(ex, {.connect_timeout = seconds_to_ms(cfg.connect_timeout_secs),
                                            .request_timeout = seconds_to_ms(cfg.request_timeout_secs)});
    } catch (const std::exception& e) {
        return std::unexpected(Error(e.what()).context("build lorva http client"));
    }
    if (!http) return fail("build lorva http client");
    return LorvaClient(std::string(text::trim_end(cfg.base_url, "/")), std::move(http));
}

net::HttpRequest LorvaClient::request(std::string_view method, std::string_view path) const {
    net::HttpRequest req;
    req.method = std::string(method);
    req.url = base_url_;
    // Adds the slash a path lacks, so "a/b" and "/a/b" give the same URL, and an empty path gives
    // the base followed by "/".
    if (path.empty() || path.front() != '/') req.url += '/';
    req.url += path;
    req.headers.push_back({"app", "kelm"});
    // Read for every request, so a change of the interface language applies from the next call on.
    req.headers.push_back({"Language", std::string(i18n::current_ui_locale())});
    return req;
}

// For requests the caller has built itself. The context is copied into a string before the lazy
// call starts, so the caller's view need only last until this function returns. No extra secret
// names are passed, so a reply with a secret under an unusual key needs a method of its own, like
// signin_by_email.
template <class T>
asio::awaitable<LorvaResult<T>> LorvaClient::read_response(net::HttpRequest request, std::string_view context) const {
    return call<T>(http_, shared(std::move(request)), std::string(context));
}

// Like the other calls, it passes a copy of the HTTP client on, so the returned awaitable does not
// refer to this object.
asio::awaitable<LorvaResult<json::Value>> LorvaClient::send_email_signin_code(std::string email) const {
    net::HttpRequest req = request("POST", kSigninPath);
    add_json_body(req, json::Value{{"email", std::move(email)}});
    return call<json::Value>(http_, shared(std::move(req)), "lorva: send_email_signin_code");
}

asio::awaitable<LorvaResult<std::string>> LorvaClient::signin_by_email(std::string email, std::string code) const {
    net::HttpRequest req = request("PUT", kSigninPath);
    add_json_body(req, json::Value{{"email", std::move(email)}, {"verifyingCode", std::move(code)}});
    // The reply carries the new bearer token as data.value; it must never reach the log.
    return value_of(call<LorvaValue<std::string>>(http_, shared(std::move(req)), "lorva: signin_by_email",
                                                  redact::kSignInReplySecrets));
}

asio::awaitable<LorvaResult<json::Value>> LorvaClient::get_profile(std::string token) const {
    net::HttpRequest req = request("GET", "/qorm/user/profile");
    add_bearer(req, token);
    return call<json::Value>(http_, shared(std::move(req)), "lorva: get_profile");
}

asio::awaitable<LorvaResult<json::Value>> LorvaClient::logout(std::string token) const {
    net::HttpRequest req = request("DELETE", "/qorm/user/account/logout");
    add_bearer(req, token);
    return call<json::Value>(http_, shared(std::move(req)), "lorva: logout");
}

asio::awaitable<LorvaResult<json::Value>> LorvaClient::logout_all(std::string token) const {
    net::HttpRequest req = request("DELETE", "/qorm/user/account/logout/all");
    add_bearer(req, token);
    return call<json::Value>(http_, shared(std::move(req)), "lorva: logout_all");
}

asio::awaitable<LorvaResult<UploadTokenResponse>> LorvaClient::get_upload_token(std::string token,
                                                                                json::Value body) const {
    net::HttpRequest req = request("POST", "/qorm/file/tavik/uploading/token");
    add_bearer(req, token);
    add_json_body(req, body);
    return call<UploadTokenResponse>(http_, shared(std::move(req)), "lorva: get_upload_token");
}

// The number comes from the value member of data, not from data itself.
asio::awaitable<LorvaResult<std::int64_t>> LorvaClient::confirm_upload(std::string token, json::Value body) const {
    net::HttpRequest req = request("PUT", "/qorm/file/uploading/confirm");
    add_bearer(req, token);
    add_json_body(req, body);
    return value_of(call<LorvaValue<std::int64_t>>(http_, shared(std::move(req)), "lorva: confirm_upload"));
}

// The template bodies live in this source file, so other sources can link only against the types
// listed here. A new reply type needs its own line below.
#define TAVIK_LORVA_INSTANTIATE(T)                                       \
    template Result<LorvaResp<T>> parse_lorva_resp<T>(std::string_view); \
    template asio::awaitable<LorvaResult<T>> LorvaClient::read_response<T>(net::HttpRequest, std::string_view) const;
TAVIK_LORVA_INSTANTIATE(json::Value)
TAVIK_LORVA_INSTANTIATE(LorvaValue<std::string>)
TAVIK_LORVA_INSTANTIATE(LorvaValue<std::int64_t>)
TAVIK_LORVA_INSTANTIATE(UploadTokenResponse)
#undef TAVIK_LORVA_INSTANTIATE

}  // namespace tavik::lorva
