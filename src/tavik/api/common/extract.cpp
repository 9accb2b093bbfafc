/*
 * Checks and reads a request's JSON body and builds the plain-text replies sent when that fails.
 * The stages run in a fixed order: content type, then the bytes up to kBodyLimit, then the JSON
 * reader, so the first stage to fail picks the status. A failure travels as the unexpected side of
 * Extracted and is already a finished response, which the route adapters return as it stands.
 */
#include "tavik/api/common/extract.hpp"

#include "tavik/text/ascii.hpp"

namespace tavik::api {

namespace {

// An empty string is no token, which is what refuses "application/" with its empty subtype.
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!text::is_token_char(c)) return false;
    return true;
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && text::iequals(s.substr(s.size() - suffix.size()), suffix);
}

// Parameters after the media type: `; name=value` with a token or a quoted string as value.
bool parameters_parse(std::string_view rest) {
    // Each pass eats one whole parameter or returns. A value followed by anything but ';' is
    // refused on the next pass: after "; a=1 b=2" loses "; a=1", the rest starts with 'b'.
    while (!rest.empty()) {
        rest = text::trim(rest, text::kOws);
        if (rest.empty()) return true;
        if (rest.front() != ';') return false;
        rest.remove_prefix(1);
        rest = text::trim(rest, text::kOws);
        if (rest.empty()) return true;  // a trailing ';'
        auto eq = rest.find('=');
        if (eq == std::string_view::npos || !is_token(rest.substr(0, eq))) return false;
        rest.remove_prefix(eq + 1);
        if (!rest.empty() && rest.front() == '"') {
            std::size_t i = 1;
            // A backslash takes the next character with it, so \" does not end the string. A
            // backslash as the last character moves i past the size, hence the >= below.
            for (; i < rest.size() && rest[i] != '"'; ++i)
                if (rest[i] == '\\') ++i;
            if (i >= rest.size()) return false;
            rest.remove_prefix(i + 1);
        } else {
            std::size_t i = 0;
            while (i < rest.size() && text::is_token_char(rest[i])) ++i;
            // Refuses an empty unquoted value, as in "charset="; an empty value has to be written
            // as "".
            if (i == 0) return false;
            rest.remove_prefix(i);
        }
    }
    return true;
}

}  // namespace

bool is_json_content_type(std::optional<std::string_view> content_type) {
    if (!content_type) return false;
    std::string_view v = text::trim(*content_type, text::kOws);
    // Without a ';' semi is npos, and substr(0, npos) takes the whole text as the media type.
    auto semi = v.find(';');
    std::string_view essence = text::trim(v.substr(0, semi), text::kOws);
    auto slash = essence.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view type = essence.substr(0, slash), subtype = essence.substr(slash + 1);
    if (!is_token(type) || !is_token(subtype)) return false;
    if (semi != std::string_view::npos && !parameters_parse(v.substr(semi))) return false;
    if (!text::iequals(type, "application")) return false;
    return text::iequals(subtype, "json") || ends_with_ci(subtype, "+json");
}

Rejection reject_query(const json::ReadError& error) {
    return http::Response::text(400, "Failed to deserialize query string: " + error.text());
}

Rejection reject_json(const json::ReadError& error) {
    if (error.is_data())
        return http::Response::text(422, "Failed to deserialize the JSON body into the target type: " + error.text());
    return http::Response::text(400, "Failed to parse the request body as JSON: " + error.text());
}

Rejection reject_content_type() {
    return http::Response::text(415, "Expected request with `Content-Type: application/json`");
}

Rejection reject_too_large() {
    return http::Response::text(413, "Failed to buffer the request body: length limit exceeded");
}

Rejection reject_body_io(std::string_view detail) {
    return http::Response::text(400, "Failed to buffer the request body: " + std::string(detail));
}

Rejection reject_multipart_boundary() {
    return http::Response::text(400, "Invalid `boundary` for `multipart/form-data` request");
}

boost::asio::awaitable<Extracted<std::string>> json_body_bytes(http::Request& req) {
    if (!is_json_content_type(req.header("content-type"))) co_return std::unexpected(reject_content_type());
    auto body = co_await req.read_body(kBodyLimit);
    if (!body) {
        // Other read errors share one 400 with a fixed detail, so the cause itself does not reach
        // the client.
        if (body.error() == http::BodyError::TooLarge) co_return std::unexpected(reject_too_large());
        co_return std::unexpected(reject_body_io("error reading a body from connection"));
    }
    co_return std::move(*body);
}

boost::asio::awaitable<Extracted<json::Value>> json_value_body(http::Request& req) {
    auto bytes = co_await json_body_bytes(req);
    // The reply is wrapped anew because the two Extracted types differ in their value type.
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    co_return parse_json_body<json::Value>(*bytes);
}

}  // namespace tavik::api
