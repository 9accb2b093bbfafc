/*
 * Checks the pure rules behind the message routes, with no server, client or sign-in. Branch
 * resolution is replayed by a local helper that makes the same wants_/apply_ calls in the same
 * order as list_messages and counts the lookups; it has to be kept in step with that handler. The
 * size limits, pick bodies and regen replies are checked by calling their functions directly,
 * mostly from tables of input and expected result.
 */
#include "tavik/api/message_endpoints.hpp"

#include <gtest/gtest.h>

namespace tavik::api {
namespace {

using Branches = std::vector<records::ChatBranchName>;

// The steps of the message list that follow the login check, with both lookups answering `names`
// (nullopt: the lookup fails).
BranchChoice resolve(std::optional<std::string> name, std::int64_t branch_id, const std::optional<Branches>& names,
                     int* lookups) {
    BranchChoice c{std::move(name), branch_id};
    if (wants_name_of_branch_id(c)) {
        ++*lookups;
        if (names) apply_name_of_branch_id(c, *names);
    }
    // Tested on the choice as the first step left it, as in the handler; an id of 1 or more cannot
    // become 0 on the way, so the count never passes 1.
    if (wants_default_branch(c)) {
        ++*lookups;
        if (names) apply_default_branch(c, *names);
    }
    return c;
}

TEST(MessageListRules, BranchResolution) {
    // "main" stands second here, so picking it shows that the name decides and not the position.
    const Branches chat{{10, 3, "x", 1}, {11, 3, "main", 2}};
    // "Main" does not count as "main": the match is case-sensitive, and the first branch, "dev"
    // with id 20, is taken instead.
    const Branches no_main{{20, 3, "dev", 0}, {21, 3, "Main", 0}};
    struct Case {
        std::optional<std::string> name;
        std::int64_t branch_id;
        std::optional<Branches> names;
        BranchChoice chosen;
        int lookups;
    };
    // Each row gives name, branch id, lookup answer, expected choice and expected number of
    // lookups. Branches{} is a lookup that succeeds with nothing, std::nullopt one that fails;
    // both leave the choice unchanged but still count as one lookup. The last two rows expect
    // none: one has both name and id, the other a negative id.
    const Case cases[] = {
        {std::nullopt, 0, chat, {"main", 11}, 1},
        {std::nullopt, 0, no_main, {"dev", 20}, 1},
        {std::nullopt, 0, Branches{}, {std::nullopt, 0}, 1},
        {std::nullopt, 0, std::nullopt, {std::nullopt, 0}, 1},
        {"dev", 0, chat, {"dev", 11}, 1},
        {std::nullopt, 10, chat, {"x", 10}, 1},
        {std::nullopt, 12, chat, {std::nullopt, 12}, 1},
        {std::nullopt, 12, std::nullopt, {std::nullopt, 12}, 1},
        {"dev", 10, chat, {"dev", 10}, 0},
        {std::nullopt, -4, chat, {std::nullopt, -4}, 0},
    };
    for (const auto& c : cases) {
        int lookups = 0;
        EXPECT_EQ(resolve(c.name, c.branch_id, c.names, &lookups), c.chosen)
            << c.name.value_or("-") << " " << c.branch_id;
        EXPECT_EQ(lookups, c.lookups) << c.name.value_or("-") << " " << c.branch_id;
    }
}

TEST(MessageListRules, Size) {
    EXPECT_EQ(message_list_size(std::nullopt), 50u);
    EXPECT_EQ(message_list_size(0), 1u);
    EXPECT_EQ(message_list_size(100), 100u);
    EXPECT_EQ(message_list_size(1000), 100u);
}

TEST(PickRules, BodyReading) {
    struct Case {
        const char* body;
        PickInput input;
    };
    // Text ids may carry a plus sign but no surrounding space, and 7.0 is not an integer although
    // its value is whole. 9223372036854775808 is one more than a signed 64-bit integer holds, so
    // it reads as unreadable and gives 0, not a wrapped number.
    const Case cases[] = {
        {R"({"nodeId":5,"messageId":7})", {5, 7}},
        {R"({"nodeId":5,"messageId":"7"})", {5, 7}},
        {R"({"nodeId":5,"messageId":"+7"})", {5, 7}},
        {R"({"nodeId":5,"messageId":0})", {5, 0}},
        {R"({"nodeId":5,"messageId":""})", {5, -1}},
        {R"({"nodeId":5,"messageId":" 7"})", {5, -1}},
        {R"({"nodeId":5,"messageId":7.0})", {5, -1}},
        {R"({"nodeId":5})", {5, -1}},
        {R"({"nodeId":"5","messageId":7})", {0, 7}},
        {R"({"nodeId":5.0,"messageId":1})", {0, 1}},
        {R"({"nodeId":9223372036854775808,"messageId":1})", {0, 1}},
        {R"([5,7])", {0, -1}},
        {"null", {0, -1}},
    };
    for (const auto& c : cases) EXPECT_EQ(read_pick_body(json::Value::parse(c.body)), c.input) << c.body;
}

TEST(RegenRules, Acknowledgement) {
    struct Case {
        const char* body;
        const char* ids_and_models;  // chatId/nodeId/models
    };
    // The first row drops the number 1 from the models and takes the chat id from sessionId. A
    // models member that is a bare string gives an empty array, not a list of one.
    const Case cases[] = {
        {R"({"sessionId":9,"nodeId":3,"models":["a",1,"b"]})", R"(9/3/["a","b"])"},
        {R"({"chatId":2,"sessionId":9})", "2/0/[]"},
        {R"({"chatId":2.5,"sessionId":9})", "9/0/[]"},
        {R"({"chatId":2.5})", "0/0/[]"},
        {R"({"models":"a"})", "0/0/[]"},
        {"{}", "0/0/[]"},
        {"null", "0/0/[]"},
    };
    for (const auto& c : cases) {
        json::Value r = regen_reply(json::Value::parse(c.body));
        // Chat id, node id and models are joined into one text, so that a single comparison covers
        // all three and also their JSON types: a chat id sent back as "9" would show its quotes.
        std::string got = json::write_compact(r["chatId"]) + "/" + json::write_compact(r["nodeId"]) + "/" +
                          json::write_compact(r["models"]);
        EXPECT_EQ(got, c.ids_and_models) << c.body;
        EXPECT_EQ(r["success"], true);
        EXPECT_EQ(r["note"],
                  "Regen request acknowledged; actual dispatch via POST /api/chat/stream with regenNodeId field");
    }
}

}  // namespace
}  // namespace tavik::api
