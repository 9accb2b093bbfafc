#pragma once
// What the chat-library endpoints (chat list and detail, branches, messages, folders) share: the
// signed-decimal reading of ids given as text, the default branch of a chat, and the two shapes
// of a failed cloud call's reply.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tavik/http/message.hpp"
#include "tavik/records/cloud_chat.hpp"
#include "tavik/seed/rest_client.hpp"

namespace tavik::api {

// An optional "+" or "-", then one or more ASCII digits, nothing else, within the signed 64-bit
// range: "+7" and "-3" read, " 5", "", "1.0" and "0x1" do not.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text);

// The first branch named exactly "main", else the first branch; nullptr for none.
const records::ChatBranchName* default_branch(const std::vector<records::ChatBranchName>& branches);

// 502 {"error": <the failure's display text>, "success": false}.
http::Response seed_failure_reply(const seed::SeedRestError& error);
// The coded reply: the cloud's status (else 502), its errorCode (else `default_code`) and its
// errorMessage (else the failure's own text).
http::Response seed_remote_reply(const seed::SeedRestError& error, std::string_view default_code);

}  // namespace tavik::api
