/*
 * Answers the tool requests of a chat. Local tools are read from the application state, while the
 * two cloud handlers first need a client from require_seed_client and hand back its ready-made
 * error reply when there is none. Failed cloud calls go through tool_remote_failure into
 * remote_error_reply, each with its own fallback code. Both lists share one envelope, built by
 * tool_list_reply.
 */
#include "tavik/api/chat_tool_endpoints.hpp"

#include <algorithm>
#include <limits>

#include "tavik/api/chat_login.hpp"
#include "tavik/api/common/error_reply.hpp"
#include "tavik/api/common/reply_builders.hpp"
#include "tavik/log/log.hpp"
#include "tavik/seed/chat_tools.hpp"
#include "tavik/state/app_state.hpp"

namespace tavik::api {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kToolResultTarget = "tavik::http::chat_extras";

// The fields are filled by position, so their order has to follow RemoteFailure: status, code,
// message, detail.
RemoteFailure tool_remote_failure(const seed::SeedRestError& e) { return {e.status, e.code, e.msg, e.detail}; }

json::Value tool_list_reply(json::Value entries) {
    json::Value reply = json::Value::object();
    reply["tools"] = std::move(entries);
    return reply;
}

// The member when it is a JSON integer within the signed 64-bit range; 0 otherwise (fractions,
// digit strings and null included), which the caller refuses.
std::int64_t tool_message_id_of(const json::Value& body) {
    if (!body.is_object()) return 0;
    auto it = body.find("messageId");
    if (it == body.end()) return 0;
    // Unsigned numbers are handled first so that one above the signed range becomes 0 and does not
    // wrap: 9223372036854775807 is kept, 9223372036854775808 gives 0. Negative integers reach the
    // signed branch below.
    if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0
                                                                                        : static_cast<std::int64_t>(u);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return 0;
}

}  // namespace

asio::awaitable<http::Response> local_tools_handler(StateRef state, http::Request&) {
    auto tools = state->tools()->list();
    // The registry has no order of its own; by name, so clients see a stable list.
    std::sort(tools.begin(), tools.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    co_return json_reply(200, tool_list_reply(tools_to_json(tools)));
}

asio::awaitable<http::Response> chat_tools_handler(StateRef state, http::Request&) {
    auto client = require_seed_client(state);
    if (!client) co_return std::move(client.error());
    auto tools = co_await seed::list_chat_tools(*client);
    if (!tools) co_return remote_error_reply(tool_remote_failure(tools.error()), "chat.tools_failed");
    co_return json_reply(200, tool_list_reply(chat_tools_to_json(*tools)));
}

asio::awaitable<http::Response> tool_result_handler(StateRef state, http::Request&, json::Value body) {
    // The client is checked before the body, so without one even a malformed request gets the
    // client error and not the 400.
    auto client = require_seed_client(state);
    if (!client) co_return std::move(client.error());
    seed::ToolResultBody forward;
    forward.request_id = json::json_get_string(body, "requestId");
    forward.message_id = tool_message_id_of(body);
    forward.call_id = json::json_get_string(body, "callId");
    // The result is optional: a missing key leaves the default of the field, while an explicit
    // null is copied. A body that is not an object has already given message id 0 and is refused
    // below.
    if (body.is_object())
        if (auto it = body.find("result"); it != body.end()) forward.result = *it;
    // Since 0 doubles as "no usable id", a real messageId of 0 is refused too; negative ids pass.
    if (forward.message_id == 0 || forward.request_id.empty() || forward.call_id.empty())
        co_return json_reply(400, fail_json("requestId/messageId/callId required"));
    auto posted = co_await seed::post_tool_result(*client, forward);
    if (!posted) {
        TLOG_WARN(kToolResultTarget, "post_tool_result failed", {"error", posted.error().display()});
        co_return remote_error_reply(tool_remote_failure(posted.error()), "chat.tool_result_failed");
    }
    json::Value reply = json::Value::object();
    reply["success"] = true;
    co_return json_reply(200, reply);
}

}  // namespace tavik::api
