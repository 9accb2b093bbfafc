/*
 * Checks the one-shot request body, the final id line and the refusal of a blank message, without
 * a running daemon. Bodies and lines are compared as whole JSON strings, so a surplus key fails a
 * test just as a missing one does.
 */
#include "tavik/chat_client/chat_command.hpp"

#include <gtest/gtest.h>

#include "tavik/json/writer.hpp"
#include "tavik/test_support/run_task.hpp"

namespace tavik::chat_client {
namespace {

TEST(ChatCommand, OneShotBodyAndFinalLine) {
    cli::ChatArgs a;
    a.message = " hi ";
    EXPECT_EQ(json::write_compact(oneshot_body(a, "default", {})),
              R"({"content":" hi ","folderId":0,"models":["default"]})");
    // The same options are reused further down, where chat 5 and branch -2 serve as the fallback
    // ids.
    a.chat_id = 5;
    a.branch_id = -2;
    a.folder_id = 3;
    // 0.7f is not exact; widened to double it is written as 0.699999988079071, which the expected
    // text below spells out.
    a.temperature = 0.7f;
    a.tool = {"web.search"};
    a.use_knowledge = true;
    EXPECT_EQ(
        json::write_compact(oneshot_body(a, "a", {9, -1})),
        R"({"branchId":-2,"chatId":5,"content":" hi ","folderId":3,"models":["a"],"temperature":0.699999988079071,"tools":["web.search"],"useKnowledge":true,"userFileIds":[9,-1]})");

    StreamOutcome none;
    EXPECT_EQ(oneshot_final_line(none, cli::ChatArgs{}), R"({"branchId":null,"chatId":null})");
    EXPECT_EQ(oneshot_final_line(none, a), R"({"branchId":-2,"chatId":5})");
    StreamOutcome learned;
    learned.chat_id = 7;
    learned.branch_id = 3;
    EXPECT_EQ(oneshot_final_line(learned, a), R"({"branchId":3,"chatId":7})");
}

TEST(ChatCommand, ABlankOneShotMessageStartsNoDaemon) {
    // The third message is U+3000, the ideographic space, so trimming must go beyond ASCII.
    for (const char* message : {"", "   ", "\xE3\x80\x80"}) {
        cli::ChatArgs a;
        a.oneshot = true;
        a.message = message;
        bool asked = false;
        auto r = test_support::run_task(run_chat_command(a, [&]() -> boost::asio::awaitable<Result<std::uint16_t>> {
            asked = true;
            co_return std::uint16_t{1};
        }));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "--oneshot requires a message argument; e.g. tavik chat --oneshot \"hello\"");
        EXPECT_FALSE(asked);
    }
}

}  // namespace
}  // namespace tavik::chat_client
