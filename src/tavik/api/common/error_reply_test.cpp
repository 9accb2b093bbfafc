/*
 * Pins the exact JSON of the failure replies and the fallbacks behind them. Bodies are compared as
 * whole strings, so key order, spacing and escaping count as much as the values. The remote and
 * split tests run tables of inputs through one call each, and the split test then adds chained
 * errors.
 */
#include "tavik/api/common/error_reply.hpp"

#include <gtest/gtest.h>

#include "tavik/json/writer.hpp"

namespace tavik::api {
namespace {

TEST(ApiErrorReply, CodedBody) {
    http::Response r = error_reply(404, "pyapp.app_not_found", "App x not found");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, R"({"errorCode":"pyapp.app_not_found","message":"App x not found","success":false})");
    // The input ends in a real line break, while the raw string expects a backslash followed by n.
    EXPECT_EQ(error_reply_text(500, "c", "say \"hi\"\n").body,
              R"({"errorCode":"c","message":"say \"hi\"\n","success":false})");
    // Empty texts are kept at this level; falling back to a default is left to remote_error_reply.
    EXPECT_EQ(error_reply(400, "", "").body, R"({"errorCode":"","message":"","success":false})");
}

TEST(ApiErrorReply, RemoteFailures) {
    struct Case {
        RemoteFailure failure;
        int status;
        std::string body;
    };
    // The first row has everything, so its detail "raw" is not used. The others take away one part
    // or more: no status gives 502, an absent or empty code gives the default, and an absent or
    // empty message gives the detail.
    const Case cases[] = {
        {{404, "NOT_FOUND", "chat missing", "raw"},
         404,
         R"({"errorCode":"NOT_FOUND","message":"chat missing","success":false})"},
        {{std::nullopt, std::nullopt, std::nullopt, "connection refused"},
         502,
         R"({"errorCode":"chat.tools_failed","message":"connection refused","success":false})"},
        {{std::nullopt, "", std::nullopt, "seed API error"},
         502,
         R"({"errorCode":"chat.tools_failed","message":"seed API error","success":false})"},
        {{401, std::nullopt, "", "unauthorized body"},
         401,
         R"({"errorCode":"chat.tools_failed","message":"unauthorized body","success":false})"},
    };
    for (const auto& c : cases) {
        http::Response r = remote_error_reply(c.failure, "chat.tools_failed");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
    }
}

TEST(ApiErrorReply, SplitErrorCode) {
    struct Case {
        std::string text, code, message;
    };
    // "a:b" has no space after its colon and so is not split, while ": x" is split at offset 0 and
    // gives an empty code.
    const Case cases[] = {
        {"pyapp.manifest_invalid: line 3: bad syntax", "pyapp.manifest_invalid", "line 3: bad syntax"},
        {"a:b", "dflt", "a:b"},
        {"no colon at all", "dflt", "no colon at all"},
        {": x", "", "x"},
        {"", "dflt", ""},
    };
    for (const auto& c : cases) {
        // The explicit view selects the text overload over the one that takes an Error.
        auto [code, message] = split_error_code(std::string_view(c.text), "dflt");
        EXPECT_EQ(code, c.code) << c.text;
        EXPECT_EQ(message, c.message) << c.text;
    }
    // The whole chain is read: the split falls inside the outermost text or right after it.
    Error chained = Error("access denied").context("pyapp.sync_failed: write");
    // The chain reads "pyapp.sync_failed: write: access denied", so the cut falls inside the
    // context text and "write" moves into the message.
    auto [code, message] = split_error_code(chained, "dflt");
    EXPECT_EQ(code, "pyapp.sync_failed");
    EXPECT_EQ(message, "write: access denied");
    Error spawned = Error("No such file or directory (os error 2)").context("spawn py_compile");
    // This context has no separator of its own, so the cut falls at the joint between context and
    // cause, and the whole context becomes the code.
    auto [spawn_code, spawn_message] = split_error_code(spawned, "dflt");
    EXPECT_EQ(spawn_code, "spawn py_compile");
    EXPECT_EQ(spawn_message, "No such file or directory (os error 2)");
}

TEST(ApiErrorReply, PlainFailureBody) {
    EXPECT_EQ(json::write_compact(fail_json("chatId required")), R"({"error":"chatId required","success":false})");
    EXPECT_EQ(json::write_compact(fail_json_owned("")), R"({"error":"","success":false})");
}

}  // namespace
}  // namespace tavik::api
