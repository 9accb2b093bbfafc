/*
 * Pins down how a chat turn picks its models, how text is cut to a number of code points, and what
 * a turn does while the link is not connected. The first two tests run tables of inputs through
 * pure functions. The third runs the handler to its end and then reads the broadcast it wrote to,
 * so its receiver has to subscribe before the handler starts.
 */
#include "tavik/websocket/chat.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "tavik/json/writer.hpp"
#include "tavik/link/link_state.hpp"
#include "tavik/state/app_state.hpp"
#include "tavik/test_support/app_state.hpp"
#include "tavik/test_support/private_home.hpp"
#include "tavik/test_support/run_task.hpp"

namespace tavik::websocket {
namespace {

TEST(ChatModels, TheModelListIsNeverEmpty) {
    struct Case {
        const char* message;
        std::vector<std::string> models;
    };
    // In the first row the empty string and the 5 are dropped, the second "a" stays, and "model"
    // is ignored because the list still yields names.
    const Case cases[] = {
        {R"({"models":["a","",5,"b","a"],"model":"x"})", {"a", "b", "a"}},
        {R"({"models":["",null,{}],"model":"x"})", {"x"}},
        {R"({"models":"a","model":"x"})", {"x"}},
        {R"({"models":[],"model":""})", {"default"}},
        {R"({"model":7})", {"default"}},
        {R"({})", {"default"}},
        {R"([])", {"default"}},
    };
    for (const Case& c : cases) EXPECT_EQ(models_from_request(*json::parse_value(c.message)), c.models) << c.message;
}

TEST(ChatTitle, CutAtCodePointsNotBytes) {
    const std::string forty_one_e_acute = [] {
        std::string s;
        for (int i = 0; i < 41; ++i) s += "\xC3\xA9";
        return s;
    }();
    struct Case {
        std::string text;
        std::size_t count;
        std::string expected;
    };
    // 41 two-byte characters cut at 40 leave 80 of 82 bytes. The emoji literal is split because a
    // "b" right after \x80 would be read as another hex digit.
    const Case cases[] = {
        {"hi", 40, "hi"},
        {"", 40, ""},
        {"abcdef", 3, "abc"},
        {forty_one_e_acute, 40, forty_one_e_acute.substr(0, 80)},
        {"a\xF0\x9F\x98\x80"
         "b",
         2, "a\xF0\x9F\x98\x80"},
        {"\xF0\x9F\x98\x80", 0, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(first_code_points(c.text, c.count), c.expected) << c.text;
}

TEST(ChatDispatch, SignedOutTheTurnIsRefusedAndNothingIsRecorded) {
    test_support::PrivateHome home;
    std::shared_ptr<state::AppState> state;
    ASSERT_NO_FATAL_FAILURE(test_support::make_app_state(state));
    boost::asio::io_context io;  // outlives the receiver, whose waits run on it
    auto rx = state->events().subscribe();
    const json::Value message = *json::parse_value(R"({"type":"chat","session_id":4,"content":"hi"})");
    // The refusal counts as success here: it reaches clients as a frame, not as a failed result.
    EXPECT_TRUE(test_support::run_task(
        handle_chat_message(message, state->events(), state, std::make_shared<link::LinkState>())));
    (void)state->events().send("end");
    // "end" was sent after the handler returned, so reading it second proves that the error was
    // the only frame.
    auto first = test_support::run_task(io, rx.recv());
    ASSERT_TRUE(std::holds_alternative<std::string>(first));
    EXPECT_EQ(std::get<std::string>(first), R"({"message":"Seed server not connected","session_id":4,"type":"error"})");
    auto second = test_support::run_task(io, rx.recv());
    EXPECT_EQ(std::get<std::string>(second), "end");
    EXPECT_EQ(state->memory().with([](const memory::ConversationMemory& m) { return m.size(); }), 0u);
}

}  // namespace
}  // namespace tavik::websocket
