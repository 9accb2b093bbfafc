#pragma once
// The sign-in routes under /api/auth. Being signed in means exactly that a token is stored under
// "auth_token" in the secret store; these routes keep nothing in memory between requests.
//
//   POST /api/auth/email/code    {"email"}          ask the account service to mail a code
//   PUT  /api/auth/email/login   {"email","code"}   sign in with the code
//   POST /api/auth/token         {"token"}          sign in with a token obtained elsewhere
//   GET  /api/auth/me                               the signed-in user's profile
//   POST /api/auth/logout, /api/auth/logout-all     sign out (this device / every device)
//
// A sign-in stores the token, restarts the cloud link with it and broadcasts auth_changed; a
// sign-out deletes the token, stops the link and broadcasts auth_changed. Failures answer
// {"error": <outermost text>, "success": false}.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavik/api/common/extract.hpp"
#include "tavik/http/message.hpp"
#include "tavik/json/record.hpp"

namespace tavik::api {

// The query strings and JSON bodies of these routes, read by the adapters of extract.hpp: keys
// are camelCase and matched exactly, unknown keys skipped; "integer" fields are signed 64-bit,
// "count" fields unsigned 32-bit.

struct TokenIngestReq {
    std::string token;
};
constexpr auto json_record(json::tag<TokenIngestReq>) {
    return json::record<TokenIngestReq>("TokenIngestReq", json::required<&TokenIngestReq::token>("token"));
}

struct EmailCodeReq {
    std::string email;
};
constexpr auto json_record(json::tag<EmailCodeReq>) {
    return json::record<EmailCodeReq>("EmailCodeReq", json::required<&EmailCodeReq::email>("email"));
}

struct EmailLoginReq {
    std::string email;
    std::string code;
};
constexpr auto json_record(json::tag<EmailLoginReq>) {
    return json::record<EmailLoginReq>("EmailLoginReq", json::required<&EmailLoginReq::email>("email"),
                                       json::required<&EmailLoginReq::code>("code"));
}

http::Response auth_error_reply(std::uint16_t status, std::string_view text);

// The handlers; sign-in and sign-out take the whole context, as they start and stop the link.
boost::asio::awaitable<http::Response> auth_email_code(StateRef state, http::Request& req, EmailCodeReq body);
boost::asio::awaitable<http::Response> auth_email_login(ApiContext ctx, http::Request& req, EmailLoginReq body);
boost::asio::awaitable<http::Response> auth_token(ApiContext ctx, http::Request& req, TokenIngestReq body);
boost::asio::awaitable<http::Response> auth_logout(ApiContext ctx, http::Request& req);
boost::asio::awaitable<http::Response> auth_logout_all(ApiContext ctx, http::Request& req);
boost::asio::awaitable<http::Response> auth_me(StateRef state, http::Request& req);

}  // namespace tavik::api
