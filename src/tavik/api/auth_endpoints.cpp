#include "tavik/api/auth_endpoints.hpp"

#include <expected>

#include <boost/asio/this_coro.hpp>

#include "tavik/api/common/error_reply.hpp"
#include "tavik/link/lifecycle.hpp"
#include "tavik/link/link_state.hpp"
#include "tavik/log/log.hpp"
#include "tavik/lorva/client.hpp"
#include "tavik/secret/secret_store.hpp"
#include "tavik/state/app_state.hpp"
#include "tavik/text/unicode.hpp"

namespace tavik::api {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tavik::http::auth";
constexpr std::string_view kTokenKey = "auth_token";

json::Value success_reply() { return json::Value{{"success", true}}; }

std::string trimmed(std::string_view s) { return std::string(text::trim_white_space(s)); }

// A client built from the [lorva] settings as they are now (copied, then the lock is released).
asio::awaitable<std::expected<lorva::LorvaClient, http::Response>> auth_lorva_client(const StateRef& state) {
    const config::LorvaConfig cfg = state->config().lorva;
    const auto ex = co_await asio::this_coro::executor;
    auto client = lorva::LorvaClient::build(ex, cfg);
    if (!client)
        co_return std::unexpected(auth_error_reply(500, "init lorva client failed: " + client.error().message()));
    co_return std::move(*client);
}

// Stores the token, then restarts the link with it whether or not the profile can be fetched:
// a token the service refuses today is still the user's choice until a sign-out replaces it. A
// sign-in overtaken by another sign-in or a sign-out (while its profile was fetched) leaves the
// link to the later one and announces nothing.
asio::awaitable<http::Response> ingest_token(StateRef state, LinkRef link, std::string token) {
    const auto store = secret::SecretStore::open();
    auto ticket = co_await link::store_sign_in_token(link, store, token);
    if (!ticket) co_return auth_error_reply(500, "store token failed: " + ticket.error().message());
    auto client = co_await auth_lorva_client(state);
    if (!client) co_return std::move(client.error());

    auto profile = co_await client->get_profile(token);
    if (!profile)
        TLOG_WARN(kTarget, "auth: get_profile failed after token ingest, keeping token in keyring",
                  {"error", profile.error().error});
    const bool current = co_await link::restart_if_current(state, link, *ticket, std::move(token));
    const json::Value user = profile ? std::move(*profile) : json::Value();
    if (current) state->broadcast_auth_changed(true, user);

    json::Value reply = success_reply();
    reply["user"] = user;
    if (!profile) reply["warning"] = "token stored but profile fetch failed";
    co_return json_reply(200, reply);
}

asio::awaitable<http::Response> email_code(StateRef state, std::string email) {
    if (email.empty()) co_return auth_error_reply(400, "email is required");
    auto client = co_await auth_lorva_client(state);
    if (!client) co_return std::move(client.error());
    auto sent = co_await client->send_email_signin_code(email);
    if (!sent) co_return auth_error_reply(502, sent.error().message());
    TLOG_INFO(kTarget, "auth: email signin code sent", {"email", email});
    co_return json_reply(200, success_reply());
}

asio::awaitable<http::Response> email_login(StateRef state, LinkRef link, std::string email, std::string code) {
    if (email.empty() || code.empty()) co_return auth_error_reply(400, "email and code are required");
    auto client = co_await auth_lorva_client(state);
    if (!client) co_return std::move(client.error());
    auto token = co_await client->signin_by_email(std::move(email), std::move(code));
    if (!token) co_return auth_error_reply(401, token.error().message());
    co_return co_await ingest_token(std::move(state), std::move(link), std::move(*token));
}

asio::awaitable<http::Response> token_login(StateRef state, LinkRef link, std::string token) {
    if (token.empty()) co_return auth_error_reply(400, "token is required");
    co_return co_await ingest_token(std::move(state), std::move(link), std::move(token));
}

enum class LogoutScope { ThisDevice, AllDevices };

asio::awaitable<http::Response> logout(StateRef state, LinkRef link, LogoutScope scope) {
    const auto store = secret::SecretStore::open();
    auto token = co_await store.async_retrieve(std::string(kTokenKey));
    if (token && *token) {
        auto client = co_await auth_lorva_client(state);
        if (!client) co_return std::move(client.error());
        // Signing out at the service is a courtesy: locally the user is signed out regardless.
        if (scope == LogoutScope::AllDevices)
            (void)co_await client->logout_all(std::move(**token));
        else
            (void)co_await client->logout(std::move(**token));
    }
    auto removed = co_await link::sign_out(state, link, store);
    if (!removed) TLOG_WARN(kTarget, "delete auth_token from keyring failed", {"error", removed.error()});
    // A token that is still stored means the user is still signed in (the next start restores
    // the link with it), so a failed delete is answered as the failure it is.
    if (!removed)
        co_return auth_error_reply(500, "delete auth_token from keyring failed: " + removed.error().message());
    state->broadcast_auth_changed(false, json::Value());
    co_return json_reply(200, success_reply());
}

}  // namespace

http::Response auth_error_reply(std::uint16_t status, std::string_view text) {
    return json_reply(status, fail_json(text));
}

asio::awaitable<http::Response> auth_me(StateRef state, http::Request&) {
    const auto store = secret::SecretStore::open();
    auto token = co_await store.async_retrieve(std::string(kTokenKey));
    if (!token) co_return auth_error_reply(500, "read keyring failed: " + token.error().message());
    if (!*token) co_return auth_error_reply(401, "not logged in");
    auto client = co_await auth_lorva_client(state);
    if (!client) co_return std::move(client.error());
    auto profile = co_await client->get_profile(std::move(**token));
    if (profile) {
        json::Value reply = success_reply();
        reply["user"] = std::move(*profile);
        co_return json_reply(200, reply);
    }
    // Only the service's own 401 means the token is refused; anything else may pass.
    const std::string& text = profile.error().message();
    if (profile.error().status == 401) co_return auth_error_reply(401, text);
    TLOG_WARN(kTarget, "auth: get_profile 失败（非鉴权错误），token 可能仍有效", {"error", profile.error().error});
    co_return auth_error_reply(503, "lorva unavailable: " + text);
}

// The body records are unpacked here, outside the coroutines (see with_body).
asio::awaitable<http::Response> auth_email_code(StateRef state, http::Request&, EmailCodeReq body) {
    return email_code(std::move(state), trimmed(body.email));
}
asio::awaitable<http::Response> auth_email_login(ApiContext ctx, http::Request&, EmailLoginReq body) {
    return email_login(std::move(ctx.state), std::move(ctx.link), trimmed(body.email), trimmed(body.code));
}
asio::awaitable<http::Response> auth_token(ApiContext ctx, http::Request&, TokenIngestReq body) {
    return token_login(std::move(ctx.state), std::move(ctx.link), trimmed(body.token));
}
asio::awaitable<http::Response> auth_logout(ApiContext ctx, http::Request&) {
    return logout(std::move(ctx.state), std::move(ctx.link), LogoutScope::ThisDevice);
}
asio::awaitable<http::Response> auth_logout_all(ApiContext ctx, http::Request&) {
    return logout(std::move(ctx.state), std::move(ctx.link), LogoutScope::AllDevices);
}

}  // namespace tavik::api
