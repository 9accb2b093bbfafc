#include "tavik/desktop/commands.hpp"

#include <gtest/gtest.h>

#include "tavik/test_support/temp_dir.hpp"

namespace tavik::desktop {
namespace {

struct FakeOps final : ShellOps {
    std::optional<std::uint16_t> port;
    std::optional<std::filesystem::path> path;
    std::vector<std::string> calls;
    std::optional<std::uint16_t> daemon_port() override { return port; }
    std::optional<std::filesystem::path> config_path() override { return path; }
    Result<void> apply_theme(const std::string& theme) override {
        calls.push_back("theme " + theme);
        if (theme == "broken") return fail("cannot theme");
        return {};
    }
    Result<void> set_title(const std::string& title) override {
        calls.push_back("title " + title);
        return {};
    }
    Result<std::string> duplicate_window() override { return std::string("win-1"); }
    Result<void> frontend_ready() override {
        calls.push_back("ready");
        return {};
    }
};

TEST(DesktopCommands, AnswersAndArgumentErrors) {
    test_support::TempDir home;
    FakeOps ops;
    ops.path = home.path / ".tavik" / "config.toml";
    const struct {
        std::optional<std::uint16_t> port;
        const char* cmd;
        const char* args;
        bool ok;
        std::string text;
    } cases[] = {
        {49152, "get_daemon_status", "{}", true, R"({"port":49152,"running":true})"},
        {std::nullopt, "get_daemon_status", "{}", true, R"({"port":null,"running":false})"},
        {49152, "get_daemon_url", "{}", true, R"("http://127.0.0.1:49152")"},
        {std::nullopt, "get_daemon_url", "{}", true, R"("")"},
        {49152, "get_ws_url", "{}", true, R"("ws://127.0.0.1:49152/ws")"},
        {std::nullopt, "get_ws_url", "", true, R"("")"},
        {1, "get_app_version", "{}", true, R"("0.1.4")"},
        {1, "duplicate_window", "{}", true, R"("win-1")"},
        {1, "frontend_ready", "{}", true, "null"},
        {1, "set_window_title", R"({"title":"X"})", true, "null"},
        {1, "set_theme", R"({"theme":1})", false,
         "invalid args `theme` for command `set_theme`: invalid type: integer `1`, expected a string"},
        {1, "set_theme", R"({"theme":null})", false,
         "invalid args `theme` for command `set_theme`: invalid type: null, expected a string"},
        {1, "set_theme", "{}", false,
         "invalid args `theme` for command `set_theme`: command set_theme missing required key theme"},
        {1, "set_theme", R"({"theme":"broken"})", false, "cannot theme"},
        {1, "set_locale", R"({"lang":["zh"]})", false,
         "invalid args `lang` for command `set_locale`: invalid type: sequence, expected a string"},
        {1, "send_approval_notification", R"({"tool":"t","description":"d"})", false,
         "invalid args `approvalId` for command `send_approval_notification`: command send_approval_notification "
         "missing required key approvalId"},
        {1, "send_approval_notification", R"({"approvalId":"","tool":"t","description":"d"})", false,
         "`send_approval_notification` is not available yet"},
        {1, "send_notification", R"({"title":"t"})", false,
         "invalid args `body` for command `send_notification`: command send_notification missing required key body"},
        {1, "open_file_dialog", R"({"multiple":"yes"})", false,
         "invalid args `multiple` for command `open_file_dialog`: invalid type: string \"yes\", expected a boolean"},
        {1, "open_file_dialog", R"({"filters":[{"name":"Images"}]})", false,
         "invalid args `filters` for command `open_file_dialog`: missing field `extensions`"},
        {1, "open_file_dialog", R"({"title":null,"filters":null,"multiple":null})", false,
         "`open_file_dialog` is not available yet"},
        {1, "open_directory_dialog", R"({"title":2.5})", false,
         "invalid args `title` for command `open_directory_dialog`: invalid type: floating point `2.5`, expected a "
         "string"},
        {1, "check_update", "{}", false, "`check_update` is not available yet"},
        {1, "install_update", "{}", false, "`install_update` is not available yet"},
    };
    for (const auto& c : cases) {
        ops.port = c.port;
        auto answer = invoke_command(c.cmd, c.args, ops);
        ASSERT_TRUE(answer) << c.cmd;
        EXPECT_EQ(answer->ok, c.ok) << c.cmd << " " << c.args;
        EXPECT_EQ(answer->text, c.text) << c.cmd << " " << c.args;
    }
    // An argument error runs nothing; a theme that cannot be applied is not stored.
    EXPECT_EQ(ops.calls, (std::vector<std::string>{"ready", "title X", "theme broken"}));
    EXPECT_FALSE(std::filesystem::exists(*ops.path));
}

TEST(DesktopCommands, SetThemeAppliesThenStores) {
    test_support::TempDir home;
    FakeOps ops;
    ops.path = home.path / ".tavik" / "config.toml";
    auto answer = invoke_command("set_theme", R"({"theme":"Dark"})", ops);
    ASSERT_TRUE(answer && answer->ok) << answer->text;
    EXPECT_EQ(ops.calls, std::vector<std::string>{"theme Dark"});
    EXPECT_EQ(test_support::slurp(*ops.path), "theme = \"Dark\"\n");
}

TEST(DesktopCommands, TableIsExactAndCaseSensitive) {
    FakeOps ops;
    for (const char* name : {"Set_theme", "get_daemon", "get_daemon_status ", "", "frontend_ready2"}) {
        EXPECT_FALSE(command_runs(name)) << name;
        EXPECT_FALSE(invoke_command(name, "{}", ops)) << name;
    }
    EXPECT_EQ(command_not_found("Set_theme"), "Command Set_theme not found");
    int tasks = 0, now = 0;
    for (const char* name : {"get_daemon_status", "get_daemon_url", "get_ws_url", "get_app_version", "set_theme",
                             "set_window_title", "duplicate_window", "frontend_ready", "set_locale",
                             "send_notification", "send_approval_notification", "open_file_dialog",
                             "open_directory_dialog", "check_update", "install_update"}) {
        auto runs = command_runs(name);
        ASSERT_TRUE(runs) << name;
        (*runs == CommandRuns::AsTask ? tasks : now)++;
    }
    EXPECT_EQ(tasks, 4);
    EXPECT_EQ(now, 11);
}

}  // namespace
}  // namespace tavik::desktop
