/*
 * Checks normalize_lang against a table of tags, covering case, surrounding white space, bare
 * prefixes and the fall back to English.
 */
#include "tavik/i18n/ui_language.hpp"

#include <gtest/gtest.h>

namespace tavik::i18n {
namespace {

TEST(Locale, NormalizeLang) {
    struct Case {
        const char* tag;
        const char* want;
    };
    // Naming Case first fixes the list's type. U+017D in the last tag is no ASCII letter, so
    // lowering leaves it and "en" results.
    for (auto [tag, want] : {Case{" ZH-cn ", "zh"},
                             {"zh-HK", "zh"},
                             {"Zh-Hant", "zh"},
                             {"cmn-Hans", "zh"},
                             {"yue-HK", "zh"},
                             {"zhuang", "zh"},
                             {"yu", "en"},
                             {"z", "en"},
                             {"ja-JP", "en"},
                             {"fr", "en"},
                             {"en-US", "en"},
                             {"", "en"},
                             {"   ", "en"},
                             {"\u3000zh\u00a0", "zh"},
                             {"\u017dh", "en"}})
        EXPECT_EQ(normalize_lang(tag), want) << '"' << tag << '"';
}

}  // namespace
}  // namespace tavik::i18n
