/*
 * Tests the choice of language at two levels: `resolve_ui_language` with made-up sources, then
 * `init_locale` with real environment variables and a real config.toml in a temporary home. The
 * environment and the UI locale belong to the whole process, so the fixture saves both and puts
 * them back after each test.
 */
#include "tavik/i18n/init_locale.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavik/i18n/localize.hpp"

namespace tavik::i18n {
namespace {

using Env = std::map<std::string, std::string>;

// The lookup keeps a reference to `env`, so the map must outlive it.
EnvLookup lookup(const Env& env) {
    return [&env](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
}

TEST(ResolveUiLanguage, FirstSourceWithAValueDecides) {
    struct Case {
        Env env;
        std::optional<std::string> config;
        std::string_view want;
    };
    // The sources disagree in many rows, so the result tells which one decided. With
    // LANGUAGE=ja_JP:zh_CN the later zh does not win, and LC_ALL=C hides a Chinese LANG but not a
    // Chinese configuration.
    const std::vector<Case> cases{
        {{}, std::nullopt, "en"},
        {{{"TAVIK_LANG", "zh-HK"}}, "en", "zh"},
        {{{"TAVIK_LANG", "fr"}, {"LANG", "zh_CN.UTF-8"}}, "zh", "en"},
        {{{"TAVIK_LANG", "   "}}, "zh", "zh"},
        {{{"TAVIK_LANG", "\u3000\t"}}, "zh", "zh"},
        {{{"TAVIK_LANG", ""}}, "zh", "zh"},
        {{{"TAVIK_LANG", "zh\xff"}}, std::nullopt, "en"},  // not valid UTF-8: ignored
        {{{"TAVIK_LANG", " zh "}}, std::nullopt, "zh"},
        {{}, "ZH", "zh"},
        {{{"LANG", "zh_CN.UTF-8"}}, "", "zh"},
        {{{"LANG", "zh_CN.UTF-8"}}, "  ", "zh"},
        {{{"LANG", "zh_CN.UTF-8"}}, "en", "en"},
        {{{"LANG", "zh_CN.UTF-8"}}, std::nullopt, "zh"},
        {{{"LANGUAGE", "yue-HK"}}, std::nullopt, "zh"},
        {{{"LANGUAGE", "cmn"}}, std::nullopt, "zh"},
        {{{"LANGUAGE", "ja_JP:zh_CN"}}, std::nullopt, "en"},
        {{{"LANG", "C"}}, std::nullopt, "en"},
        {{{"LC_ALL", "C"}, {"LANG", "zh_CN.UTF-8"}}, std::nullopt, "en"},
        {{{"LC_ALL", "C"}, {"LANG", "zh_CN.UTF-8"}}, "zh", "zh"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& [k, v] : c.env) shown += k + "=" + v + " ";
        shown += "config=" + c.config.value_or("<none>");
        EXPECT_EQ(resolve_ui_language(lookup(c.env), [&] { return c.config; }), c.want) << shown;
    }
}

// The callback answers "en", so a wrong order would show in the result as well as in `asked`.
TEST(ResolveUiLanguage, ConfigIsNotReadWhenTavikLangDecides) {
    Env env{{"TAVIK_LANG", "zh"}};
    bool asked = false;
    EXPECT_EQ(resolve_ui_language(lookup(env),
                                  [&] {
                                      asked = true;
                                      return std::optional<std::string>("en");
                                  }),
              "zh");
    EXPECT_FALSE(asked);
}

// init_locale against a real data directory: HOME and the locale variables are this process's.
class InitLocale : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : kVars)
            if (const char* v = std::getenv(name)) saved_[name] = v;
        // The process id keeps test processes running at the same time out of each other's
        // directories.
        home_ = std::filesystem::temp_directory_path() / ("tavik-i18n-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(home_ / ".tavik");
        // HOME is in the list too, so it has to be set after this loop.
        for (const char* name : kVars) ::unsetenv(name);
        ::setenv("HOME", home_.c_str(), 1);
        saved_locale_ = current_ui_locale();
    }
    void TearDown() override {
        // Clearing first also drops variables that a test set but that did not exist before, which
        // `saved_` cannot restore.
        for (const char* name : kVars) ::unsetenv(name);
        for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
        std::filesystem::remove_all(home_);
        set_ui_locale(saved_locale_);
    }
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // `init_locale` reads it; each call replaces the earlier content.
    void write_config(std::string_view text) { std::ofstream(home_ / ".tavik" / "config.toml") << text; }
    static std::string_view run() {
        // Overwrites the previous result, so an `init_locale` that set nothing could not pass on a
        // leftover "zh".
        set_ui_locale("unset");
        init_locale();
        return current_ui_locale();
    }

    // A variable that influences the choice but is missing here would let the developer's own
    // environment into the tests.
    static constexpr const char* kVars[] = {"HOME", "TAVIK_LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    std::map<std::string, std::string> saved_;
    std::filesystem::path home_;
    std::string saved_locale_;
};

// The steps build on each other: a variable or file stays in force until a later line changes it.
TEST_F(InitLocale, ConfigLangThenSystemLanguage) {
    EXPECT_EQ(run(), "en");  // no config, no system language
    ::setenv("LANG", "zh_CN.UTF-8", 1);
    EXPECT_EQ(run(), "zh");
    ::setenv("LC_ALL", "C", 1);
    EXPECT_EQ(run(), "en");
    ::unsetenv("LC_ALL");
    write_config("lang = \"en\"\n");
    EXPECT_EQ(run(), "en");
    ::setenv("TAVIK_LANG", "zh-HK", 1);
    EXPECT_EQ(run(), "zh");
    ::unsetenv("TAVIK_LANG");
    ::unsetenv("LANG");
    // With both variables gone, only the configuration can give "zh".
    write_config("lang = \"ZH\"\n");
    EXPECT_EQ(run(), "zh");
}

// LANG says zh throughout, so "zh" means that the configuration was passed over.
TEST_F(InitLocale, BrokenConfigFallsThroughSilently) {
    ::setenv("LANG", "zh_CN.UTF-8", 1);
    // The valid first line must not count when a later one breaks the file.
    write_config("lang = \"en\"\nthis is not toml [\n");
    EXPECT_EQ(run(), "zh");
    write_config("lang = 42\n");
    EXPECT_EQ(run(), "zh");
    // A directory in the file's place passes the existence check, so here it is the loading that
    // has to fail quietly. The file goes first because its name must be free.
    std::filesystem::remove(home_ / ".tavik" / "config.toml");
    std::filesystem::create_directory(home_ / ".tavik" / "config.toml");
    EXPECT_EQ(run(), "zh");
}

}  // namespace
}  // namespace tavik::i18n
