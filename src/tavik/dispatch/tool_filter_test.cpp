/*
 * Pins down which members the keyword filter looks at and how it treats odd tools: numbers where
 * text is expected, values that are no objects, and letters beyond ASCII.
 */
#include "tavik/dispatch/tool_filter.hpp"

#include <gtest/gtest.h>

namespace tavik::dispatch {
namespace {

TEST(ToolFilter, ToolMatchesKeyword) {
    const auto tool = json::Value::parse(R"({"id":"web.search","name":"Search","description":"Search the web"})");
    for (auto kw : {"web", "search", "the web", ""}) EXPECT_TRUE(tool_matches_keyword(kw, tool)) << kw;
    EXPECT_FALSE(tool_matches_keyword("fetch", tool));
    // The number 42 is not text, so the id counts as ""; below, the same keyword matches through
    // the description.
    const auto numeric = json::Value::parse(R"({"id":42,"name":"x"})");
    EXPECT_FALSE(tool_matches_keyword("42", numeric));
    EXPECT_TRUE(tool_matches_keyword("42", json::Value::parse(R"({"id":42,"description":"v42"})")));
    // An empty keyword is found even in "", so it matches a tool without any members.
    EXPECT_TRUE(tool_matches_keyword("", json::Value::parse("[1]")));
    EXPECT_FALSE(tool_matches_keyword("1", json::Value::parse("[1]")));
    EXPECT_TRUE(tool_matches_keyword("ärger", json::Value::parse(R"({"name":"ÄRGER"})")));
}

}  // namespace
}  // namespace tavik::dispatch
