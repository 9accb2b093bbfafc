/*
 * Checks the tag fallback first against the compiled-in table and then against a small table
 * parsed in the test, so that shorter tags in the middle of the chain are covered too. Placeholder
 * filling is tested on its own and again through localize. The localize tests change the one
 * process-wide locale, so they restore it through a guard. Many expected texts are rows of the
 * built-in table, so rewording those rows means changing them here.
 */
#include "tavik/i18n/localize.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tavik/i18n/text_store.hpp"

namespace tavik::i18n {
namespace {

// Restores the process-wide locale so tests do not leak their language into each other.
class LocaleGuard {
public:
    LocaleGuard() : saved_(current_ui_locale()) {}
    ~LocaleGuard() { set_ui_locale(saved_); }

private:
    std::string saved_;
};

constexpr std::string_view kKey = "cli.stop.signal_failed";
constexpr std::string_view kEnText = "Failed to signal daemon: %{error}";

TEST(Translate, FallsBackThroughShorterTagsThenEnglish) {
    const std::string zh_text(*translate("zh", kKey));
    // If both languages had the same text, the cases below could not tell a stop at zh from a fall
    // through to en.
    ASSERT_NE(zh_text, kEnText);
    // zh-x-custom is cut to zh-x, loses the -x and is found as zh. ZH-CN is cut to ZH, which
    // matches no code because case counts, and ends at en.
    const std::vector<std::pair<std::string_view, std::string_view>> cases{
        {"zh", zh_text}, {"zh-CN", zh_text},     {"zh-Hans-CN", zh_text}, {"zh-x-custom", zh_text},
        {"en", kEnText}, {"en-x-test", kEnText}, {"en-US", kEnText},      {"fr", kEnText},
        {"", kEnText},   {"EN", kEnText},        {"ZH", kEnText},         {"ZH-CN", kEnText},
    };
    for (const auto& [tag, want] : cases) EXPECT_EQ(translate(tag, kKey), want) << "tag '" << tag << "'";
    for (std::string_view tag : {"en", "zh", "zh-Hans-CN", "fr", ""})
        EXPECT_EQ(translate(tag, "cli.no.such_key"), std::nullopt) << tag;
}

TEST(Translate, EachShorterTagIsTriedInTurn) {
    auto store = parse_text_table(
        "[en]\n\"k.a.b\" = 'en'\n\"k.only.en\" = 'english'\n"
        "[zh-Hans]\n\"k.a.b\" = 'hans'\n"
        "[zh]\n\"k.a.b\" = 'zh'\n\"k.only.zh\" = 'chinese'\n");
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ(store->find_with_fallback("zh-Hans-CN", "k.a.b"), "hans");
    EXPECT_EQ(store->find_with_fallback("zh-Hant-TW", "k.a.b"), "zh");
    EXPECT_EQ(store->find_with_fallback("zh-Hans-x-a", "k.a.b"), "hans");
    // Cutting CN leaves zh-x-x, and both -x endings go before the next lookup, so zh is tried
    // next.
    EXPECT_EQ(store->find_with_fallback("zh-x-x-CN", "k.a.b"), "zh");
    EXPECT_EQ(store->find_with_fallback("zh-Hans", "k.only.en"), "english");
    // A key with a Chinese text only: found under zh, missing under en.
    EXPECT_EQ(store->find_with_fallback("zh-CN", "k.only.zh"), "chinese");
    EXPECT_EQ(store->find_with_fallback("en", "k.only.zh"), std::nullopt);
    // The cut at position 0 leaves an empty tag; it matches no table and has no dash left, so only
    // en remains.
    EXPECT_EQ(store->find_with_fallback("-x", "k.a.b"), "en");
}

TEST(ReplacePlaceholders, OnePassOverTheTemplate) {
    struct Case {
        std::string_view tmpl;
        std::vector<Arg> args;
        std::string_view want;
    };
    // The lang case shows the single pass: the value of v looks like a placeholder but is copied
    // out as it is, though an arg named lang exists. An unclosed placeholder stays even when an
    // arg has its name.
    const std::vector<Case> cases{
        {"port %{port}", {{"port", "3000"}}, "port 3000"},
        {"%{a}%{b}", {{"a", "1"}, {"b", "2"}}, "12"},
        {"%{b} before %{a}", {{"a", "1"}, {"b", "2"}}, "2 before 1"},
        {"%{x} and %{x}", {{"x", "v"}}, "v and v"},
        {"keeps %{missing}", {{"other", "v"}}, "keeps %{missing}"},
        {"first %{n}", {{"n", "one"}, {"n", "two"}}, "first one"},
        {"value %{v}", {{"v", "%{lang}"}, {"lang", "zh"}}, "value %{lang}"},
        {"open %{never closed", {{"never closed", "x"}}, "open %{never closed"},
        {"50% of %{n}", {{"n", "x"}}, "50% of x"},
        {"empty %{}", {{"", "e"}}, "empty e"},
        {"", {{"a", "b"}}, ""},
        {"no args %{a}", {}, "no args %{a}"},
    };
    for (const auto& c : cases) EXPECT_EQ(replace_placeholders(c.tmpl, c.args), c.want) << c.tmpl;
}

TEST(Localize, UsesTheCurrentLocaleAndFillsPlaceholders) {
    LocaleGuard guard;
    set_ui_locale("en");
    EXPECT_EQ(localize(kKey, {{"error", "boom"}}), "Failed to signal daemon: boom");
    EXPECT_EQ(localize(kKey), kEnText);
    EXPECT_EQ(localize("cli.status.running", {{"port", "3000"}}), "Daemon status: RUNNING (port 3000)");
    EXPECT_EQ(localize("apps.error.no_such_row", {{"a", "b"}}), "apps.error.no_such_row");

    set_ui_locale("zh");
    EXPECT_EQ(current_ui_locale(), "zh");
    EXPECT_EQ(localize("cli.status.running", {{"port", "3000"}}), "Daemon 状态: 运行中（端口 3000）");
    EXPECT_EQ(localize("cli.update.hint", {{"latest", "0.10.0"}, {"current", "0.9.1"}}),
              "发现新版本：v0.10.0（当前：v0.9.1）。运行 `tavik update` 进行升级。");
    EXPECT_EQ(localize("apps.error.no_such_row"), "apps.error.no_such_row");

    set_ui_locale("zh-Hans-CN");
    EXPECT_EQ(current_ui_locale(), "zh-Hans-CN");
    EXPECT_EQ(localize("cli.status.running", {{"port", "1"}}), "Daemon 状态: 运行中（端口 1）");
}

TEST(Localize, LocaleSnapshotsOutliveLaterChanges) {
    LocaleGuard guard;
    std::string tag = "zh-TW";
    set_ui_locale(tag);
    tag.assign("xxxxx");  // the store keeps its own copy
    std::string_view snapshot = current_ui_locale();
    set_ui_locale("en");
    set_ui_locale("zh-TW");
    EXPECT_EQ(snapshot, "zh-TW");
    EXPECT_EQ(current_ui_locale().data(), snapshot.data());  // a tag set again is not copied again
}

TEST(Localize, ConcurrentReadersAndWritersSeeWholeValues) {
    LocaleGuard guard;
    set_ui_locale("zh");
    std::atomic<bool> stop{false};
    // Odd rounds set zh, a built-in name; even rounds set en-GB, which takes the lock in intern
    // and resolves to the English text.
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) set_ui_locale(i % 2 ? "zh" : "en-GB");
    });
    const std::string en(kEnText), zh(*translate("zh", kKey));
    std::vector<std::thread> readers;
    std::atomic<int> bad{0};
    for (int r = 0; r < 4; ++r)
        readers.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                std::string_view loc = current_ui_locale();
                std::string text = localize(kKey);
                // The locale may change between the two calls, so loc and text can belong to
                // different languages; each is only checked to be one of the two possible values.
                if ((loc != "zh" && loc != "en-GB") || (text != en && text != zh)) ++bad;
            }
        });
    for (auto& t : readers) t.join();
    // Stopping only after the readers are done keeps the locale changing for as long as they read.
    stop = true;
    writer.join();
    EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace tavik::i18n
