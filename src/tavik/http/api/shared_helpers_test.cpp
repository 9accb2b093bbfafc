/*
 * Checks the helpers through their public functions: the spread of the random suffix characters,
 * the cutting of PATH values, and keyword scoring, both for one app and through the template over
 * a candidate list. The tables put edge cases such as empty input and untrimmed spaces beside
 * ordinary ones.
 */
#include "tavik/http/api/shared_helpers.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tavik::http::api {
namespace {

TEST(ApiHelpers, RequestIdSuffixIsUniformOverDigitsAndLetters) {
    std::map<char, int> counts;
    // 12000 suffixes of six characters make 72000 draws, 2000 for each of the 36 characters.
    const int n = 36 * 2000 / 6;
    for (int i = 0; i < n; ++i) {
        std::string s = request_id_suffix();
        ASSERT_EQ(s.size(), 6u);
        for (char c : s) {
            ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) << c;
            ++counts[c];
        }
    }
    EXPECT_EQ(counts.size(), 36u);  // q..z appear too
    for (auto [c, k] : counts) {
        // The standard deviation of a count is about 44, so a margin of 400 is some nine
        // deviations wide: chance will not fail the test, but a clearly skewed draw will.
        EXPECT_GT(k, 1600) << c;  // expected 2000 each
        EXPECT_LT(k, 2400) << c;
    }
}

TEST(ApiHelpers, PathEntries) {
    struct Case {
        std::string value;
        std::vector<std::string> entries;
    };
    const Case cases[] = {
        {"  /a/bin: \t :/b\u00a0:", {"/a/bin", "/b"}},
        {"", {}},
        {":::", {}},
        {" \t ", {}},
        {"\"/q d\":/x:/x", {"\"/q d\"", "/x", "/x"}},
        {"/with space/in", {"/with space/in"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_path_entries(c.value), c.entries) << c.value;

    // The blanks around the first separator must be gone before the predicate's entries become
    // paths; "/usr/bin" is the one it rejects.
    auto own = split_tavik_path_entries(" /opt/TAVIK : /usr/bin:/home/u/.tavik/bin",
                                        [](const std::filesystem::path& p) { return p.string().find("avik") != std::string::npos || p.string().find("AVIK") != std::string::npos; });
    EXPECT_EQ(path_entry_texts(own), (std::vector<std::string>{"/opt/TAVIK", "/home/u/.tavik/bin"}));
    EXPECT_TRUE(path_entry_texts({}).empty());
}

// Carries just the member the template reads from a candidate's manifest.
struct Manifest {
    std::vector<std::string> triggers;
};
struct Candidate {
    std::string app_id, name;
    Manifest manifest;
};
// The member order matters: the template fills this aggregate by position, with the score last.
struct Scored {
    std::string app_id, name;
    Manifest manifest;
    double score;
};

TEST(ApiHelpers, KeywordMatchScore) {
    struct Case {
        std::string intent, name;
        std::vector<std::string> triggers;
        double score;
    };
    // The rows with an empty intention differ only in having a trigger: "" occurs in "t", but with
    // no triggers only the name is tried, and "x" does not occur in "".
    const Case cases[] = {
        {"please run weather now", "Weather", {}, 0.85},
        {"weather", "weather report", {}, 0.0},           // name merely contains the intention
        {"weather", "x", {"show weather today"}, 0.85},   // trigger contains the intention
        {"show weather today", "x", {"WEATHER"}, 0.85},   // trigger contained in the intention
        {"", "x", {"t"}, 0.85},
        {"", "x", {}, 0.0},
        {"abc", "", {""}, 0.0},
        {"weather", "weather ", {}, 0.0},                 // trailing space is not trimmed
        {"weather now", "weather ", {}, 0.85},
    };
    for (const auto& c : cases)
        EXPECT_EQ(keyword_match_score_one(c.intent, c.name, c.triggers), c.score) << c.intent << " / " << c.name;

    // "Foo" scores through its name and "bar" through its trigger "baz", so the template must pass
    // on both.
    std::vector<Candidate> cands = {{"1", "Foo", {{}}}, {"2", "bar", {{"baz"}}}};
    auto scored = keyword_match_score<Scored>("foo baz", cands);
    ASSERT_EQ(scored.size(), 2u);
    EXPECT_EQ(scored[0].name, "Foo");
    EXPECT_EQ(scored[0].score, 0.85);
    EXPECT_EQ(scored[1].app_id, "2");
    EXPECT_EQ(scored[1].score, 0.85);
    // Candidate is spelled out because it cannot be deduced from `{}`.
    EXPECT_TRUE((keyword_match_score<Scored, Candidate>("x", {}).empty()));
}

}  // namespace
}  // namespace tavik::http::api
