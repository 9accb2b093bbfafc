/*
 * Checks that two options set on the command line reach the JSON body and that the options left
 * unset add no members.
 */
#include "tavik/dispatch/chat_params.hpp"

#include <gtest/gtest.h>

#include "tavik/json/record.hpp"

namespace tavik::dispatch {
namespace {

TEST(ChatParams, FromArgs) {
    cli::ChatArgs args;
    args.tool = {"a"};
    args.use_knowledge = true;
    json::Value b2 = json::Value::object();
    chat_params_from_args(args).write_body(b2);
    EXPECT_EQ(json::write(b2), R"({"tools":["a"],"useKnowledge":true})");
}

}  // namespace
}  // namespace tavik::dispatch
