/*
 * Helpers for chat replies: strict reading of a signed 64-bit number, the choice of a default
 * branch, and two ways of turning a cloud error into a response.
 */
#include "tavik/http/api/chat_common.hpp"

#include <charconv>

#include "tavik/http/api/error_reply.hpp"

namespace tavik::http::api {

std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
    // from_chars takes a "-" but no "+"; neither may stand alone or before another sign.
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::string_view unsigned_part = !digits.empty() && digits.front() == '-' ? digits.substr(1) : digits;
    if (unsigned_part.empty() || unsigned_part.front() < '0' || unsigned_part.front() > '9') return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole text must be consumed: "12x" stops at the x and is refused, as is a number beyond
    // the 64-bit range.
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// The pointer leads into the caller's vector, so it holds only while that vector is alive and
// unchanged.
const records::ChatBranchName* default_branch(const std::vector<records::ChatBranchName>& branches) {
    for (const auto& b : branches)
        if (b.name == "main") return &b;
    return branches.empty() ? nullptr : &branches.front();
}

Response seed_failure_reply(const seed::SeedRestError& error) { return json_reply(502, fail_json_owned(error.display())); }

// Unlike seed_failure_reply, this passes the remote status on instead of a fixed 502.
Response seed_remote_reply(const seed::SeedRestError& error, std::string_view default_code) {
    return remote_error_reply(RemoteFailure{error.status, error.code, error.msg, error.detail}, default_code);
}

}  // namespace tavik::http::api
