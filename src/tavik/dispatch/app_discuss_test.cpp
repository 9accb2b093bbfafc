/*
 * Checks the parts of a discussion session that need no daemon: splitting a slash line, reading an
 * app's stored parameters and building a turn body. Parameters and bodies are compared as compact
 * JSON text, so key order and number format count as well as the values.
 */
#include "tavik/dispatch/app_discuss.hpp"

#include <gtest/gtest.h>

#include "tavik/json/writer.hpp"

namespace tavik::dispatch {
namespace {

// White space around the word and the argument is dropped, while spaces inside the argument stay.
// The word keeps its case, as "/EXIT" shows.
TEST(DiscussSession, CommandWordAndArgument) {
    const struct {
        const char* line;
        const char* word;
        const char* arg;
    } cases[] = {
        {"/mode Full", "mode", "Full"},
        {"/ generate  make it blue  ", "generate", "make it blue"},
        {"/params\u3000temperature 0.5", "params", "temperature 0.5"},  // an ideographic space splits too
        {"/", "", ""},
        {"/EXIT", "EXIT", ""},
        {"/tool\ta b", "tool", "a b"},
    };
    for (const auto& c : cases) {
        const DiscussCommand got = split_discuss_command(c.line);
        EXPECT_EQ(got.word, c.word) << c.line;
        EXPECT_EQ(got.arg, c.arg) << c.line;
    }
}

TEST(DiscussSession, StoredParametersReplaceTheOptions) {
    // Entries of the wrong type are dropped without an error: the 2 among the tools, the quoted
    // "0.5", the fractional window. 4294967295 is the largest count accepted; one more is left
    // out. 40.0 counts as whole. 0.2 comes back as 0.20000000298023224 because it passed through a
    // 32-bit float. The upper case appears on writing.
    const struct {
        const char* record;
        const char* written;  // write_body_without_model of the result
    } cases[] = {
        {R"({"tools":["t1",2,"t2"],"temperature":0.2,"editMode":"patch","reasoningEffort":"high"})",
         R"({"editMode":"PATCH","reasoningEffort":"HIGH","temperature":0.20000000298023224,"tools":["t1","t2"]})"},
        {R"({"maximumTokenCount":-5,"messageWindowSize":1.5,"nucleusSampling":"0.5"})", "{}"},
        {R"({"maximumTokenCount":4294967295,"messageWindowSize":4294967296})", R"({"maximumTokenCount":4294967295})"},
        {R"({"maximumTokenCount":40.0,"frequencyPenalty":-1})", R"({"frequencyPenalty":-1.0,"maximumTokenCount":40})"},
        {R"({"tools":"t1","editMode":7})", "{}"},
        {"null", "{}"},
    };
    for (const auto& c : cases) {
        auto record = json::parse_value(c.record);
        ASSERT_TRUE(record.has_value()) << c.record;
        json::Value body = json::Value::object();
        params_from_app_record(*record).write_body_without_model(body);
        EXPECT_EQ(json::write_compact(body), c.written) << c.record;
    }
}

TEST(DiscussSession, TurnBody) {
    DiscussSession s;
    s.app_id = "5";
    s.params.tools = {"t1"};
    s.params.edit_mode = "FULL";
    // The model inside the parameters must not reach the body; only the session's own model, set
    // further down, does.
    s.params.model = "never written";
    EXPECT_EQ(json::write_compact(discuss_turn_body(s, "hello")),
              R"({"appId":"5","content":"hello","editMode":"FULL","includeCurrent":false,"tools":["t1"]})");
    s.model = "m2";
    s.include_current = true;
    // The ids 11 and 12 are the second member of each attachment and come out in queue order.
    s.attachments.push_back({"a.txt", 11, 3});
    s.attachments.push_back({"b.txt", 12, 4});
    EXPECT_EQ(json::write_compact(discuss_turn_body(s, "x")),
              R"({"appId":"5","content":"x","editMode":"FULL","includeCurrent":true,"model":"m2","tools":["t1"],)"
              R"("userFileIds":[11,12]})");
}

}  // namespace
}  // namespace tavik::dispatch
