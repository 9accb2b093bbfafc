/*
 * Checks the parameters from both ends: how they are written into a body, and how they are taken
 * from the command options. The first test runs a table of cases through one helper and compares
 * compact JSON text, so the expected strings list the keys in sorted order.
 */
#include "tavik/dispatch/app_params.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "tavik/json/writer.hpp"

namespace tavik::dispatch {
namespace {

std::string written(const AppParams& p, bool with_model) {
    json::Value body = json::Value::object();
    body["model"] = "kept";  // a key already there is replaced, or kept when not written
    if (with_model)
        p.write_body(body);
    else
        p.write_body_without_model(body);
    return json::write_compact(body);
}

TEST(AppParams, WritesOnlyWhatIsSet) {
    AppParams floats;
    floats.temperature = 0.7f;
    floats.nucleus_sampling = std::numeric_limits<float>::infinity();
    floats.presence_penalty = std::numeric_limits<float>::quiet_NaN();
    // -0.5 is exact in binary and prints unchanged, whereas 0.7f shows the digits of its widening.
    floats.frequency_penalty = -0.5f;
    AppParams full;
    full.model = "m1";
    full.tools = {"a", "b"};
    full.maximum_token_count = 4096;
    // Zero is a set value and has to appear in the body; this catches a test for non-zero where
    // one for presence is meant.
    full.message_window_size = 0;
    full.reasoning_effort = "high";
    full.edit_mode = "pätch";  // only ASCII letters change case
    AppParams empty_model;
    empty_model.model = "";
    const struct {
        const char* name;
        AppParams params;
        bool with_model;
        std::string body;
    } cases[] = {
        {"nothing set", {}, true, R"({"model":"kept"})"},
        {"floats widened, non-finite as null", floats, true,
         R"({"frequencyPenalty":-0.5,"model":"kept","nucleusSampling":null,"presencePenalty":null,)"
         R"("temperature":0.699999988079071})"},
        {"every other field", full, true,
         R"({"editMode":"PäTCH","maximumTokenCount":4096,"messageWindowSize":0,"model":"m1",)"
         R"("reasoningEffort":"HIGH","tools":["a","b"]})"},
        {"without the model", full, false,
         R"({"editMode":"PäTCH","maximumTokenCount":4096,"messageWindowSize":0,"model":"kept",)"
         R"("reasoningEffort":"HIGH","tools":["a","b"]})"},
        {"an empty model is not written", empty_model, true, R"({"model":"kept"})"},
    };
    // The case name is added to the message so that a failure tells which row broke.
    for (const auto& c : cases) EXPECT_EQ(written(c.params, c.with_model), c.body) << c.name;
}

TEST(AppParams, FromTheOptionsAndWithoutModel) {
    // Mode and effort are left untouched here, so the "auto" and "medium" expected below are the
    // option type's own defaults.
    cli::app_command::Generate gen;
    gen.model = "m";
    gen.tool = {"t"};
    gen.user_file = {"/tmp/f"};
    gen.temperature = 1.5f;
    gen.max_tokens = 7;
    AppParams p = AppParams::from_args(gen);
    EXPECT_EQ(p.edit_mode, "auto");
    EXPECT_EQ(p.reasoning_effort, "medium");
    EXPECT_EQ(p.user_files, std::vector<std::string>{"/tmp/f"});
    EXPECT_EQ(p.maximum_token_count, 7u);

    AppParams bare = p.without_model();
    EXPECT_FALSE(bare.model.has_value());
    EXPECT_TRUE(bare.user_files.empty());
    // Built from the full value and compared as a whole, so the test also fails if without_model
    // drops or changes some other field.
    AppParams expected = p;
    expected.model.reset();
    expected.user_files.clear();
    EXPECT_EQ(bare, expected);

    cli::app_command::Discuss dis;
    EXPECT_FALSE(AppParams::from_args(dis).edit_mode.has_value());  // discuss has no default mode
}

}  // namespace
}  // namespace tavik::dispatch
