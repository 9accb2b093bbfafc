/*
 * Drives the command dispatcher through invoke_command with a fake ShellOps that answers before
 * each call returns, so a test can compare the answer straight away. The fake notes its calls as
 * short lines in `calls`, and the tests compare that list to show which operations ran, in which
 * order and with which arguments. Themes that get stored go to a config.toml below a temporary
 * folder. The active locale lives outside the ops object, so the test that changes it puts "en"
 * back at its end.
 */
#include "tavik/desktop/commands.hpp"

#include <gtest/gtest.h>

#include "tavik/desktop/texts.hpp"
#include "tavik/json/value.hpp"
#include "tavik/json/writer.hpp"
#include "tavik/test_support/temp_dir.hpp"

namespace tavik::desktop {
namespace {

// Each `done` runs before its method returns, because invoke_command has nothing to hand back when
// the answer comes later. daemon_port, config_path and duplicate_window add no entry to `calls`,
// so a comparison of that list says nothing about them.
struct FakeOps final : ShellOps {
    // Empty means no daemon: the status then reads port null and running false, and both URL
    // commands answer an empty JSON string.
    std::optional<std::uint16_t> port;
    std::optional<std::filesystem::path> path;
    std::vector<std::string> calls;
    std::optional<std::uint16_t> daemon_port() override { return port; }
    std::optional<std::filesystem::path> config_path() override { return path; }
    Result<void> apply_theme(const std::string& theme) override {
        // Noted before the outcome is chosen, so a theme that fails still shows up in `calls`.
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
    void show_notification(std::string title, std::string body, std::function<void(Result<void>)> done) override {
        calls.push_back("notify " + title + "|" + body);
        // The title picks the outcome. Returning here keeps `done` from being called a second time
        // below, since a command gets exactly one answer.
        if (title == "refuse") return done(fail("GDBus.Error:org.example.Refused: no"));
        done({});
    }
    // Flattens the request into one line that can be compared as text. Title "Pick", multiple, and
    // a filter Images with png and jpg become "file Pick multiple Images:png,jpg,"; a missing
    // title becomes "-".
    void open_file_dialog(FileDialogRequest r, std::function<void(std::vector<std::string>)> done) override {
        std::string desc = "file " + r.title.value_or("-") + (r.multiple ? " multiple" : " single");
        for (const auto& f : r.filters) {
            desc += " " + f.name + ":";
            for (const auto& e : f.extensions) desc += e + ",";
        }
        calls.push_back(desc);
        // A multiple choice comes back empty and a single one with one path, so the table sees
        // both "[]" and a filled JSON array.
        done(r.multiple ? std::vector<std::string>{} : std::vector<std::string>{"/t/a.png"});
    }
    void open_directory_dialog(std::optional<std::string> title,
                               std::function<void(std::optional<std::string>)> done) override {
        calls.push_back("dir " + title.value_or("-"));
        // Whether a title was given decides between a chosen folder and a cancelled dialog, which
        // the command answers as "/t" in JSON quotes and as null.
        done(title ? std::optional<std::string>("/t") : std::nullopt);
    }
    void check_update(std::function<void(Result<std::optional<std::string>>)> done) override {
        calls.push_back("check");
        done(update_version);
    }
    void install_update(std::function<void(Result<void>)> done) override {
        calls.push_back("install");
        done(fail("No update available"));
    }
    // Holds three outcomes: a version, which is answered as a JSON string; an empty optional,
    // answered as null; and an error, whose text becomes the failed answer.
    Result<std::optional<std::string>> update_version = std::optional<std::string>("0.1.5");
};

// Runs one table of calls against a single FakeOps. `calls` grows across all rows, so the list
// compared at the end depends on the order of the rows, and a new row that reaches the ops needs
// its entry at the matching place.
TEST(DesktopCommands, AnswersAndArgumentErrors) {
    test_support::TempDir home;
    FakeOps ops;
    // Nothing creates this file beforehand, so finding it after the loop would mean that a command
    // wrote it.
    ops.path = home.path / ".tavik" / "config.toml";
    // `text` is JSON on success but plain text on failure. That is why a good string answer
    // carries its own quotes, as in "win-1", while an error such as cannot theme has none.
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
        {1, "send_approval_notification", R"({"approvalId":"","tool":"t","description":"d"})", true, "null"},
        {1, "send_notification", R"({"title":"t"})", false,
         "invalid args `body` for command `send_notification`: command send_notification missing required key body"},
        {1, "open_file_dialog", R"({"multiple":"yes"})", false,
         "invalid args `multiple` for command `open_file_dialog`: invalid type: string \"yes\", expected a boolean"},
        {1, "open_file_dialog", R"({"filters":[{"name":"Images"}]})", false,
         "invalid args `filters` for command `open_file_dialog`: missing field `extensions`"},
        {1, "open_file_dialog", R"({"title":null,"filters":null,"multiple":null})", true, R"(["/t/a.png"])"},
        {1, "open_file_dialog",
         R"({"title":"Pick","multiple":true,"filters":[{"name":"Images","extensions":["png","jpg"]}]})", true, "[]"},
        {1, "open_directory_dialog", "{}", true, "null"},
        {1, "open_directory_dialog", R"({"title":"Dir"})", true, R"("/t")"},
        {1, "send_notification", R"({"title":"A","body":"B"})", true, "null"},
        {1, "send_notification", R"({"title":"refuse","body":"B"})", false, "GDBus.Error:org.example.Refused: no"},
        {1, "open_directory_dialog", R"({"title":2.5})", false,
         "invalid args `title` for command `open_directory_dialog`: invalid type: floating point `2.5`, expected a "
         "string"},
        {1, "check_update", "{}", true, R"("0.1.5")"},
        {1, "install_update", "{}", false, "No update available"},
    };
    for (const auto& c : cases) {
        // The ops object is shared by the rows, so the port is set anew each time; otherwise a row
        // without a daemon would still see 49152 from the row before.
        ops.port = c.port;
        auto answer = invoke_command(c.cmd, c.args, ops);
        // Stops the test on an unknown command, since the next two lines read through the
        // optional.
        ASSERT_TRUE(answer) << c.cmd;
        EXPECT_EQ(answer->ok, c.ok) << c.cmd << " " << c.args;
        EXPECT_EQ(answer->text, c.text) << c.cmd << " " << c.args;
    }
    // An argument error runs nothing; a theme that cannot be applied is not stored.
    EXPECT_EQ(ops.calls,
              (std::vector<std::string>{"ready", "title X", "theme broken", "notify TavikAI - Approval Required|[t] d",
                                        "file - single", "file Pick multiple Images:png,jpg,", "dir -", "dir Dir",
                                        "notify A|B", "notify refuse|B", "check", "install"}));
    // Of the four set_theme rows three fail while their argument is read, and only "broken" gets
    // as far as apply_theme. A file here would mean that the value was stored despite that
    // failure.
    EXPECT_FALSE(std::filesystem::exists(*ops.path));
}

// Checks the notice text for two locales and for arguments that look like placeholders themselves.
// With tool "%{description}" and description "%{tool} <b>& %{other}" both are inserted literally;
// a second pass over the result would replace the text inside the brackets again. The markup
// characters arrive unescaped too.
TEST(DesktopCommands, ApprovalNoticeFillsItsPlaceholdersOnce) {
    FakeOps ops;
    const struct {
        const char* locale;
        const char* tool;
        const char* description;
        const char* shown;
    } cases[] = {
        {"en", "write_file", "/tmp/x", "notify TavikAI - Approval Required|[write_file] /tmp/x"},
        {"zh", "t", "d", "notify TavikAI - 需要审批|[t] d"},
        // Replacements are not read again, and other placeholders stay.
        {"en", "%{description}", "%{tool} <b>& %{other}",
         "notify TavikAI - Approval Required|[%{description}] %{tool} <b>& %{other}"},
    };
    for (const auto& c : cases) {
        set_active_locale(c.locale);
        // Cleared for each row, so that the comparison below also proves that exactly one
        // notification was shown.
        ops.calls.clear();
        // Built as a value and written by the JSON writer, so the table's texts need no escaping
        // by hand.
        json::Value args = json::Value::object();
        // The id is a required argument, yet it appears nowhere in the text that is shown.
        args["approvalId"] = "a1";
        args["tool"] = c.tool;
        args["description"] = c.description;
        auto answer = invoke_command("send_approval_notification", json::write_compact(args), ops);
        ASSERT_TRUE(answer && answer->ok);
        EXPECT_EQ(ops.calls, std::vector<std::string>{c.shown});
    }
    set_active_locale("en");
}

// Having no update is a success with JSON null, while a failed check is not ok and passes its
// message on without JSON quotes.
TEST(DesktopCommands, CheckUpdateAnswersNullOrTheError) {
    FakeOps ops;
    ops.update_version = std::optional<std::string>();
    EXPECT_EQ(invoke_command("check_update", "{}", ops)->text, "null");
    ops.update_version = fail("update check failed: boom");
    auto answer = invoke_command("check_update", "{}", ops);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->text, "update check failed: boom");
}

// The capital in "Dark" survives both on the way to apply_theme and in the file. The test creates
// no .tavik folder, so the command has to make it before it can write.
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
    // Near misses: another case, a bare prefix, a trailing blank, the empty name and an added
    // character. Each must be refused by the lookup and by the dispatch alike.
    for (const char* name : {"Set_theme", "get_daemon", "get_daemon_status ", "", "frontend_ready2"}) {
        EXPECT_FALSE(command_runs(name)) << name;
        EXPECT_FALSE(invoke_command(name, "{}", ops)) << name;
    }
    EXPECT_EQ(command_not_found("Set_theme"), "Command Set_theme not found");
    // The counts fix how many commands run as tasks, not which ones. The names are listed by hand,
    // so a command added to the table also needs its name here and a new count.
    int tasks = 0, now = 0;
    for (const char* name :
         {"get_daemon_status", "get_daemon_url", "get_ws_url", "get_app_version", "set_theme", "set_window_title",
          "duplicate_window", "frontend_ready", "set_locale", "send_notification", "send_approval_notification",
          "open_file_dialog", "open_directory_dialog", "check_update", "install_update"}) {
        auto runs = command_runs(name);
        ASSERT_TRUE(runs) << name;
        (*runs == CommandRuns::AsTask ? tasks : now)++;
    }
    EXPECT_EQ(tasks, 4);
    EXPECT_EQ(now, 11);
}

}  // namespace
}  // namespace tavik::desktop
