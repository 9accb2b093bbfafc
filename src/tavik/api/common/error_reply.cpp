/*
 * Builds the JSON failure bodies and turns any JSON value into a response. The coded replies all
 * end in error_reply, and from there in json_reply; the plain bodies stay values, so that the
 * caller picks the status.
 */
#include "tavik/api/common/error_reply.hpp"

#include "tavik/json/writer.hpp"

namespace tavik::api {

ErrorReply error_reply(std::uint16_t status, std::string_view code, std::string message) {
    json::Value body = json::Value::object();
    body["errorCode"] = std::string(code);
    body["message"] = std::move(message);
    body["success"] = false;
    return json_reply(status, body);
}

ErrorReply error_reply_text(std::uint16_t status, std::string_view code, std::string_view message) {
    return error_reply(status, code, std::string(message));
}

ErrorReply remote_error_reply(const RemoteFailure& failure, std::string_view default_code) {
    std::uint16_t status = failure.status.value_or(502);
    // The view points into the failure or at the caller's text, both of which outlive the call;
    // error_reply makes its own copy.
    std::string_view code = failure.code && !failure.code->empty() ? std::string_view(*failure.code) : default_code;
    std::string message = failure.message && !failure.message->empty() ? *failure.message : failure.detail;
    return error_reply(status, code, std::move(message));
}

ErrorReply remote_error_reply(const seed::SeedRestError& failure, std::string_view default_code) {
    return remote_error_reply(RemoteFailure{failure.status, failure.code, failure.msg, failure.detail}, default_code);
}

std::pair<std::string, std::string> split_error_code(std::string_view text, std::string_view default_code) {
    // Only the first separator counts, so "a: b: c" gives "a" and "b: c". A text that starts with
    // ": " yields an empty code, not the default.
    auto sep = text.find(": ");
    if (sep == std::string_view::npos) return {std::string(default_code), std::string(text)};
    return {std::string(text.substr(0, sep)), std::string(text.substr(sep + 2))};
}

std::pair<std::string, std::string> split_error_code(const Error& failure, std::string_view default_code) {
    // Kept in a named string because the view passed on refers to it; the returned pair owns its
    // strings.
    const std::string whole = failure.chain_text();
    return split_error_code(std::string_view(whole), default_code);
}

json::Value fail_json(std::string_view text) { return fail_json_owned(std::string(text)); }

json::Value fail_json_owned(std::string text) {
    json::Value body = json::Value::object();
    body["error"] = std::move(text);
    body["success"] = false;
    return body;
}

http::Response json_reply(int status, const json::Value& value) {
    return http::Response::json(status, json::write_compact(value));
}

}  // namespace tavik::api
