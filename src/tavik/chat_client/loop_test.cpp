/*
 * Checks the parts of the chat loop that need neither a daemon nor a terminal: building a turn's
 * body, taking over ids, reading a branch's settings, choosing tools and listing background polls.
 * JSON results are compared as compact text, so a key that should be absent shows up as a
 * difference. Where a test walks a table, a row may build on the state the previous one left, as
 * in the tool selection.
 */
#include "tavik/chat_client/loop.hpp"

#include <gtest/gtest.h>

#include "tavik/chat_client/branch_sync.hpp"
#include "tavik/chat_client/tool_select.hpp"
#include "tavik/json/writer.hpp"

namespace tavik::chat_client {
namespace {

TEST(ChatLoop, TurnBodyCarriesWhatTheSessionKnows) {
    ChatSession s;
    s.model = {"m7", "m7"};
    s.folder_id = 7;
    s.params.tools = {"web.search"};
    s.params.temperature = 0.2f;
    // The keys come out in alphabetical order, not in the order `turn_body` sets them. The
    // temperature is a float widened to double, hence 0.20000000298023224 for 0.2f. Without ids or
    // attachments their keys are left out, not written as null.
    EXPECT_EQ(
        json::write_compact(turn_body(s, "hi")),
        R"({"content":"hi","folderId":7,"models":["m7"],"temperature":0.20000000298023224,"tools":["web.search"]})");
    s.chat_id = 12;
    s.branch_id = 3;
    // Only the file ids reach the body, in attachment order, and a negative id passes through
    // unchanged.
    s.attachments = {{"a.txt", 41, 3}, {"b.txt", -2, 0}};
    EXPECT_EQ(
        json::write_compact(turn_body(s, "x")),
        R"({"branchId":3,"chatId":12,"content":"x","folderId":7,"models":["m7"],"temperature":0.20000000298023224,)"
        R"("tools":["web.search"],"userFileIds":[41,-2]})");
}

TEST(ChatLoop, OutcomeIdsFillOnlyWhatIsMissing) {
    StreamOutcome both;
    both.chat_id = 9;
    both.branch_id = 3;
    // `ready` is the return value: true only when this call took an id and both are now known.
    // With chat 5 and no branch, the outcome's 9 is ignored and 3 is taken, which completes the
    // pair.
    struct Case {
        std::optional<std::int64_t> chat, branch;
        StreamOutcome outcome;
        bool ready;
        std::optional<std::int64_t> chat_after, branch_after;
    } cases[] = {
        {{}, {}, both, true, 9, 3},
        {5, {}, both, true, 5, 3},  // the session's chat stays
        {5, 4, both, false, 5, 4},  // nothing new: no second ready line
        {{}, {}, StreamOutcome{}, false, {}, {}},
        {{}, {}, StreamOutcome{9, {}, {}, {}, false}, false, 9, {}},  // only one id known
    };
    for (const auto& c : cases) {
        ChatSession s;
        s.chat_id = c.chat;
        s.branch_id = c.branch;
        EXPECT_EQ(take_outcome_ids(s, c.outcome), c.ready);
        EXPECT_EQ(s.chat_id, c.chat_after);
        EXPECT_EQ(s.branch_id, c.branch_after);
    }
}

TEST(ChatLoop, BranchDetail) {
    // A known chat makes the folder irrelevant; without one the chat is sent as 0, and the folder
    // is added only when it is not 0.
    EXPECT_EQ(branch_detail_target(5, 7), "/api/chats/branch/detail?chatId=5");
    EXPECT_EQ(branch_detail_target({}, 7), "/api/chats/branch/detail?chatId=0&folderId=7");
    EXPECT_EQ(branch_detail_target({}, 0), "/api/chats/branch/detail?chatId=0");

    // Values of the wrong type or range are dropped one by one without spoiling the rest:
    // 4294967296 is one more than 32 unsigned bits hold, -1 is negative, the effort is a number,
    // the knowledge flag is a string, and the 1 among the tools is no string.
    json::Value reply = json::parse_value(R"({"id":1,"models":["m2"],"temperature":0.2,"nucleusSampling":1,
        "maximumTokenCount":4294967296,"messageWindowSize":-1,"videoDuration":30,"reasoningEffort":7,
        "imageSize":"SIZE_2K","useKnowledge":"true","videoGenerateAudio":false,"tools":["a",1,"b"]})")
                            .value();
    records::ChatParams p = params_from_branch_detail(reply);
    json::Value body = json::Value::object();
    p.write_body(body);
    EXPECT_EQ(json::write_compact(body),
              R"({"imageSize":"SIZE_2K","nucleusSampling":1.0,"temperature":0.20000000298023224,"tools":["a","b"],)"
              R"("videoDuration":30,"videoGenerateAudio":false})");
    EXPECT_EQ(model_from_branch_detail(reply), "m2");
    // The first string decides, even when empty: ["", "m3"] gives no model rather than m3, while
    // [1, "m4"] skips the number.
    for (const char* r : {R"({"models":["","m3"]})", R"({"models":"m3"})", R"({"models":[1,"m4"]})", "null"}) {
        auto v = json::parse_value(r).value();
        auto m = model_from_branch_detail(v);
        if (std::string_view(r).find("m4") != std::string_view::npos)
            EXPECT_EQ(m, "m4") << r;  // the first string element
        else
            EXPECT_EQ(m, std::nullopt) << r;
    }
}

TEST(ChatLoop, ToolSelection) {
    // Carried through all rows, so each one starts from the previous `after`. Duplicates are kept,
    // and `clear` empties the list only when it stands alone in lower case.
    std::vector<std::string> tools;
    struct Case {
        const char* arg;
        const char* line;
        std::vector<std::string> after;
    } cases[] = {
        {"", "· no tools enabled; use /tool <id1> [id2...] to enable\n", {}},
        {"web.search  x\ty", "· tools updated: web.search, x, y\n", {"web.search", "x", "y"}},
        {"a a", "· tools updated: a, a\n", {"a", "a"}},
        {"", "· enabled tools: a, a\n", {"a", "a"}},
        {"clear b", "· tools updated: clear, b\n", {"clear", "b"}},
        {"CLEAR", "· tools updated: CLEAR\n", {"CLEAR"}},
        {"clear", "· tools cleared\n", {}},
    };
    for (const auto& c : cases) {
        term::StringSink out;
        run_tool_slash_command(c.arg, tools, out);
        EXPECT_EQ(out.text, c.line) << c.arg;
        EXPECT_EQ(tools, c.after) << c.arg;
    }
}

TEST(ChatLoop, VideoStatusListsIdsInOrder) {
    auto t0 = std::chrono::steady_clock::now();
    VideoPollRegistry r;
    EXPECT_EQ(video_status_text(r, t0), "· no background polling in progress\n");
    r[42] = t0;
    // Added second but listed first, as the output is ordered by id. At 9900 ms it has run 7400
    // ms, shown as 7s: fractions are cut off, not rounded.
    r[7] = t0 + std::chrono::milliseconds(2500);
    EXPECT_EQ(video_status_text(r, t0 + std::chrono::milliseconds(9900)),
              "· background polling (2):\n  message #7  elapsed 7s\n  message #42  elapsed 9s\n");
    // Message 7 starts 2.5 s after this moment; the negative time is shown as 0s.
    EXPECT_EQ(video_status_text(r, t0),
              "· background polling (2):\n  message #7  elapsed 0s\n  message #42  elapsed 0s\n");
}

}  // namespace
}  // namespace tavik::chat_client
