/*
 * Checks the text that goes out for chat events: each table row is run through chat_event_to_sse
 * and then format_sse, and the result is compared byte for byte. Because both steps run together,
 * a change in an event's name, in its JSON or in the framing fails here. A row with no frame
 * expects the conversion to give nothing.
 */
#include "tavik/api/chat_stream_endpoints.hpp"

#include <gtest/gtest.h>

namespace tavik::api {
namespace {

using namespace seed;

TEST(ChatEventToSse, LocalFormOfEachEvent) {
    // The rows pin the form of the data. PENDING carries its string bare, without JSON quotes, and
    // PREPARING a JSON array; the other events that are sent carry an object with its keys in
    // ascending order. Absent optional members appear as null and are not left out.
    struct Case {
        ChatStreamEvent event;
        const char* frame;  // nullptr: nothing is sent
    } cases[] = {
        {ChatPending{"r-1"}, "event: PENDING\ndata: r-1\n\n"},
        {ChatPreparing{json::Value::array({1, 2})}, "event: PREPARING\ndata: [1,2]\n\n"},
        {ChatReasoning{12, "hi"}, "event: REASONING\ndata: {\"id\":12,\"text\":\"hi\"}\n\n"},
        {ChatStreaming{3, "Hi", std::nullopt, std::nullopt},
         "event: STREAMING\ndata: {\"audio\":null,\"id\":3,\"images\":null,\"text\":\"Hi\"}\n\n"},
        {ChatStreaming{3, "", std::vector<std::string>{"a", "b"}, "u"},
         "event: STREAMING\ndata: {\"audio\":\"u\",\"id\":3,\"images\":[\"a\",\"b\"],\"text\":\"\"}\n\n"},
        {ChatToolCalling{1, "t"}, "event: TOOL_CALLING\ndata: {\"id\":1,\"text\":\"t\"}\n\n"},
        {ChatFrontendToolCall{7, "read", "{}", "c"},
         "event: FRONTEND_TOOL_CALL\ndata: {\"arguments\":\"{}\",\"callId\":\"c\",\"id\":7,\"toolName\":\"read\"}\n\n"},
        {ChatCompleted{3, "DONE", std::nullopt, 4},
         "event: COMPLETED\ndata: {\"creditCount\":4,\"id\":3,\"milliCount\":null,\"status\":\"DONE\"}\n\n"},
        {ChatError{0, "Unknown error"}, "event: ERROR\ndata: {\"id\":0,\"text\":\"Unknown error\"}\n\n"},
        {ChatCancelled{-2}, "event: CANCELLED\ndata: {\"id\":-2}\n\n"},
        {ChatCatchUp{1, "t", "r"}, "event: CATCH_UP\ndata: {\"id\":1,\"reasoningText\":\"r\",\"text\":\"t\"}\n\n"},
        {ChatTransportError{"quota"}, "event: TRANSPORT_ERROR\ndata: {\"message\":\"quota\"}\n\n"},
        {ChatStreamEnd{}, nullptr},
        // A text with a line break stays on one data line: JSON escapes it.
        {ChatStreaming{1, "a\nb", std::nullopt, std::nullopt},
         "event: STREAMING\ndata: {\"audio\":null,\"id\":1,\"images\":null,\"text\":\"a\\nb\"}\n\n"},
    };
    for (const auto& c : cases) {
        auto sse = chat_event_to_sse(c.event);
        if (!c.frame) {
            EXPECT_FALSE(sse) << chat_event_name(c.event);
            continue;
        }
        // An ASSERT, since the next check dereferences sse: an empty one has to end the test here.
        ASSERT_TRUE(sse) << chat_event_name(c.event);
        EXPECT_EQ(format_sse(*sse), c.frame);
    }
}

}  // namespace
}  // namespace tavik::api
