/*
 * Pins the exact text of written frames and which received texts are accepted, first for whole
 * frames and then for the response and system payloads by themselves. Tables pair an input with
 * its expected text or outcome, and a few direct checks then look at the values that were read.
 * The tests share no state, so a new wire rule usually needs just another row.
 */
#include "tavik/seed/frames.hpp"

#include <gtest/gtest.h>

namespace tavik::seed {
namespace {

// Compares complete strings, so a reordered member, a stray space or an extra null fails even
// where the JSON would mean the same.
TEST(LinkFrames, WrittenInDeclaredOrderWithoutAbsentMembers) {
    // Filled by position: the first two nullopts are the message's tool calls and tool results,
    // the next two the request's context messages and tools. A new member in the middle of either
    // struct would shift these values.
    ChatCompletionReq bare{"r1",         7,   "m", {{"user", "hi", std::nullopt, std::nullopt}}, std::nullopt,
                           std::nullopt, true};
    // Starts as a copy, so the expected texts of the two requests differ just by contextMessages
    // and tools.
    ChatCompletionReq full = bare;
    // The content holds a newline and quotes to exercise escaping. The empty vector must appear as
    // [], while the nullopt after it must leave no trace.
    full.context_messages = std::vector<LinkChatMessage>{
        {"assistant", "a\n\"b\"", std::vector<json::Value>{}, std::nullopt}};
    // Built with type first but expected with properties first, which shows the sorting of
    // embedded values; the record's own members keep their declared order.
    full.tools = std::vector<LinkToolDefinition>{
        {"read", "d", json::Value{{"type", "object"}, {"properties", json::Value::object()}}}};
    struct Case {
        WsInboundMessage frame;
        std::string text;
    };
    const Case cases[] = {
        {PingFrame{}, R"({"type":"PING"})"},
        {RequestFrame{bare},
         R"({"type":"REQUEST","payload":{"action":"chat_completion","requestId":"r1","sessionId":7,"model":"m",)"
         R"("newMessages":[{"role":"user","content":"hi"}],"stream":true}})"},
        {RequestFrame{full},
         R"({"type":"REQUEST","payload":{"action":"chat_completion","requestId":"r1","sessionId":7,"model":"m",)"
         R"("newMessages":[{"role":"user","content":"hi"}],"contextMessages":[{"role":"assistant",)"
         R"("content":"a\n\"b\"","toolCalls":[]}],"tools":[{"name":"read","description":"d",)"
         R"("parameters":{"properties":{},"type":"object"}}],"stream":true}})"},
        {RequestFrame{ChatCompletionCancelReq{"r2"}},
         R"({"type":"REQUEST","payload":{"action":"chat_completion_cancel","requestId":"r2"}})"},
        {RequestFrame{ApprovalRequestReq{"a1", "r3", 4, "shell", json::Value{{"z", 1}, {"a", 2}}, "run"}},
         R"({"type":"REQUEST","payload":{"action":"approval_request","approvalId":"a1","requestId":"r3",)"
         R"("sessionId":4,"tool":"shell","args":{"a":2,"z":1},"description":"run"}})"},
        {RequestFrame{ApprovalResponseReq{"r4", "a1", false}},
         R"({"type":"REQUEST","payload":{"action":"approval_response","requestId":"r4","approvalId":"a1","approved":false}})"},
        {RequestFrame{CloudAgentTaskReq{"r5", "do", std::nullopt, "dev", std::nullopt}},
         R"({"type":"REQUEST","payload":{"action":"cloud_agent_task","requestId":"r5","content":"do","deviceId":"dev"}})"},
        {RequestFrame{CloudAgentTaskReq{"r5", "do", 9, "dev", "m"}},
         R"({"type":"REQUEST","payload":{"action":"cloud_agent_task","requestId":"r5","content":"do","sessionId":9,)"
         R"("deviceId":"dev","model":"m"}})"},
        {OutgoingRelayFrame{"MOBILE", std::nullopt, false, json::Value{{"b", 1}, {"a", "\x01/\x7f"}}},
         "{\"type\":\"RELAY\",\"target_client_type\":\"MOBILE\",\"encrypted\":false,\"payload\":{\"a\":\"\\u0001/\x7f\",\"b\":1}}"},
    };
    for (const auto& c : cases) EXPECT_EQ(serialize(c.frame), c.text);
    // Brace, six characters of quoted name, colon, six of quoted tag, brace: 15 bytes, with no
    // newline at the end.
    EXPECT_EQ(serialize(PingFrame{}).size(), 15u);
}

TEST(LinkFrames, ReadStrictly) {
    struct Case {
        std::string text;
        bool ok;
    };
    // Accepted rows include the largest unsigned 64-bit interval, a payload placed before its
    // type, a null requestId and an unknown member. Refused ones include a negative interval, null
    // messages, a repeated requestId, a missing or quoted encrypted flag, and text after the
    // closing brace.
    const Case cases[] = {
        {R"({"type":"PONG","nextInterval":10000})", true},
        {R"({"type":"PONG","nextInterval":18446744073709551615,"messages":[]})", true},
        {R"({"type":"PONG","messages":[]})", false},
        {R"({"type":"PONG","nextInterval":-1})", false},
        {R"({"type":"PONG","nextInterval":1,"messages":null})", false},
        {R"({"type":"PONG","nextInterval":1,"messages":[{"type":"RELAY","payload":1,"createdAt":1.5}]})", false},
        {R"({"payload":{"event":"session_updated","updatedBy":"u","sessionId":1,"syncVersion":2},"type":"SYSTEM"})",
         true},
        {R"({"type":"RESPONSE","requestId":null,"payload":{"action":"chat_chunk","requestId":"x","delta":"d"}})", true},
        {R"({"type":"RESPONSE","requestId":"a","requestId":"b","payload":{"action":"chat_chunk","requestId":"x","delta":"d"}})",
         false},
        {R"({"type":"RELAY","fromClientType":"MOBILE","fromDeviceId":"d","payload":"x"})", false},
        {R"({"type":"RELAY","fromClientType":"MOBILE","fromDeviceId":"d","payload":"x","encrypted":"false"})", false},
        {R"({"type":"RELAY","fromClientType":"MOBILE","fromDeviceId":"d","payload":null,"encrypted":true,"extra":1})",
         true},
        {R"({"type":"Pong","nextInterval":1})", false},
        {R"({"type":"PING"})", false},
        {R"({"nextInterval":1})", false},
        {R"({"type":"PONG","nextInterval":1} x)", false},
    };
    // The outcome is reduced to a bool, so a row says whether reading fails but not why; the
    // streamed text shows which row broke.
    for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(deserialize_outbound(c.text)), c.ok) << c.text;

    auto pong = deserialize_outbound(
        R"({"type":"PONG","nextInterval":5,"messages":[{"type":"relay","payload":{"a":1},"createdAt":-9223372036854775808}]})");
    // Must be an ASSERT, since the next line dereferences the result.
    ASSERT_TRUE(pong) << pong.error().message();
    const auto& held = std::get<PongFrame>(*pong).messages.at(0);
    EXPECT_EQ(held.type, "relay");
    // The two sender members are missing from the text and read as nullopt, not as an error.
    EXPECT_FALSE(held.from_client_type);
    // The lowest signed 64-bit value must come through exactly, which would fail if numbers passed
    // through a double with a range check that is off by one.
    EXPECT_EQ(held.created_at, std::numeric_limits<std::int64_t>::min());
    // This is 2 to the power 63, one above the signed maximum. It has to be refused, not wrapped
    // to a negative time. The ull suffix is needed because the literal does not fit a signed type.
    EXPECT_FALSE(PendingMessage::from_value(
        json::Value{{"type", "RELAY"}, {"payload", 1}, {"createdAt", 9223372036854775808ull}}));
    EXPECT_FALSE(PendingMessage::from_value(json::Value("RELAY")));
}

TEST(LinkPayloads, ReadByTheirOwnRules) {
    struct Case {
        std::string text;
        bool ok;
    };
    // A null finishReason passes but a null delta does not, which separates optional from required
    // members. Integers must be written as integers: 42.0, 1e2 and "42" are refused although they
    // denote whole numbers. An incomplete usage object fails the whole payload, while an unknown
    // member inside it is skipped. Unknown names may even repeat, as junk does, but a repeated
    // known member or tag is an error.
    const Case responses[] = {
        {R"({"action":"chat_chunk","requestId":"r","delta":"d"})", true},
        {R"({"requestId":"r","delta":"d","finishReason":null,"action":"chat_chunk"})", true},
        {R"({"action":"chat_chunk","requestId":"r","delta":null})", false},
        {R"({"action":"chat_chunk","requestId":"r","delta":"a","delta":"b"})", false},
        {R"({"action":"chat_chunk","action":"chat_chunk","requestId":"r","delta":"d"})", false},
        {R"({"requestId":"r","delta":"d"})", false},
        {R"({"action":"CHAT_CHUNK","requestId":"r","delta":"d"})", false},
        {R"({"action":"chat_chunk ","requestId":"r","delta":"d"})", false},
        {R"({"action":"chat_completion_done","requestId":"r","messageId":18446744073709551615,"syncVersion":1})", true},
        {R"({"action":"chat_completion_done","requestId":"r","messageId":42.0,"syncVersion":1})", false},
        {R"({"action":"chat_completion_done","requestId":"r","messageId":1e2,"syncVersion":1})", false},
        {R"({"action":"chat_completion_done","requestId":"r","messageId":"42","syncVersion":1})", false},
        {R"({"action":"chat_completion_done","requestId":"r","messageId":1,"syncVersion":1,"usage":{"promptTokens":1}})",
         false},
        {R"({"action":"chat_completion_done","requestId":"r","messageId":1,"syncVersion":1,)"
         R"("usage":{"promptTokens":1,"completionTokens":2,"x":3},"creditCount":null})",
         true},
        {R"({"action":"approval_result","approvalId":"a","approved":true})", true},
        {R"({"action":"approval_result","approvalId":"a","approved":"true"})", false},
        {R"({"action":"approval_result","approvalId":"a","approved":1})", false},
        {R"({"action":"cloud_agent_event","requestId":"r","event":"e","data":null,"junk":1,"junk":2})", true},
        {R"({"action":"cloud_agent_event","requestId":"r","event":"e"})", false},
        {R"("chat_chunk")", false},
    };
    for (const auto& c : responses) EXPECT_EQ(static_cast<bool>(json::read<ResponsePayload>(c.text)), c.ok) << c.text;

    // The first two rows differ just in the quotes around sessionId: a string is not converted to
    // a number. The long approval row shows that args may be an array and not only an object.
    const Case systems[] = {
        {R"({"event":"session_updated","updatedBy":"u","sessionId":1,"syncVersion":2})", true},
        {R"({"event":"session_updated","updatedBy":"u","sessionId":"1","syncVersion":2})", false},
        {R"({"event":"approval_resolved","approvalId":"a","approved":false})", false},
        {R"({"event":"approval_request","approvalId":"a","fromDeviceId":"d","sessionId":1,"tool":"t","args":[1],"description":"x"})",
         true},
        {R"({"event":"session_deleted"})", false},
    };
    for (const auto& c : systems) EXPECT_EQ(static_cast<bool>(json::read<SystemPayload>(c.text)), c.ok) << c.text;

    auto usage = json::read<ResponsePayload>(
        R"({"action":"chat_completion_done","requestId":"r","messageId":1,"syncVersion":1,"usage":{"promptTokens":10,"completionTokens":5}})");
    ASSERT_TRUE(usage);
    // Prompt tokens were read first, but the value built from them is written with sorted keys, so
    // completionTokens comes first.
    EXPECT_EQ(json::write_compact(usage_value(std::get<ChatCompletionDone>(*usage).usage)),
              R"({"completionTokens":5,"promptTokens":10})");
    // Missing usage becomes JSON null, not an empty object or zero counts.
    EXPECT_EQ(json::write_compact(usage_value(std::nullopt)), "null");
}

}  // namespace
}  // namespace tavik::seed
