/*
 * Checks the list query rules and the detail reply without a server or a cloud. Query rows go from
 * a raw query string through the reader and the normaliser to the text of the cloud query; the
 * detail tests go from branch records straight to the reply JSON.
 */
#include "tavik/api/chat_list_endpoints.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tavik::api {
namespace {

// The cloud query for a local query string.
std::string sent_query(std::string_view local) {
    // Three outcomes fold into one string: a prefix tells a query the reader refused from one the
    // normaliser refused, and no prefix means it was accepted.
    auto q = json::read_query<ChatListQuery>(local);
    if (!q) return "unreadable: " + q.error().text();
    auto n = normalize_chat_list_query(*q);
    if (!n) return "error: " + n.error();
    std::string out;
    // Nothing is percent-encoded here, so a space inside a name shows as a plain space in the
    // expected text.
    for (const auto& [k, v] : n->pairs()) out += (out.empty() ? "" : "&") + k + "=" + v;
    return out;
}

TEST(ChatListQueryRules, Normalised) {
    struct Case {
        const char* query;
        const char* sent;
    };
    // page=-1 stops in the reader because the field is unsigned, while the signed folderId takes
    // -4. The name %E3%80%80%09 is U+3000 and a tab, which trims to nothing, so no name is sent.
    const Case cases[] = {
        {"", "folderId=0&page=1&size=50"},
        {"page=0&size=0", "folderId=0&page=1&size=1"},
        {"page=-1", "unreadable: page: invalid digit found in string"},
        {"page=7&size=200", "folderId=0&page=7&size=200"},
        {"size=201", "folderId=0&page=1&size=200"},
        {"folderId=-4&pinned=false", "folderId=-4&pinned=false&page=1&size=50"},
        {"name=%20a+b%20&pinned=true", "folderId=0&name=a b&pinned=true&page=1&size=50"},
        {"name=%E3%80%80%09", "folderId=0&page=1&size=50"},
        {"orderBy=+earliest+", "folderId=0&orderBy=EARLIEST&page=1&size=50"},
        {"orderBy=Default", "folderId=0&orderBy=DEFAULT&page=1&size=50"},
        {"orderBy=%20%20", "folderId=0&page=1&size=50"},
        {"orderBy=%20newest%20", "error: orderBy must be DEFAULT or EARLIEST, got newest"},
        // Only ASCII letters are upper-cased: a dotless i does not become I.
        {"orderBy=earl%C4%B1est", "error: orderBy must be DEFAULT or EARLIEST, got earl\u0131est"},
    };
    for (const auto& c : cases) EXPECT_EQ(sent_query(c.query), c.sent) << c.query;
}

TEST(ChatDetailReply, BranchesAndCounts) {
    using B = records::ChatBranchName;
    records::ChatBranchDetailVo detail;
    detail.id = 2;
    json::Value with = chat_detail_reply(7, {{1, 7, "draft", 2}, {2, 7, "main", 3}}, detail);
    EXPECT_EQ(with["defaultBranchId"], 2);
    EXPECT_EQ(with["messageCount"], 5);
    EXPECT_EQ(with["title"], "");
    // Only the id was assigned above, yet the object has 24 members: those left unset are written
    // too.
    EXPECT_EQ(with["branchDetail"].size(), 24u);
    EXPECT_EQ(json::write_compact(with["branches"][0]), R"({"id":1,"messageCount":2,"name":"draft","nodes":[]})");
    json::Value none = chat_detail_reply(8, std::vector<B>{}, std::nullopt);
    EXPECT_EQ(json::write_compact(none),
              R"({"branchDetail":null,"branches":[],"defaultBranchId":0,"id":8,"messageCount":0,"title":""})");
}

// The counts are the cloud's: their sum stops at the bounds, it never wraps.
TEST(ChatDetailReply, CountsSumWithinTheBounds) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    // The second row tells one bound at the end from a bound at each step, which would give kMax -
    // 1. In the last row the two extremes cancel to -1 and no bound applies.
    struct Case {
        std::vector<std::int64_t> counts;
        std::int64_t sum;
    } cases[] = {
        {{kMax, 1}, kMax},
        {{kMax, kMax, -1}, kMax},
        {{kMin, -1}, kMin},
        {{kMax, kMin}, -1},
    };
    for (const auto& c : cases) {
        std::vector<records::ChatBranchName> branches;
        for (std::int64_t n : c.counts) branches.push_back({static_cast<std::int64_t>(branches.size() + 1), 7, "b", n});
        EXPECT_EQ(chat_detail_reply(7, branches, std::nullopt)["messageCount"], c.sum) << c.counts.size();
    }
}

}  // namespace
}  // namespace tavik::api
