/*
 * Covers the copy from options to parameters and the precedence of the model sources, feeding
 * environment and config values in directly so the machine's own settings play no part.
 */
#include "tavik/chat_client/chat_params.hpp"

#include <gtest/gtest.h>

#include "tavik/json/record.hpp"

namespace tavik::chat_client {
namespace {

// Only two options are set and only two keys may appear: unset parameters must leave no trace in
// the body.
TEST(ChatParams, FromArgs) {
    cli::ChatArgs args;
    args.tool = {"a"};
    args.use_knowledge = true;
    json::Value b2 = json::Value::object();
    chat_params_from_args(args).write_body(b2);
    EXPECT_EQ(json::write(b2), R"({"tools":["a"],"useKnowledge":true})");
}

// The first rows fill every source to show which one wins; the later ones use empty strings to
// show that empty counts as unset.
TEST(ChatModel, OptionsThenEnvironmentThenConfigThenDefault) {
    struct Case {
        std::vector<std::string> models;
        std::optional<std::string> env, config;
        std::string id;
        bool warns;
    } cases[] = {
        {{"a", "b", "c"}, "m9", "m8", "a", true},
        {{"a"}, "m9", "m8", "a", false},
        {{}, "m9", "m8", "m9", false},
        {{}, "", "m8", "m8", false},
        {{}, std::nullopt, std::nullopt, "default", false},
        {{}, "", "", "default", false},
    };
    for (const auto& c : cases) {
        std::optional<std::string> warning;
        ModelChoice m = choose_chat_model(c.models, c.env, c.config, warning);
        EXPECT_EQ(m.id, c.id);
        EXPECT_EQ(m.label, c.id);
        EXPECT_EQ(warning.has_value(), c.warns) << c.id;
    }
    // The table only checks that a warning exists; its wording, with the first model's name, is
    // checked here.
    std::optional<std::string> warning;
    (void)choose_chat_model({"a", "b"}, std::nullopt, std::nullopt, warning);
    EXPECT_EQ(warning,
              "warning: multiple -m specified, using only the first ('a'); multi-model concurrency is not "
              "supported in CLI");
}

}  // namespace
}  // namespace tavik::chat_client
