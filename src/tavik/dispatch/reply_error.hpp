#pragma once
// The two ways a failed daemon reply becomes a command's error.
//
// JSON message: the reply's `message` member when it is a string (with `also_error`, the `error`
// member when there is no `message` member at all), else the handler's fallback text; then the
// status in parentheses: "rollback failed (500 Internal Server Error)".
// Text: the handler's message key with %{status} ("500 Internal Server Error") and %{body}.

#include <string_view>

#include "tavik/daemon_client/client.hpp"
#include "tavik/error.hpp"
#include "tavik/json/value.hpp"

namespace tavik::dispatch {

Error json_message_error(const json::Value& body, int status, std::string_view fallback, bool also_error = false);
Error text_style_error(std::string_view key, const daemon_client::Reply& reply);

// The member `member` of a reply when it has it, else its `data` member, else the whole reply.
const json::Value& unwrap_reply(const json::Value& reply, std::string_view member);

}  // namespace tavik::dispatch
