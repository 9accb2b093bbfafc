// The app store routes' own rules, apart from the cloud: the list query, the type check, the
// change summary, the manifest failure reply and the turn body's current-content switch.

#include <gtest/gtest.h>

#include "tavik/api/apps/content_save.hpp"
#include "tavik/api/apps/relay.hpp"
#include "tavik/api/apps/turn_pipe.hpp"
#include "tavik/json/writer.hpp"

namespace tavik::api::apps {
namespace {

// Joins the pairs in their order and without encoding, so a keyword with a space shows as "a b".
// The "&" depends on out being empty only before the first pair.
std::string joined(const seed::QueryPairs& pairs) {
    std::string out;
    for (const auto& [k, v] : pairs) out += (out.empty() ? "" : "&") + k + "=" + v;
    return out;
}

TEST(AppStoreRelay, ListQuery) {
    struct Case {
        std::optional<std::uint32_t> page, size;
        std::optional<std::string> keywords, statuses, order_by;
        const char* sent;
    };
    // The rows walk the bounds: absent gives page 1 and size 50, zero gives 1 for both, 200
    // passes, and 201 or the largest 32-bit value drops to 200. Empty strings must add no member,
    // and the last row fixes the order of the optional ones.
    const Case cases[] = {
        {{}, {}, {}, {}, {}, "appTypes=PYTHON&page=1&size=50"},
        {0, 0, {}, {}, {}, "appTypes=PYTHON&page=1&size=1"},
        {7, 200, {}, {}, {}, "appTypes=PYTHON&page=7&size=200"},
        {1, 201, {}, {}, {}, "appTypes=PYTHON&page=1&size=200"},
        {{}, 4294967295u, "", "", "", "appTypes=PYTHON&page=1&size=200"},
        {{},
         {},
         "a b",
         "DRAFT,ACTIVE",
         "NEWEST",
         "appTypes=PYTHON&page=1&size=50&keywords=a b&statuses=DRAFT,ACTIVE&orderBy=NEWEST"},
    };
    for (const auto& c : cases) {
        // The initialiser follows the member order of AppListQuery, texts before numbers, which is
        // not the order of Case.
        AppListQuery q{c.keywords, c.statuses, c.order_by, c.page, c.size};
        EXPECT_EQ(joined(app_list_query(q)), c.sent);
    }
}

TEST(AppStoreRelay, OnlyPythonDetailsPass) {
    struct Case {
        const char* data;
        const char* shown_type;  // nullptr: passes
    };
    // "pythonx" shows that the whole word is compared. A missing type, a non-string type and data
    // that is no object all count as an empty type and are refused.
    const Case cases[] = {
        {R"({"type":"PYTHON"})", nullptr},
        {R"({"type":"Python"})", nullptr},
        {R"({"type":"python"})", nullptr},
        {R"({"type":"BROWSER"})", "BROWSER"},
        {R"({"type":"pythonx"})", "pythonx"},
        {R"({})", ""},
        {R"({"type":1})", ""},
        {R"([])", ""},
        {"null", ""},
    };
    for (const auto& c : cases) {
        auto refusal = refuse_non_python(json::Value::parse(c.data), "7");
        if (!c.shown_type) {
            EXPECT_FALSE(refusal) << c.data;
            continue;
        }
        // ASSERT, not EXPECT, because the next lines dereference the refusal.
        ASSERT_TRUE(refusal) << c.data;
        EXPECT_EQ(refusal->status, 400);
        const auto body = json::Value::parse(refusal->body);
        EXPECT_EQ(body["errorCode"], "apps.browser_not_supported_in_cli");
        // The backticks and the semicolon pin the exact type, so an empty one has to appear as two
        // backticks in a row.
        EXPECT_NE(body["message"].get<std::string>().find("has type `" + std::string(c.shown_type) + "`;"),
                  std::string::npos)
            << c.data;
    }
}

TEST(AppStoreContentSave, ChangeSummary) {
    // Each of these characters takes three bytes in UTF-8, so han256 is 768 bytes long and a limit
    // counted in bytes would refuse it.
    std::string han256, han257;
    for (int i = 0; i < 256; ++i) han256 += "中";
    han257 = han256 + "中";
    // U+3000 is white space outside ASCII and has to be trimmed like the tab and the newline.
    EXPECT_EQ(checked_change_summary(" \t" + han256 + "\n\u3000"), han256);
    EXPECT_EQ(checked_change_summary("  fix  it "), "fix  it");
    // Two of these trim to nothing and one is empty from the start; han257 is one code point over
    // the limit.
    for (const std::string& refused : {std::string(" \t "), std::string(), han257, std::string("\u3000")})
        EXPECT_FALSE(checked_change_summary(refused)) << refused;
}

TEST(AppStoreContentSave, ManifestFailureReply) {
    struct Case {
        Error error;
        const char* code;
        const char* detail;
    };
    // In the first row the text before the first colon becomes the code, and the detail keeps its
    // own colon. In the second the context put around the error takes the place of the code. The
    // third has no prefix, so the fallback code stands with the whole text as detail.
    const Case cases[] = {
        {Error("pyapp.script_compile_failed: Python script compile failed: bad"), "pyapp.script_compile_failed",
         "Python script compile failed: bad"},
        {Error("No such file or directory (os error 2)").context("spawn py_compile"), "spawn py_compile",
         "No such file or directory (os error 2)"},
        {Error("Permission denied (os error 13)"), "pyapp.manifest_invalid", "Permission denied (os error 13)"},
    };
    for (const auto& c : cases) {
        http::Response r = manifest_failure_reply(c.error, "a1");
        EXPECT_EQ(r.status, 400);
        const auto body = json::Value::parse(r.body);
        EXPECT_EQ(body["errorCode"], c.code);
        EXPECT_EQ(body["success"], false);
        // Stops the test here unless there is exactly one finding, since the next lines index it.
        ASSERT_EQ(body["details"].size(), 1u);
        EXPECT_EQ(body["details"][0]["errorCode"], c.code);
        EXPECT_EQ(body["details"][0]["message"], c.detail);
        // rfind from position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(body["message"].get<std::string>().rfind("PyApp `a1` script manifest validation failed", 0), 0u);
    }
}

TEST(AppStoreTurns, CurrentContentSwitch) {
    struct Case {
        const char* body;
        bool wanted;
        std::optional<std::string> lookup;  // when wanted
        const char* sent;                   // the body once "includeCurrent" is taken out
    };
    // The string "no" leaves the source wanted, yet the key is still taken out. The number 42 is
    // looked up as the text "42" while the body keeps the number. An empty "currentContent" counts
    // as absent and is looked up; "src" is not.
    const Case cases[] = {
        {R"({"appId":"a1","content":"hi"})", true, "a1", R"({"appId":"a1","content":"hi"})"},
        {R"({"appId":"a1","includeCurrent":false})", false, {}, R"({"appId":"a1"})"},
        {R"({"appId":"a1","includeCurrent":"no"})", true, "a1", R"({"appId":"a1"})"},
        {R"({"appId":"a1","includeCurrent":true})", true, "a1", R"({"appId":"a1"})"},
        {R"({"appId":42})", true, "42", R"({"appId":42})"},
        {R"({"appId":""})", true, {}, R"({"appId":""})"},
        {R"({"content":"x"})", true, {}, R"({"content":"x"})"},
        {R"({"appId":"a1","currentContent":""})", true, "a1", R"({"appId":"a1","currentContent":""})"},
        {R"({"appId":"a1","currentContent":"src"})", true, {}, R"({"appId":"a1","currentContent":"src"})"},
        {R"([1,2])", true, {}, R"([1,2])"},
    };
    for (const auto& c : cases) {
        auto body = json::Value::parse(c.body);
        // This call changes the body, so it comes before the lookup and before the body is written
        // out, as in fetch_current_content.
        EXPECT_EQ(take_include_current(body), c.wanted) << c.body;
        if (c.wanted) {
            EXPECT_EQ(current_content_lookup_id(body), c.lookup) << c.body;
        }
        // Comparing the whole text also proves that no other member was touched.
        EXPECT_EQ(json::write_compact(body), c.sent);
    }
    // A string id comes back as it is, its own quotes included; only other JSON types go through
    // the quote stripping.
    EXPECT_EQ(body_app_id(json::Value::parse(R"({"appId":"\"q\""})")), "\"q\"");
    EXPECT_EQ(body_app_id(json::Value::parse(R"({"appId":"x"})")), "x");
    EXPECT_EQ(body_app_id(json::Value::parse(R"({"appId":true})")), "true");
    EXPECT_EQ(body_app_id(json::Value::parse(R"({})")), std::nullopt);
}

}  // namespace
}  // namespace tavik::api::apps
