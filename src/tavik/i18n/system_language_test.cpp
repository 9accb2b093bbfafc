/*
 * Feeds the variable walk with made-up environments held in maps and compares the resulting tag,
 * so the outcome does not depend on the machine running it. Each case is one environment and the
 * tag wanted from it, with nullopt standing for no preference.
 */
#include "tavik/i18n/system_language.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavik::i18n {
namespace {

using Env = std::map<std::string, std::string>;

TEST(SystemUiLanguage, FirstSetLocaleVariableDecides) {
    struct Case {
        Env env;
        std::optional<std::string> want;
    };
    // With LANG=en_US.UTF-8, LC_MESSAGES=zh_TW.UTF-8 and LC_ALL=yue_HK the walk skips the unset
    // LANGUAGE and stops at LC_ALL, giving yue-HK. C:en gives nothing because its first entry
    // decides and the en behind it is not read.
    const std::vector<Case> cases{
        {{}, std::nullopt},
        {{{"LANG", "zh_CN.UTF-8"}}, "zh-CN"},
        {{{"LANG", "en_US.UTF-8"}}, "en-US"},
        {{{"LANG", "sr_RS.UTF-8@latin"}}, "sr-RS"},
        {{{"LANG", "de_DE@euro"}}, "de-DE"},
        {{{"LANG", "ja"}}, "ja"},
        {{{"LANG", "C"}}, std::nullopt},
        {{{"LANG", "C.UTF-8"}}, std::nullopt},
        {{{"LANG", "POSIX"}}, std::nullopt},
        {{{"LANG", ""}}, std::nullopt},
        {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "zh_TW.UTF-8"}}, "zh-TW"},
        {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "zh_TW.UTF-8"}, {"LC_ALL", "yue_HK"}}, "yue-HK"},
        // C or POSIX in the deciding variable means English; the later ones are not asked.
        {{{"LANG", "zh_CN.UTF-8"}, {"LC_ALL", "C"}}, std::nullopt},
        {{{"LANG", "zh_CN.UTF-8"}, {"LC_MESSAGES", "POSIX"}}, std::nullopt},
        {{{"LANG", "zh_CN.UTF-8"}, {"LANGUAGE", "C:en"}}, std::nullopt},
        {{{"LANG", "zh_CN.UTF-8"}, {"LC_ALL", "zh_CN.\xff"}}, std::nullopt},  // not UTF-8: no language
        // An empty variable counts as unset.
        {{{"LANG", "zh_CN.UTF-8"}, {"LC_ALL", ""}}, "zh-CN"},
        {{{"LANG", "zh_CN.UTF-8"}, {"LANGUAGE", ""}}, "zh-CN"},
        {{{"LANG", "zh_CN.UTF-8"}, {"LANGUAGE", ":"}}, "zh-CN"},
        // LANGUAGE comes first and is a list: its first non-empty entry.
        {{{"LANG", "zh_CN.UTF-8"}, {"LC_ALL", "C.UTF-8"}, {"LANGUAGE", "zh_TW"}}, "zh-TW"},
        {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "zh_CN:en_US"}}, "zh-CN"},
        {{{"LANG", "zh_CN.UTF-8"}, {"LANGUAGE", "ja_JP:zh_CN"}}, "ja-JP"},
        {{{"LANG", "zh_CN.UTF-8"}, {"LANGUAGE", ":ja"}}, "ja"},
        {{{"LANGUAGE", "zh-Hans-CN"}}, "zh-Hans-CN"},
    };
    for (const auto& c : cases) {
        std::string shown;
        // The environment is printed with a failure, since the cases carry no name.
        for (const auto& [k, v] : c.env) shown += k + "=" + v + " ";
        auto lookup = [&](const char* name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            // An absent variable must come back as nullopt, while one set to an empty string comes
            // back as an empty value; the walk has to skip both.
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        };
        EXPECT_EQ(system_ui_language(lookup), c.want) << shown;
    }
}

}  // namespace
}  // namespace tavik::i18n
