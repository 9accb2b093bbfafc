/*
 * Checks the embedded text table against a full list of expected texts, then the lookup through
 * the process-wide active locale: placeholder filling, the fallback to the key and the switch
 * between locales.
 */
#include "tavik/desktop/texts.hpp"

#include <gtest/gtest.h>

#include "tavik/i18n/text_store.hpp"

namespace tavik::desktop {
namespace {

// One key with the text expected for it in each locale.
struct TextRow {
    const char* key;
    const char* en;
    const char* zh;
};

TEST(DesktopTexts, WholeTableInBothLocales) {
    const TextRow rows[] = {
        {"_meta.code", "en", "zh"},
        {"_meta.name", "English", "简体中文"},
        {"shell.notify.approval.body", "[%{tool}] %{description}", "[%{tool}] %{description}"},
        {"shell.notify.approval.title", "TavikAI - Approval Required", "TavikAI - 需要审批"},
        {"shell.notify.update.body", "A new version (%{version}) is available. Click to update.",
         "新版本（%{version}）已发布，点击更新。"},
        {"shell.notify.update.title", "TavikAI - Update Available", "TavikAI - 发现新版本"},
        {"shell.tray.new_window", "New Window", "新窗口"},
        {"shell.tray.quit", "Quit", "退出"},
        {"shell.tray.restart", "Restart App", "重启应用"},
        {"shell.tray.show_window", "Show Window", "显示主窗口"},
        {"shell.tray.tooltip", "Tavik", "Tavik"},
    };
    auto store = i18n::parse_text_table(detail::kDesktopTextTable);
    // ASSERT rather than EXPECT, because the loop below dereferences the store.
    ASSERT_TRUE(store) << store.error().message();
    // The rows below only prove that the listed keys exist; comparing the counts also catches a
    // key added to the table but not listed here.
    for (const auto& locale : store->locales()) EXPECT_EQ(locale.rows.size(), std::size(rows)) << locale.code;
    for (const auto& row : rows) {
        EXPECT_EQ(translate("en", row.key), row.en) << row.key;
        EXPECT_EQ(translate("zh", row.key), row.zh) << row.key;
        // Has no table entry of its own name in this list, so the tag is cut to "zh-Hans" and then
        // to "zh".
        EXPECT_EQ(translate("zh-Hans-CN", row.key), row.zh) << row.key;
    }
}

TEST(DesktopTexts, LookupFillsPlaceholdersOnceAndFallsBackToTheKey) {
    set_active_locale("en");
    EXPECT_EQ(text("shell.notify.update.body", {{"version", "0.1.5"}}),
              "A new version (0.1.5) is available. Click to update.");
    // A value is inserted as it is, never expanded again.
    EXPECT_EQ(text("shell.notify.update.body", {{"version", "%{version}"}}),
              "A new version (%{version}) is available. Click to update.");
    EXPECT_EQ(text("shell.tray.missing"), "shell.tray.missing");
    set_active_locale("zh");
    // The description contains the name of a real argument: a second pass would turn its %{tool}
    // into write_file.
    EXPECT_EQ(text("shell.notify.approval.body", {{"tool", "write_file"}, {"description", "/tmp/a %{tool}"}}),
              "[write_file] /tmp/a %{tool}");
    EXPECT_EQ(text("shell.notify.update.body", {{"version", "0.1.5"}}), "新版本（0.1.5）已发布，点击更新。");
    EXPECT_EQ(active_locale(), "zh");
    // The active locale outlives this test, so it is put back to "en" for whatever runs next in
    // the process.
    set_active_locale("en");
}

}  // namespace
}  // namespace tavik::desktop
