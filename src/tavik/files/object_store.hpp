#pragma once
// One file's bytes to the object store as a single PUT, signed with the grant's temporary
// credentials (header signature, version 1: "Authorization: OSS <id>:<Base64 HMAC-SHA1>"),
// tried at most three times: transport failures and 5xx replies are sent again after
// oss_backoff, every attempt with the same Date and signature.
//
//     auto http = net::HttpClient::create(ex, {.connect_timeout = 15s, .request_timeout = 600s});
//     CO_TRY_VOID(co_await files::put_object(http, grant, "text/plain", source));
//
// The body's check (UploadSource::check) runs before every attempt, after a transfer that was
// cut and once the store has answered 2xx: a body that is no longer what its digests describe
// ends the PUT with the check's error ("read file failed: <path>"), so it is neither tried again
// nor reported as stored.
//
// The credentials are secrets: the store's replies are logged and quoted in errors only with
// every occurrence of the security token and the access key secret masked. An http:// endpoint
// is used only for a loopback host; any other is refused before a byte is sent.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tavik/error.hpp"
#include "tavik/net/http_client.hpp"
#include "tavik/records/cloud_files.hpp"

namespace tavik::files {

inline constexpr int kOssAttempts = 3;

boost::asio::awaitable<Result<void>> put_object(const net::HttpClient& http, const records::UploadTokenResponse& grant,
                                                std::string content_type, std::shared_ptr<net::UploadSource> body);

// The scheme ("https" unless the endpoint says "http://"), host "<bucket>.<endpoint host>" (once)
// and the key without its leading '/'s, percent-encoded as a path.
std::string oss_object_url(std::string_view endpoint, std::string_view bucket, std::string_view key);

std::string oss_string_to_sign(std::string_view bucket, std::string_view key, std::string_view content_type,
                               std::string_view date, std::string_view security_token);
std::string oss_authorization(std::string_view bucket, std::string_view key, std::string_view content_type,
                              std::string_view date, std::string_view security_token, std::string_view access_key_id,
                              std::string_view access_key_secret);

// "Mon, 14 Dec 2026 16:22:34 GMT", with our own English names whatever the locale.
std::string http_date(std::chrono::system_clock::time_point t);

// 300 ms doubled per attempt after the first, at most 5000 ms; attempt 0 counts as 1.
std::chrono::milliseconds oss_backoff_delay(std::uint32_t attempt);
boost::asio::awaitable<void> oss_backoff(std::uint32_t attempt);

// Every byte outside the unreserved set and '/' as %XX.
std::string encode_object_key(std::string_view key);

}  // namespace tavik::files
