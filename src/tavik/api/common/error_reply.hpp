#pragma once
// The JSON failure bodies of the local API's handlers.
//
//   coded reply   {"errorCode":…,"message":…,"success":false} with a status of the caller's
//                 choosing (Python app, app store and intent run handlers, failed cloud calls);
//   plain body    {"error":…,"success":false}, a value only (chat handlers pair it with a status).
//
// Extraction rejections (bad query, bad JSON body) are plain text instead; see extract.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tavik/error.hpp"
#include "tavik/http/message.hpp"
#include "tavik/json/value.hpp"
#include "tavik/seed/rest_client.hpp"

namespace tavik::api {

// A response with content type application/json and the coded body.
using ErrorReply = http::Response;

ErrorReply error_reply(std::uint16_t status, std::string_view code, std::string message);
ErrorReply error_reply_text(std::uint16_t status, std::string_view code, std::string_view message);

// What a failed cloud call tells about itself: the reply's status when the failure came from an
// HTTP reply, the envelope's errorCode and errorMessage when it carried them, and the failure's
// own text.
struct RemoteFailure {
    std::optional<std::uint16_t> status;
    std::optional<std::string> code;
    std::optional<std::string> message;
    std::string detail;
};

// The remote status (502 without one), the remote code unless empty (else `default_code`), the
// remote message unless empty (else the failure's own text).
ErrorReply remote_error_reply(const RemoteFailure& failure, std::string_view default_code);
ErrorReply remote_error_reply(const seed::SeedRestError& failure, std::string_view default_code);

// Internal failures whose text reads "<code>: <message>" split there; a text without ": " keeps
// `default_code` and is the whole message. An error is read with its whole chain joined by ": ",
// so a context text over a cause ("spawn py_compile: No such file …") splits at the context.
std::pair<std::string, std::string> split_error_code(const Error& failure, std::string_view default_code);
std::pair<std::string, std::string> split_error_code(std::string_view text, std::string_view default_code);

json::Value fail_json(std::string_view text);
json::Value fail_json_owned(std::string text);

// A JSON value as a compact reply body (keys in ascending byte order).
http::Response json_reply(int status, const json::Value& value);

}  // namespace tavik::api
