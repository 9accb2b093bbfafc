/*
 * Checks the authority from outside: which calls the built-in tables admit and with what scopes,
 * that a denial beats an allow, and how label patterns and origins are read. The first test runs
 * against the shared built-in authority, so its expectations follow the shell's own capability and
 * change with it. The second resolves a small capability of its own over the built-in catalogue,
 * and the third needs no tables at all.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavik/desktop/app_info.hpp"
#include "tavik/desktop/permissions/builtin.hpp"
#include "tavik/desktop/permissions/resolver.hpp"

namespace tavik::desktop::permissions {
namespace {

// Copies the views into strings so that a list compares directly with the expected one, order
// included.
std::vector<std::string> entry_texts(const std::vector<std::string_view>& items) {
    return {items.begin(), items.end()};
}

TEST(PermissionAuthority, WindowsOriginsAndScopes) {
    const PermissionAuthority& authority = builtin_authority();
    const std::string local(kPageOrigin);
    struct Case {
        std::string key, label, origin;
        bool allowed;
        std::vector<std::string> allow;  // scope entries the call receives
        bool has_global;
    };
    // The two fs rows together show where entries come from: read_file has a global scope yet
    // receives no entries, so that scope is empty and the "**" of mkdir must come from its command
    // scope. "win-" passes because a star also spans nothing, and "xwin-1" fails because a pattern
    // without a leading star is tied to the start of the label.
    const std::vector<Case> cases = {
        {"plugin:window|title", "main", local, true, {}, false},
        {"plugin:window|title", "win-1700000000000", local, true, {}, false},
        {"plugin:window|title", "win-", local, true, {}, false},
        {"plugin:window|title", "other", local, false, {}, false},
        {"plugin:window|title", "Main", local, false, {}, false},
        {"plugin:window|title", "xwin-1", local, false, {}, false},
        {"plugin:window|title", "main", "http://127.0.0.1:18939", false, {}, false},
        {"plugin:window|title", "main", "tavik://x", false, {}, false},
        {"plugin:window|title", "main", "tavik-app://localhost.evil", false, {}, false},
        {"plugin:window|set_title", "main", local, false, {}, false},
        {"plugin:notification|notify", "main", local, false, {}, false},
        {"plugin:dialog|message", "main", local, false, {}, false},
        {"plugin:os|platform", "main", local, false, {}, false},
        {"frontend_ready", "main", local, false, {}, false},
        {"plugin:fs|mkdir", "main", local, true, {R"({"path":"**"})"}, true},
        {"plugin:fs|read_file", "win-2", local, true, {}, true},
        {"plugin:opener|open_url", "main", local, true, {R"({"url":"https://*"})", R"({"url":"http://*"})"}, false},
    };
    for (const auto& c : cases) {
        auto got = authority.authorize(c.key, c.label, c.origin);
        const std::string what = c.key + " from " + c.label + " at " + c.origin;
        // Fatal on a mismatch, so the checks below read a result only where one was expected and
        // given.
        ASSERT_EQ(got.has_value(), c.allowed) << what;
        if (!got) {
            EXPECT_EQ(got.error().message(), "Command " + c.key + " not allowed") << what;
            continue;
        }
        EXPECT_EQ(entry_texts(got->allow_entries()), c.allow) << what;
        EXPECT_TRUE(got->deny_entries().empty()) << what;
        EXPECT_EQ(got->global != nullptr, c.has_global) << what;
    }
}

// deny-title is listed after allow-title and still wins, as denials are kept in a table of their
// own that is searched first. is_visible has no denial and stays allowed, which shows that a
// denial reaches only its own command.
TEST(PermissionAuthority, ADenialRefusesDespiteAnAllow) {
    Capability capability{{"main", "win-*"},
                          {},
                          true,
                          {{"core:window:allow-title", {}, {}},
                           {"core:window:allow-is-visible", {}, {}},
                           {"core:window:deny-title", {}, {}}}};
    auto resolved = resolve(builtin_catalogue(), capability);
    ASSERT_TRUE(resolved) << resolved.error().message();
    // The authority refers to the tables owned by resolved, so resolved has to stay alive as long
    // as it does.
    PermissionAuthority authority(builtin_catalogue(), (*resolved)->access, kPageOrigin);
    EXPECT_FALSE(authority.authorize("plugin:window|title", "main", kPageOrigin));
    EXPECT_TRUE(authority.authorize("plugin:window|is_visible", "main", kPageOrigin));
}

TEST(PermissionAuthority, LabelPatterns) {
    struct Case {
        const char* pattern;
        const char* label;
        bool matches;
    };
    // "a*b*c" takes "a-b-c-c" because the last piece is tested at the end of the label, not at its
    // first occurrence. "a-c" fails since no b follows the a.
    for (const auto& c : std::vector<Case>{{"win-*", "win-1", true},
                                           {"win-*", "win", false},
                                           {"*", "", true},
                                           {"a*b*c", "abc", true},
                                           {"a*b*c", "a-b-c-c", true},
                                           {"a*b*c", "a-c", false},
                                           {"*-x", "y-x", true},
                                           {"*-x", "y-xy", false},
                                           {"main", "main2", false}})
        EXPECT_EQ(LabelPattern(c.pattern).matches(c.label), c.matches) << c.pattern << " ~ " << c.label;
    EXPECT_EQ(origin_of("tavik-app://localhost/en/chats"), "tavik-app://localhost");
    EXPECT_EQ(origin_of("http://127.0.0.1:5/x?y"), "http://127.0.0.1:5");
    // Without "://" there is no origin, and the empty result cannot equal a non-empty local
    // origin.
    EXPECT_EQ(origin_of("about:blank"), "");
}

}  // namespace
}  // namespace tavik::desktop::permissions
