/*
 * Runs the lookup against one real process variable, set or removed before each case and removed
 * again at the end, so that no value stays behind for other tests.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "tavik/text/env.hpp"

namespace tavik::text {
namespace {

TEST(TextEnv, OnlyValidUtf8Counts) {
    constexpr const char* kName = "TAVIK_TEXT_ENV_TEST";
    struct Case {
        const char* value;  // nullptr: unset
        std::optional<std::string> text;
    } cases[] = {
        {nullptr, std::nullopt},   {"", ""},  // set but empty still counts
        {" a b ", " a b "},        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"caf\xe9", std::nullopt},  // Latin-1 bytes
    };
    for (const auto& c : cases) {
        // The final 1 makes setenv overwrite the previous case's value.
        if (c.value)
            ::setenv(kName, c.value, 1);
        else
            ::unsetenv(kName);
        EXPECT_EQ(env_text(kName), c.text) << (c.value ? c.value : "(unset)");
    }
    ::unsetenv(kName);
}

}  // namespace
}  // namespace tavik::text
