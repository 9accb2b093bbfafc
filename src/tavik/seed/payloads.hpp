/*
 * Maps tagged JSON objects onto plain structs. Beside each struct, a constexpr json_record ties
 * its members to their camelCase wire names and marks them required or optional, and the two
 * json_union functions pair tag values with variant alternatives by position. Reading goes from
 * the tag to an alternative and then through that alternative's record, after which the caller
 * asks the variant which struct it holds. Renaming a C++ member leaves the wire format alone;
 * changing a quoted name does not.
 */
#pragma once
// What the cloud sends inside RESPONSE and SYSTEM frames of the link: the answer to one of the
// daemon's own requests (ResponsePayload, tagged by "action") and a notice about another device
// (SystemPayload, tagged by "event"). Both are only read, never written; the token counts of a
// finished chat reply go back out once, inside the local "done" event.
//
//     auto p = json::from_value<seed::ResponsePayload>(value);
//     if (auto* chunk = std::get_if<seed::ChatChunk>(&*p)) ...
//
// Reading is strict: the tag may stand anywhere, an unknown tag value, a member given twice, a
// missing required member or a number out of range fails the whole payload.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "tavik/json/record.hpp"

namespace tavik::seed {

// Not an alternative of either variant: it is the object nested under "usage" in
// ChatCompletionDone. If that object is sent, both counts must be in it, or the whole payload
// fails.
struct TokenUsage {
    std::uint64_t prompt_tokens = 0;
    std::uint64_t completion_tokens = 0;
};
constexpr auto json_record(json::tag<TokenUsage>) {
    return json::record<TokenUsage>("TokenUsage", json::required<&TokenUsage::prompt_tokens>("promptTokens"),
                                    json::required<&TokenUsage::completion_tokens>("completionTokens"));
}
// {"completionTokens":n,"promptTokens":n} as a value (keys sorted when written), null for none.
json::Value usage_value(const std::optional<TokenUsage>& usage);

// ---- ResponsePayload ----

struct ChatChunk {
    std::string request_id;
    std::string delta;
    // Empty when the chunk carries no "finishReason".
    std::optional<std::string> finish_reason;
};
// "delta" is required even in a chunk that only brings a finish reason, so such a chunk has to
// send it, for instance as an empty string.
constexpr auto json_record(json::tag<ChatChunk>) {
    return json::struct_variant<ChatChunk>(
        "ResponsePayload::ChatChunk", json::required<&ChatChunk::request_id>("requestId"),
        json::required<&ChatChunk::delta>("delta"), json::optional<&ChatChunk::finish_reason>("finishReason"));
}

struct ChatCompletionDone {
    std::string request_id;
    // The zeros here are only initial values: both numbers are required, so a 0 after a successful
    // read was really sent.
    std::uint64_t message_id = 0;
    std::uint64_t sync_version = 0;
    std::optional<TokenUsage> usage;
    // Optional so that an absent count stays distinct from a count of 0.
    std::optional<std::uint64_t> credit_count;
};
// For example,
// {"action":"chat_completion_done","requestId":"r1","messageId":7,"syncVersion":3,"usage":{"promptTokens":12,"completionTokens":5}}
// sets usage to 12 and 5 and leaves credit_count empty.
constexpr auto json_record(json::tag<ChatCompletionDone>) {
    return json::struct_variant<ChatCompletionDone>("ResponsePayload::ChatCompletionDone",
                                                    json::required<&ChatCompletionDone::request_id>("requestId"),
                                                    json::required<&ChatCompletionDone::message_id>("messageId"),
                                                    json::required<&ChatCompletionDone::sync_version>("syncVersion"),
                                                    json::optional<&ChatCompletionDone::usage>("usage"),
                                                    json::optional<&ChatCompletionDone::credit_count>("creditCount"));
}

// The `ResponsePayload::ChatError` variant; named apart from the chat stream's ERROR event.
struct ChatErrorPayload {
    std::string request_id;
    std::string error;
    std::string message;
};
constexpr auto json_record(json::tag<ChatErrorPayload>) {
    return json::struct_variant<ChatErrorPayload>(
        "ResponsePayload::ChatError", json::required<&ChatErrorPayload::request_id>("requestId"),
        json::required<&ChatErrorPayload::error>("error"), json::required<&ChatErrorPayload::message>("message"));
}

struct ApprovalResult {
    std::string approval_id;
    bool approved = false;
    // May be absent here, whereas ApprovalResolved requires the same member.
    std::optional<std::string> resolved_by;
};
constexpr auto json_record(json::tag<ApprovalResult>) {
    return json::struct_variant<ApprovalResult>("ResponsePayload::ApprovalResult",
                                                json::required<&ApprovalResult::approval_id>("approvalId"),
                                                json::required<&ApprovalResult::approved>("approved"),
                                                json::optional<&ApprovalResult::resolved_by>("resolvedBy"));
}

struct CloudAgentEvent {
    std::string request_id;
    // An ordinary member: the tag of this union is "action", so "event" does not select a type
    // here as it does in SystemPayload.
    std::string event;
    // Kept as generic JSON, so its shape is not checked by this record and whoever uses it must do
    // so.
    json::Value data;
};
constexpr auto json_record(json::tag<CloudAgentEvent>) {
    return json::struct_variant<CloudAgentEvent>(
        "ResponsePayload::CloudAgentEvent", json::required<&CloudAgentEvent::request_id>("requestId"),
        json::required<&CloudAgentEvent::event>("event"), json::required<&CloudAgentEvent::data>("data"));
}

using ResponsePayload = std::variant<ChatChunk, ChatCompletionDone, ChatErrorPayload, ApprovalResult, CloudAgentEvent>;
// The tag values stand in the order of the variant's alternatives: "chat_chunk" goes with
// ChatChunk, "cloud_agent_event" with CloudAgentEvent. A new alternative needs its tag at the same
// position, otherwise a payload is read as the wrong struct.
constexpr auto json_union(json::tag<ResponsePayload>) {
    return json::tagged_union<ResponsePayload>("ResponsePayload", "action", "chat_chunk", "chat_completion_done",
                                               "chat_error", "approval_result", "cloud_agent_event");
}

// ---- SystemPayload ----

struct SessionUpdated {
    std::string updated_by;
    std::uint64_t session_id = 0;
    std::uint64_t sync_version = 0;
};
constexpr auto json_record(json::tag<SessionUpdated>) {
    return json::struct_variant<SessionUpdated>("SystemPayload::SessionUpdated",
                                                json::required<&SessionUpdated::updated_by>("updatedBy"),
                                                json::required<&SessionUpdated::session_id>("sessionId"),
                                                json::required<&SessionUpdated::sync_version>("syncVersion"));
}

struct ApprovalRequested {
    std::string approval_id;
    std::string from_device_id;
    std::string tool;
    std::string description;
    // Generic JSON like CloudAgentEvent::data; it must be present, but no structure is imposed on
    // it.
    json::Value args;
    std::uint64_t session_id = 0;
};
// The record name and the tag say "request" while the struct says "Requested"; the wire follows
// the tag, "approval_request".
constexpr auto json_record(json::tag<ApprovalRequested>) {
    return json::struct_variant<ApprovalRequested>(
        "SystemPayload::ApprovalRequest", json::required<&ApprovalRequested::approval_id>("approvalId"),
        json::required<&ApprovalRequested::from_device_id>("fromDeviceId"),
        json::required<&ApprovalRequested::tool>("tool"),
        json::required<&ApprovalRequested::description>("description"),
        json::required<&ApprovalRequested::args>("args"), json::required<&ApprovalRequested::session_id>("sessionId"));
}

struct ApprovalResolved {
    std::string approval_id;
    // Required, so false after a successful read is an answer that was sent and not a missing
    // member.
    bool approved = false;
    std::string resolved_by;
};
constexpr auto json_record(json::tag<ApprovalResolved>) {
    return json::struct_variant<ApprovalResolved>("SystemPayload::ApprovalResolved",
                                                  json::required<&ApprovalResolved::approval_id>("approvalId"),
                                                  json::required<&ApprovalResolved::approved>("approved"),
                                                  json::required<&ApprovalResolved::resolved_by>("resolvedBy"));
}

using SystemPayload = std::variant<SessionUpdated, ApprovalRequested, ApprovalResolved>;
// Positional like the union above:
// {"event":"session_updated","updatedBy":"d1","sessionId":4,"syncVersion":9} becomes the first
// alternative, SessionUpdated.
constexpr auto json_union(json::tag<SystemPayload>) {
    return json::tagged_union<SystemPayload>("SystemPayload", "event", "session_updated", "approval_request",
                                             "approval_resolved");
}

}  // namespace tavik::seed
