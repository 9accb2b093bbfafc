/*
 * Pins the substring rules with a table for the single-app function, then runs the template over
 * two candidates, using local types that carry the members it reads.
 */
#include "tavik/pyapp/keyword_score.hpp"

#include <gtest/gtest.h>

namespace tavik::pyapp {
namespace {

struct Manifest {
    std::vector<std::string> triggers;
};
struct Candidate {
    std::string app_id, name;
    Manifest manifest;
};
// The template fills this by position, so the members must stay in the order id, name, manifest,
// score.
struct Scored {
    std::string app_id, name;
    Manifest manifest;
    double score;
};

TEST(KeywordScore, KeywordMatchScore) {
    struct Case {
        std::string intent, name;
        std::vector<std::string> triggers;
        double score;
    };
    // An empty intention is contained in the trigger "t", hence 0.85, but without triggers nothing
    // can match.
    const Case cases[] = {
        {"please run weather now", "Weather", {}, 0.85},
        {"weather", "weather report", {}, 0.0},          // name merely contains the intention
        {"weather", "x", {"show weather today"}, 0.85},  // trigger contains the intention
        {"show weather today", "x", {"WEATHER"}, 0.85},  // trigger contained in the intention
        {"", "x", {"t"}, 0.85},
        {"", "x", {}, 0.0},
        {"abc", "", {""}, 0.0},
        {"weather", "weather ", {}, 0.0},  // trailing space is not trimmed
        {"weather now", "weather ", {}, 0.85},
    };
    for (const auto& c : cases)
        EXPECT_EQ(keyword_match_score_one(c.intent, c.name, c.triggers), c.score) << c.intent << " / " << c.name;

    std::vector<Candidate> cands = {{"1", "Foo", {{}}}, {"2", "bar", {{"baz"}}}};
    // "Foo" matches by its lower-cased name, "bar" through its trigger "baz".
    auto scored = keyword_match_score<Scored>("foo baz", cands);
    ASSERT_EQ(scored.size(), 2u);
    EXPECT_EQ(scored[0].name, "Foo");
    EXPECT_EQ(scored[0].score, 0.85);
    EXPECT_EQ(scored[1].app_id, "2");
    EXPECT_EQ(scored[1].score, 0.85);
    // A bare {} gives the compiler nothing to deduce Candidate from, so both template arguments
    // are spelled out.
    EXPECT_TRUE((keyword_match_score<Scored, Candidate>("x", {}).empty()));
}

}  // namespace
}  // namespace tavik::pyapp
