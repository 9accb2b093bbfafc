/*
 * Reads signed ids from text, picks a chat's default branch and turns a failed cloud call into a
 * reply, with no state kept between calls.
 */
#include "tavik/api/chat_common.hpp"

#include <charconv>

#include "tavik/api/common/error_reply.hpp"

namespace tavik::api {

std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
    // One optional sign, then digits only: from_chars takes a "-" but neither a "+" nor a blank.
    std::string_view number = text;
    if (!number.empty() && number.front() == '+') number.remove_prefix(1);
    // Looks past a "-" only when no "+" was stripped, so "+-5" leaves "-5", fails the digit test
    // at index 0 and is refused.
    const std::size_t first_digit = !number.empty() && number.front() == '-' && text.front() != '+' ? 1 : 0;
    if (number.size() <= first_digit || number[first_digit] < '0' || number[first_digit] > '9') return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec != std::errc{} || end != number.data() + number.size()) return std::nullopt;
    return value;
}

// The result points into the caller's vector, so it is valid only while that vector lives
// unchanged.
const records::ChatBranchName* default_branch(const std::vector<records::ChatBranchName>& branches) {
    for (const auto& b : branches)
        if (b.name == "main") return &b;
    return branches.empty() ? nullptr : &branches.front();
}

http::Response seed_failure_reply(const seed::SeedRestError& error) {
    return json_reply(502, fail_json_owned(error.display()));
}

http::Response seed_remote_reply(const seed::SeedRestError& error, std::string_view default_code) {
    return remote_error_reply(error, default_code);
}

}  // namespace tavik::api
