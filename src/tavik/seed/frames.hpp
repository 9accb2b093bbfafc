/*
 * Describes each link message as a plain struct plus a constexpr function that binds its members
 * to JSON names, and joins the structs into variants told apart by a string tag. Writing starts at
 * WsInboundMessage and descends through RequestFrame into RequestPayload and its chat or tool
 * records. Reading starts at WsOutboundMessage and descends into pending messages, response
 * payloads or system payloads. A struct and its description must change together, and so must a
 * variant and its tag list.
 */
#pragma once
// The JSON text frames of the cloud link, both ways. The daemon writes WsInboundMessage ("type"
// PING, REQUEST, RELAY: compact, members in declared order, absent optional members left out,
// embedded JSON values with sorted keys) and reads WsOutboundMessage ("type" PONG, RESPONSE,
// RELAY, SYSTEM) strictly: the tag anywhere, exact names, a known member twice or a required one
// missing fails the frame, unknown members are skipped.
//
//     std::string text = seed::serialize(seed::WsInboundMessage{seed::PingFrame{}});  // {"type":"PING"}
//     auto frame = seed::deserialize_outbound(text);                                   // Result<WsOutboundMessage>
//
// The names follow the cloud's side: "inbound" frames travel to the cloud, "outbound" ones come
// from it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavik/error.hpp"
#include "tavik/json/record.hpp"
#include "tavik/seed/payloads.hpp"

namespace tavik::seed {

// ---- daemon to cloud ----

struct LinkChatMessage {
    std::string role;
    std::string content;
    // Empty and absent differ on the wire: an empty vector is written as "toolCalls":[], while
    // nullopt leaves the name out.
    std::optional<std::vector<json::Value>> tool_calls;
    std::optional<std::vector<json::Value>> tool_results;
};
// The order of these entries is the order of the written text. Member names and JSON names are
// bound separately, so renaming a C++ member leaves the wire format alone.
constexpr auto json_record(json::tag<LinkChatMessage>) {
    return json::record<LinkChatMessage>(
        "LinkChatMessage", json::required<&LinkChatMessage::role>("role"),
        json::required<&LinkChatMessage::content>("content"),
        json::optional<&LinkChatMessage::tool_calls>("toolCalls", json::Absent::Skip),
        json::optional<&LinkChatMessage::tool_results>("toolResults", json::Absent::Skip));
}

struct LinkToolDefinition {
    std::string name;
    std::string description;
    // Held as free JSON, so its keys are written sorted, whatever order they were added in.
    json::Value parameters;
};
// The first argument names the record and does not appear in the written JSON, so it may differ
// from the C++ type name.
constexpr auto json_record(json::tag<LinkToolDefinition>) {
    return json::record<LinkToolDefinition>("ToolDefinition", json::required<&LinkToolDefinition::name>("name"),
                                            json::required<&LinkToolDefinition::description>("description"),
                                            json::required<&LinkToolDefinition::parameters>("parameters"));
}

struct ChatCompletionReq {
    std::string request_id;
    // Unsigned 64-bit and written as a JSON number, not a string: 7 becomes "sessionId":7.
    std::uint64_t session_id = 0;
    std::string model;
    std::vector<LinkChatMessage> new_messages;
    std::optional<std::vector<LinkChatMessage>> context_messages;
    std::optional<std::vector<LinkToolDefinition>> tools;
    // Declared as required below, so it is written even when it still has its default of true.
    bool stream = true;
};
// Alternatives of a tagged union use struct_variant. The "action" member is not listed here
// because the union supplies it, ahead of these members.
constexpr auto json_record(json::tag<ChatCompletionReq>) {
    return json::struct_variant<ChatCompletionReq>(
        "RequestPayload::ChatCompletion", json::required<&ChatCompletionReq::request_id>("requestId"),
        json::required<&ChatCompletionReq::session_id>("sessionId"), json::required<&ChatCompletionReq::model>("model"),
        json::required<&ChatCompletionReq::new_messages>("newMessages"),
        json::optional<&ChatCompletionReq::context_messages>("contextMessages", json::Absent::Skip),
        json::optional<&ChatCompletionReq::tools>("tools", json::Absent::Skip),
        json::required<&ChatCompletionReq::stream>("stream"));
}

// The three requests that name nothing but the request they act on.
struct ChatCompletionResumeReq {
    std::string request_id;
};
constexpr auto json_record(json::tag<ChatCompletionResumeReq>) {
    return json::struct_variant<ChatCompletionResumeReq>(
        "RequestPayload::ChatCompletionResume", json::required<&ChatCompletionResumeReq::request_id>("requestId"));
}
// Has the same body as the resume request but must stay a separate type, because the variant
// alternative alone decides which action is written.
struct ChatCompletionCancelReq {
    std::string request_id;
};
constexpr auto json_record(json::tag<ChatCompletionCancelReq>) {
    return json::struct_variant<ChatCompletionCancelReq>(
        "RequestPayload::ChatCompletionCancel", json::required<&ChatCompletionCancelReq::request_id>("requestId"));
}

// Positional initialisation starts with the approval id here but with the request id in
// ApprovalResponseReq. Both are strings, so a mix-up would still compile.
struct ApprovalRequestReq {
    std::string approval_id;
    // Left out of the text when unset, unlike the request id of the other requests, which is
    // required.
    std::optional<std::string> request_id;
    std::uint64_t session_id = 0;
    std::string tool;
    json::Value args;
    std::string description;
};
constexpr auto json_record(json::tag<ApprovalRequestReq>) {
    return json::struct_variant<ApprovalRequestReq>(
        "RequestPayload::ApprovalRequest", json::required<&ApprovalRequestReq::approval_id>("approvalId"),
        json::optional<&ApprovalRequestReq::request_id>("requestId", json::Absent::Skip),
        json::required<&ApprovalRequestReq::session_id>("sessionId"), json::required<&ApprovalRequestReq::tool>("tool"),
        json::required<&ApprovalRequestReq::args>("args"),
        json::required<&ApprovalRequestReq::description>("description"));
}

struct ApprovalResponseReq {
    std::string request_id;
    std::string approval_id;
    // Starts as false, so an answer that nobody filled in goes out as not approved.
    bool approved = false;
};
constexpr auto json_record(json::tag<ApprovalResponseReq>) {
    return json::struct_variant<ApprovalResponseReq>("RequestPayload::ApprovalResponse",
                                                     json::required<&ApprovalResponseReq::request_id>("requestId"),
                                                     json::required<&ApprovalResponseReq::approval_id>("approvalId"),
                                                     json::required<&ApprovalResponseReq::approved>("approved"));
}

// The three optional members are independent of each other. With just a device id set, the text
// holds requestId, content and deviceId, and no null stands in for the other two.
struct CloudAgentTaskReq {
    std::string request_id;
    std::string content;
    std::optional<std::uint64_t> session_id;
    std::optional<std::string> device_id;
    std::optional<std::string> model;
};
constexpr auto json_record(json::tag<CloudAgentTaskReq>) {
    return json::struct_variant<CloudAgentTaskReq>(
        "RequestPayload::CloudAgentTask", json::required<&CloudAgentTaskReq::request_id>("requestId"),
        json::required<&CloudAgentTaskReq::content>("content"),
        json::optional<&CloudAgentTaskReq::session_id>("sessionId", json::Absent::Skip),
        json::optional<&CloudAgentTaskReq::device_id>("deviceId", json::Absent::Skip),
        json::optional<&CloudAgentTaskReq::model>("model", json::Absent::Skip));
}

struct CloudAgentCancelReq {
    std::string request_id;
};
constexpr auto json_record(json::tag<CloudAgentCancelReq>) {
    return json::struct_variant<CloudAgentCancelReq>("RequestPayload::CloudAgentCancel",
                                                     json::required<&CloudAgentCancelReq::request_id>("requestId"));
}
struct CloudAgentResumeReq {
    std::string request_id;
};
constexpr auto json_record(json::tag<CloudAgentResumeReq>) {
    return json::struct_variant<CloudAgentResumeReq>("RequestPayload::CloudAgentResume",
                                                     json::required<&CloudAgentResumeReq::request_id>("requestId"));
}

using RequestPayload =
    std::variant<ChatCompletionReq, ChatCompletionResumeReq, ChatCompletionCancelReq, ApprovalRequestReq,
                 ApprovalResponseReq, CloudAgentTaskReq, CloudAgentCancelReq, CloudAgentResumeReq>;
// Tags pair with the variant's alternatives by position: the third type, ChatCompletionCancelReq,
// gets the third tag, "chat_completion_cancel". Inserting or reordering in one list alone would
// send requests under the wrong action.
constexpr auto json_union(json::tag<RequestPayload>) {
    return json::tagged_union<RequestPayload>("RequestPayload", "action", "chat_completion", "chat_completion_resume",
                                              "chat_completion_cancel", "approval_request", "approval_response",
                                              "cloud_agent_task", "cloud_agent_cancel", "cloud_agent_resume");
}

// Has no members, so the tag is the whole frame.
struct PingFrame {};
constexpr auto json_record(json::tag<PingFrame>) { return json::struct_variant<PingFrame>("WsInboundMessage::Ping"); }

// Two tags end up in one message: "type" on the outer object selects this frame, and "action"
// inside "payload" selects the request.
struct RequestFrame {
    RequestPayload payload;
};
constexpr auto json_record(json::tag<RequestFrame>) {
    return json::struct_variant<RequestFrame>("WsInboundMessage::Request",
                                              json::required<&RequestFrame::payload>("payload"));
}

// Its JSON names are in snake case, while the requests and the incoming relay use camel case.
// Making them uniform would change the wire format.
struct OutgoingRelayFrame {
    std::string target_client_type;
    std::optional<std::string> target_device_id;
    // A label for the receiver: serialize writes the payload as given, whatever the flag says.
    bool encrypted = false;
    json::Value payload;
};
constexpr auto json_record(json::tag<OutgoingRelayFrame>) {
    return json::struct_variant<OutgoingRelayFrame>(
        "WsInboundMessage::Relay", json::required<&OutgoingRelayFrame::target_client_type>("target_client_type"),
        json::optional<&OutgoingRelayFrame::target_device_id>("target_device_id", json::Absent::Skip),
        json::required<&OutgoingRelayFrame::encrypted>("encrypted"),
        json::required<&OutgoingRelayFrame::payload>("payload"));
}

using WsInboundMessage = std::variant<PingFrame, RequestFrame, OutgoingRelayFrame>;
// Again matched by position. RELAY is also a tag in the other direction, but there it stands for a
// struct with different members.
constexpr auto json_union(json::tag<WsInboundMessage>) {
    return json::tagged_union<WsInboundMessage>("WsInboundMessage", "type", "PING", "REQUEST", "RELAY");
}

// The frame's text; writing cannot fail for any frame that can be built.
std::string serialize(const WsInboundMessage& frame);

// ---- cloud to daemon ----

// A message the cloud held for this device while no WebSocket was open.
struct PendingMessage {
    // Plain text, not checked against the frame tags: "relay" in lower case is accepted and kept
    // as it came.
    std::string type;
    std::optional<std::string> from_client_type;
    std::optional<std::string> from_device_id;
    json::Value payload;
    // Must be an integer within the signed 64-bit range. A value such as 1.5, or
    // 9223372036854775808, which is one too large, fails the message.
    std::int64_t created_at = 0;

    // Applies the record below to JSON that is already parsed, so the same members are required. A
    // value that is not an object, such as a bare string, gives an error.
    static Result<PendingMessage> from_value(const json::Value& value);
};
constexpr auto json_record(json::tag<PendingMessage>) {
    return json::record<PendingMessage>("PendingMessage", json::required<&PendingMessage::type>("type"),
                                        json::optional<&PendingMessage::from_client_type>("fromClientType"),
                                        json::optional<&PendingMessage::from_device_id>("fromDeviceId"),
                                        json::required<&PendingMessage::payload>("payload"),
                                        json::required<&PendingMessage::created_at>("createdAt"));
}

struct PongFrame {
    // Required and unsigned: 10000 is read, while -1 or a missing member fails the frame.
    std::uint64_t next_interval = 0;
    std::vector<PendingMessage> messages;  // absent means none; null is refused
};
// With defaulted, the member stays an ordinary vector and callers need no check for absence. The
// list is read as part of the frame, so one malformed pending message makes the whole PONG fail.
constexpr auto json_record(json::tag<PongFrame>) {
    return json::struct_variant<PongFrame>("WsOutboundMessage::Pong",
                                           json::required<&PongFrame::next_interval>("nextInterval"),
                                           json::defaulted<&PongFrame::messages>("messages"));
}

struct ResponseFrame {
    // Separate from the requestId that a payload may carry: it can be absent or null while the
    // payload names a request. Check it before use, and do not assume the two agree.
    std::optional<std::string> request_id;
    ResponsePayload payload;
};
constexpr auto json_record(json::tag<ResponseFrame>) {
    return json::struct_variant<ResponseFrame>("WsOutboundMessage::Response",
                                               json::optional<&ResponseFrame::request_id>("requestId"),
                                               json::required<&ResponseFrame::payload>("payload"));
}

// Both sender members are required here, whereas a PendingMessage may lack either of them.
struct IncomingRelayFrame {
    std::string from_client_type;
    std::string from_device_id;
    // The default never survives a successful read, because the member is required and must be a
    // JSON boolean; the string "false" is refused.
    bool encrypted = false;
    // Required means the name must be present; its value may be any JSON, null included.
    json::Value payload;
};
constexpr auto json_record(json::tag<IncomingRelayFrame>) {
    return json::struct_variant<IncomingRelayFrame>(
        "WsOutboundMessage::Relay", json::required<&IncomingRelayFrame::from_client_type>("fromClientType"),
        json::required<&IncomingRelayFrame::from_device_id>("fromDeviceId"),
        json::required<&IncomingRelayFrame::encrypted>("encrypted"),
        json::required<&IncomingRelayFrame::payload>("payload"));
}

// The payload has its own tag, "event", where response payloads use "action".
struct SystemFrame {
    SystemPayload payload;
};
constexpr auto json_record(json::tag<SystemFrame>) {
    return json::struct_variant<SystemFrame>("WsOutboundMessage::System",
                                             json::required<&SystemFrame::payload>("payload"));
}

using WsOutboundMessage = std::variant<PongFrame, ResponseFrame, IncomingRelayFrame, SystemFrame>;
// Tags are compared exactly, so "Pong" is refused. "PING" is refused too, since it belongs to the
// other direction.
constexpr auto json_union(json::tag<WsOutboundMessage>) {
    return json::tagged_union<WsOutboundMessage>("WsOutboundMessage", "type", "PONG", "RESPONSE", "RELAY", "SYSTEM");
}

// One received text message as a frame; the error text names the cause.
Result<WsOutboundMessage> deserialize_outbound(std::string_view text);

}  // namespace tavik::seed
