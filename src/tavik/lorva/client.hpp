#pragma once
// The daemon's client of the account and file service ("lorva"): e-mail sign-in, the profile,
// sign-out, and the grant and confirmation of uploads. It holds no token and no state between
// calls: every user builds one from the [lorva] configuration when needed and passes the bearer
// token to each call that needs it.
//
//     auto client = lorva::LorvaClient::build(ex, state->config().lorva);
//     if (!client) ...;                                        // "build lorva http client"
//     auto profile = co_await client->get_profile(token);     // LorvaResult<json::Value>
//     if (!profile && profile.error().status == 401) ...;     // the service refused the token
//     else if (!profile) log(profile.error().message());       // "lorva API failed: status=…"
//
// Every request carries "app: kelm" and "Language: <current UI locale>"; JSON bodies are sent as
// application/json. Nothing is retried. Failures, as their outermost texts:
//   transport failure              the operation's context ("lorva: get_profile"), cause beneath
//   body cannot be read            "lorva: read response body"
//   status outside 200-299         "lorva API failed: status=401 Unauthorized code=Some(\"E\") msg=None"
//                                  or, when the body is no envelope, "… status=500 … body=<body>"
//   2xx, body no envelope          "lorva: invalid Resp envelope: <body>"
//   2xx, success false or absent   "lorva API error: code=None msg=None"
//   2xx, no data                   "lorva: empty data field"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tavik/config/app_config.hpp"
#include "tavik/error.hpp"
#include "tavik/json/record.hpp"
#include "tavik/json/value.hpp"
#include "tavik/net/http_client.hpp"
#include "tavik/records/cloud_files.hpp"

namespace tavik::lorva {

// The reply envelope and its data records are shared with the rest of the daemon.
using records::LorvaResp;
using records::LorvaValue;
using records::OssCredentials;
using records::UploadTokenData;
using records::UploadTokenResponse;

// The upload confirmation's body {"portId": P}, P the grant's port id (sent also when it is 0).
struct UploadConfirmBody {
    std::int64_t port_id = 0;
};
constexpr auto json_record(json::tag<UploadConfirmBody>) {
    return json::record<UploadConfirmBody>("UploadConfirmBody", json::required<&UploadConfirmBody::port_id>("portId"));
}

// One JSON value, only space, tab, CR and LF after it; an empty text is a read error.
template <class T>
Result<LorvaResp<T>> parse_lorva_resp(std::string_view text);

// A failure of a call, with the reply's HTTP status when the failure was a reply outside
// 200-299 (so callers tell a refused token by the status, not by the text).
struct LorvaError {
    Error error;
    std::optional<std::uint16_t> status;

    const std::string& message() const { return error.message(); }
};
template <class T>
using LorvaResult = std::expected<T, LorvaError>;

class LorvaClient {
public:
    // The HTTP client gets the [lorva] connect and whole-request time-outs; the base URL loses
    // every trailing '/'. Fails with "build lorva http client" (the library's reason beneath).
    static Result<LorvaClient> build(const boost::asio::any_io_executor& ex, const config::LorvaConfig& cfg);

    const std::string& base_url() const { return base_url_; }

    // A request on base URL + path ("/x" and "x" give the same URL; "" gives base + "/") with the
    // headers "app" and "Language" (the locale read now). Invalid URLs or header values surface
    // as transport failures when the request is sent.
    net::HttpRequest request(std::string_view method, std::string_view path) const;

    // Logs the request and the reply (label "lorva"), sends, and unwraps the envelope into T.
    // `context` is the message of a transport failure.
    template <class T>
    boost::asio::awaitable<LorvaResult<T>> read_response(net::HttpRequest request, std::string_view context) const;

    // POST /qorm/user/signin/email/verifying/code {"email"}; the reply's data is discarded.
    boost::asio::awaitable<LorvaResult<json::Value>> send_email_signin_code(std::string email) const;
    // PUT the same path {"email","verifyingCode"}; the new bearer token, exactly as received.
    // The reply is logged with its token masked.
    boost::asio::awaitable<LorvaResult<std::string>> signin_by_email(std::string email, std::string code) const;
    // GET /qorm/user/profile: the profile (the reply's data, any JSON value).
    boost::asio::awaitable<LorvaResult<json::Value>> get_profile(std::string token) const;
    // DELETE /qorm/user/account/logout and /qorm/user/account/logout/all.
    boost::asio::awaitable<LorvaResult<json::Value>> logout(std::string token) const;
    boost::asio::awaitable<LorvaResult<json::Value>> logout_all(std::string token) const;
    // POST /qorm/file/tavik/uploading/token with the request body (a JSON object).
    boost::asio::awaitable<LorvaResult<UploadTokenResponse>> get_upload_token(std::string token,
                                                                              json::Value body) const;
    // PUT /qorm/file/uploading/confirm; the id of the stored file.
    boost::asio::awaitable<LorvaResult<std::int64_t>> confirm_upload(std::string token, json::Value body) const;

private:
    LorvaClient(std::string base_url, net::HttpClient http) : base_url_(std::move(base_url)), http_(std::move(http)) {}

    std::string base_url_;
    net::HttpClient http_;
};

}  // namespace tavik::lorva
