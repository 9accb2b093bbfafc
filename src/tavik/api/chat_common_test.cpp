/*
 * Checks the shared chat helpers on plain values, with no server or network: number parsing at its
 * edges, the choice of a branch, and the exact bodies of failure replies.
 */
#include "tavik/api/chat_common.hpp"

#include <gtest/gtest.h>

namespace tavik::api {
namespace {

TEST(ChatInputs, SignedDecimal) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> value;
    };
    // The two 64-bit limits must read and one past the maximum must not; the mixed signs check
    // that a stripped "+" does not let a second sign through.
    const Case cases[] = {
        {"7", 7},
        {"+7", 7},
        {"-3", -3},
        {"0", 0},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"1.0", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-5", std::nullopt},
        {"-+5", std::nullopt},
        {"++5", std::nullopt},
        {"0x1", std::nullopt},
        {"abc", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_signed_decimal(c.text), c.value) << '"' << c.text << '"';
}

TEST(ChatInputs, DefaultBranch) {
    using B = records::ChatBranchName;
    const std::vector<B> main_second{{1, 7, "draft", 2}, {2, 7, "main", 3}};
    // Neither "Main" nor " main" may count as "main", so the first entry, id 4, is the answer.
    const std::vector<B> no_main{{4, 7, "x", 0}, {5, 7, "Main", 0}, {6, 7, " main", 0}};
    EXPECT_EQ(default_branch(main_second)->id, 2);
    EXPECT_EQ(default_branch(no_main)->id, 4);
    EXPECT_EQ(default_branch({}), nullptr);
}

TEST(ChatInputs, FailedCallReplies) {
    // The empty third field counts as no message in the coded reply, which falls back to "body
    // text"; the plain reply ignores the 404 and answers 502.
    seed::SeedRestError refused{404, "X", "", "body text"};
    http::Response coded = seed_remote_reply(refused, "chat.x_failed");
    EXPECT_EQ(coded.status, 404);
    EXPECT_EQ(coded.body, R"({"errorCode":"X","message":"body text","success":false})");
    http::Response plain = seed_failure_reply(refused);
    EXPECT_EQ(plain.status, 502);
    EXPECT_EQ(
        plain.body,
        R"x({"error":"seed API error: status=Some(404) code=Some(\"X\") msg=Some(\"\") (body text)","success":false})x");
    // With no status, code or message, the caller's default code and the error's own text fill the
    // body.
    seed::SeedRestError unreachable{std::nullopt, std::nullopt, std::nullopt, "seed REST request failed: refused"};
    EXPECT_EQ(seed_remote_reply(unreachable, "chat.x_failed").body,
              R"({"errorCode":"chat.x_failed","message":"seed REST request failed: refused","success":false})");
}

}  // namespace
}  // namespace tavik::api
