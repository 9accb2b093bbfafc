/*
 * Runs module commands against a temporary directory and compares the answers' text, which is JSON
 * on success and a plain message on failure. HostFixture sends each call through the built-in
 * permission check and then serve_module, so its tests cover grants and command handling together.
 * The picker and update tests call serve_module_later directly with ScriptedLater, which records
 * the request and answers from prepared values. Nothing is launched and no dialog opens: opened
 * targets are collected in a vector instead.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tavik/desktop/modules/autostart.hpp"
#include "tavik/desktop/modules/host.hpp"
#include "tavik/desktop/permissions/builtin.hpp"
#include "tavik/test_support/temp_dir.hpp"

namespace tavik::desktop::modules {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh instance, so files, setup and opened targets don't carry over from one
// test to the next. A test may change setup before a call, because it is passed by reference each
// time.
struct HostFixture : ::testing::Test {
    test_support::TempDir t;
    HostSetup setup;
    std::vector<std::string> opened;

    HostFixture() {
        // $HOME points to the temporary directory, so grants written in terms of the home
        // directory resolve inside it and the real home isn't touched.
        setup.paths.dirs = {{"$HOME", t.path}};
        setup.paths.protected_dirs = PathGuard::default_protected_dirs(t.path, t.path / ".config", {}, {});
        setup.paths.protected_files = PathGuard::default_protected_files(t.path);
        setup.config_home = t.path / "config";
        // The space in this path is deliberate: it lets AutostartEntry check that the program
        // stays one quoted argument.
        setup.exe = "/opt/my apps/Tavik";
        // Stands in for the desktop and reports success each time. It captures this, so it is
        // valid only while the fixture lives.
        setup.opener = [this](const std::string& target) -> Result<void> {
            opened.push_back(target);
            return {};
        };
    }

    // The call as the bridge makes it: through the shell's own grants first.
    CommandAnswer call(const std::string& key, const std::string& args) {
        auto scopes = permissions::builtin_authority().authorize(key, "main", "tavik-app://localhost");
        // A refusal by the authority ends the call here with "not allowed", whereas a key that is
        // granted but not served gets "not found" from serve_module. Expected texts below rely on
        // that difference.
        if (!scopes) return {false, scopes.error().message()};
        // With null ops this helper can't exercise window, clipboard or process commands;
        // serve_module would answer them "not found".
        return serve_module(key, args, *scopes, "main", setup, nullptr);
    }
};

TEST_F(HostFixture, FilesWithinTheGrantedScopes) {
    const std::string out = (t.path / "out.bin").string();
    // "AP8K" decodes to the bytes 00 ff 0a, which covers a zero byte and one that is not valid
    // UTF-8.
    EXPECT_EQ(call("plugin:fs|write_file", R"({"path":")" + out + R"(","data":"AP8K"})").text, "null");
    // The length is given because the data starts with a zero byte; without it the expected string
    // would be empty.
    EXPECT_EQ(test_support::slurp(out), std::string("\x00\xff\x0a", 3));
    const std::string nested = (t.path / "a" / "b").string();
    // "a" doesn't exist yet, so this passes only if `recursive` creates the parent as well.
    EXPECT_EQ(call("plugin:fs|mkdir", R"({"path":")" + nested + R"(","recursive":true})").text, "null");
    EXPECT_TRUE(fs::is_directory(nested));
    // No read scope is granted, so reads are refused even where writes pass.
    for (const char* key : {"plugin:fs|read_file", "plugin:fs|exists", "plugin:fs|read_dir"}) {
        // The file does exist at this point, so the refusal comes from the scope and not from a
        // missing file.
        auto answer = call(key, R"({"path":")" + out + R"("})");
        EXPECT_FALSE(answer.ok) << key;
        EXPECT_EQ(answer.text, "forbidden path: " + out) << key;
    }
    // A relative path is refused even though out.bin lies in the granted directory, and the
    // message repeats the path as given.
    EXPECT_EQ(call("plugin:fs|write_file", R"({"path":"out.bin","data":"AA=="})").text, "forbidden path: out.bin");
    // Two characters fail the length check before the decoder sees them. The path is valid here,
    // so the error can come from the data alone.
    EXPECT_EQ(call("plugin:fs|write_file", R"({"path":")" + out + R"(","data":"@@"})").text, "data is not Base64");
    // stat is stopped by the authority, while open is granted but missing from the served
    // commands, hence the two different endings.
    EXPECT_EQ(call("plugin:fs|stat", R"({"path":")" + out + R"("})").text, "Command plugin:fs|stat not allowed");
    EXPECT_EQ(call("plugin:fs|open", R"({"path":")" + out + R"("})").text, "Command plugin:fs|open not found");
}

TEST_F(HostFixture, OpenerAndShellHandOnlyAddresses) {
    struct Case {
        std::string key, target;
        std::string error;  // empty: handed to the desktop
    };
    // The same mailto address is refused by open_url and accepted by shell's open: the first
    // follows the granted scopes, the second a fixed test for external addresses. The upper-case
    // HTTP case shows that the scheme matches without regard to case.
    const std::vector<Case> cases = {
        {"plugin:opener|open_url", "https://example.invalid/", ""},
        {"plugin:opener|open_url", "HTTP://example.invalid/", ""},
        {"plugin:opener|open_url", "mailto:a@b", "url not allowed by scope: mailto:a@b"},
        {"plugin:opener|open_url", "file:///etc/passwd", "url not allowed by scope: file:///etc/passwd"},
        {"plugin:opener|open_url", "javascript:alert(1)", "url not allowed by scope: javascript:alert(1)"},
        {"plugin:shell|open", "mailto:a@b", ""},
        {"plugin:shell|open", "tel:+100", ""},
        {"plugin:shell|open", "/etc/passwd", "url not allowed by scope: /etc/passwd"},
        {"plugin:shell|open", "file:///etc/passwd", "url not allowed by scope: file:///etc/passwd"},
    };
    for (const auto& c : cases) {
        // Cleared on each round, so a target left from the previous case can't satisfy or break
        // the checks below.
        opened.clear();
        // The two commands name their argument differently; the wrong name would give a
        // missing-key error instead of the expected one.
        const std::string field = c.key.ends_with("open_url") ? "url" : "path";
        auto answer = call(c.key, R"({")" + field + R"(":")" + c.target + R"("})");
        if (c.error.empty()) {
            EXPECT_TRUE(answer.ok) << c.target << ": " << answer.text;
            EXPECT_EQ(opened, std::vector<std::string>{c.target});
        } else {
            EXPECT_EQ(answer.text, c.error);
            // The error text alone wouldn't show that the target was held back, so the recorder is
            // checked too.
            EXPECT_TRUE(opened.empty()) << c.target;
        }
    }
    opened.clear();
    // The "." segment is removed and the file name dropped, which leaves the directory as the
    // target.
    EXPECT_TRUE(call("plugin:opener|reveal_item_in_dir", R"({"path":"/srv/data/./report.pdf"})").ok);
    EXPECT_EQ(opened, std::vector<std::string>{"/srv/data"});
}

TEST_F(HostFixture, AppOsDeepLinkAndUnservedKeys) {
    setup.os_version = "12";
    setup.deep_links = {"tavik://open/x"};
    struct Case {
        std::string key, answer;
    };
    // The last four rows ask for things that aren't served: three pass the permission check and
    // say "not found", while os|platform is stopped earlier and says "not allowed".
    for (const auto& c : std::vector<Case>{
             {"plugin:app|version", R"("0.1.4")"},
             {"plugin:app|tavik_shell_version", R"("0.1.4")"},
             {"plugin:app|name", R"("Tavik")"},
             {"plugin:os|os_type", R"("linux")"},
             {"plugin:os|version", R"("12")"},
             {"plugin:deep-link|get_current", R"(["tavik://open/x"])"},
             {"plugin:app|bundle_type", "Command plugin:app|bundle_type not found"},
             {"plugin:menu|new", "Command plugin:menu|new not found"},
             {"plugin:global-shortcut|register", "Command plugin:global-shortcut|register not found"},
             {"plugin:os|platform", "Command plugin:os|platform not allowed"},
         })
        EXPECT_EQ(call(c.key, "{}").text, c.answer) << c.key;
    // The answer depends on the machine that runs the test, so either supported name is accepted.
    EXPECT_TRUE(os_arch_text() == "x86_64" || os_arch_text() == "aarch64") << os_arch_text();
    setup.deep_links.clear();
    EXPECT_EQ(call("plugin:deep-link|get_current", "{}").text, "null");
}

// Dialogs and the update feed as the shell hands them over: what each facility was asked, and
// the answer shaped from what it gave back.
struct ScriptedLater final : LaterModuleOps {
    std::vector<std::string> paths;  // what a picker gives back; none = cancelled
    Result<std::optional<std::string>> feed = std::optional<std::string>{};
    std::string asked;  // "<facility> <title> <multiple> <filters>"

    // Flattens a request into one line that a case can compare as a string. A missing title shows
    // as "-", and with no filters the line ends in a blank, which is why the expected texts do
    // too.
    void note(const char* facility, const FileDialogRequest& r) {
        std::string filters;
        for (const auto& f : r.filters) {
            filters += f.name + ":";
            for (const auto& e : f.extensions) filters += e + ",";
        }
        asked = fmt::format("{} {} {} {}", facility, r.title.value_or("-"), r.multiple, filters);
    }
    void open_files(FileDialogRequest r, std::function<void(std::vector<std::string>)> done) override {
        note("files", r);
        // Calls back before returning, unlike a real picker, so the test can look at the answer
        // straight after the call without an event loop.
        done(paths);
    }
    void open_folder(std::optional<std::string> title, std::function<void(std::optional<std::string>)> done) override {
        // This facility receives a title only, so the request is filled up with no filters and
        // false. "multiple":true therefore still records as "folder - false ".
        note("folder", FileDialogRequest{title, {}, false});
        done(paths.empty() ? std::nullopt : std::optional<std::string>(paths.front()));
    }
    void save_file(FileDialogRequest r, std::function<void(std::optional<std::string>)> done) override {
        note("save", r);
        // A save yields one path, so just the first prepared one is given back.
        done(paths.empty() ? std::nullopt : std::optional<std::string>(paths.front()));
    }
    void check_for_update(std::function<void(Result<std::optional<std::string>>)> done) override {
        asked = "feed";
        done(feed);
    }
};

TEST(ModuleHostLater, DialogsAndTheUpdateFeed) {
    const std::vector<std::string> none, one = {"/t/a.png"}, two = {"/t/a.png", "/t/b b.jpg"};
    struct Case {
        std::string key, args;
        std::vector<std::string> paths;
        std::string asked, answer;
        bool ok = true;
    };
    const std::string filters = R"("filters":[{"name":"Images","extensions":["png","jpg"]}])";
    // Each row gives the arguments, what the picker returns, what it should have been asked and
    // the answer. An empty `asked` means that no facility was reached. In the save row `multiple`
    // is sent as true but has to arrive as false.
    for (const auto& c : std::vector<Case>{
             {"plugin:dialog|open", "{}", one, "files - false ", R"("/t/a.png")"},
             {"plugin:dialog|open", "{}", none, "files - false ", "null"},
             {"plugin:dialog|open", R"({"title":"Pick","multiple":true,)" + filters + "}", two,
              "files Pick true Images:png,jpg,", R"(["/t/a.png","/t/b b.jpg"])"},
             {"plugin:dialog|open", R"({"multiple":true})", none, "files - true ", "null"},
             {"plugin:dialog|open", R"({"directory":true,"title":"Dir"})", one, "folder Dir false ", R"("/t/a.png")"},
             {"plugin:dialog|open", R"({"directory":true,"multiple":true})", one, "folder - false ", R"(["/t/a.png"])"},
             {"plugin:dialog|open", R"({"directory":true})", none, "folder - false ", "null"},
             {"plugin:dialog|save", R"({"title":"Save","multiple":true,)" + filters + "}", one,
              "save Save false Images:png,jpg,", R"("/t/a.png")"},
             {"plugin:dialog|save", "{}", none, "save - false ", "null"},
             // Argument errors are answered before any dialog opens.
             {"plugin:dialog|open", R"({"title":3})", one, "",
              "invalid args `title` for command `plugin:dialog|open`: expected a string", false},
             {"plugin:dialog|open", R"({"filters":[{"name":"x"}]})", one, "",
              "invalid args `filters` for command `plugin:dialog|open`: expected objects with a string `name` and an "
              "array `extensions`",
              false},
             {"plugin:dialog|save", R"({"directory":"yes"})", one, "",
              "invalid args `directory` for command `plugin:dialog|save`: expected a boolean", false},
         }) {
        ScriptedLater ops;
        ops.paths = c.paths;
        // Stays empty until the callback runs, so the assertion below tells a missing answer from
        // a wrong one and guards the dereferences after it.
        std::optional<CommandAnswer> got;
        serve_module_later(c.key, c.args, ops, [&got](CommandAnswer a) { got = std::move(a); });
        ASSERT_TRUE(got) << c.key << c.args;
        EXPECT_EQ(ops.asked, c.asked) << c.key << c.args;
        EXPECT_EQ(got->ok, c.ok) << c.key << c.args;
        EXPECT_EQ(got->text, c.answer) << c.key << c.args;
    }

    struct Feed {
        Result<std::optional<std::string>> found;
        bool ok;
        std::string answer;
    };
    // The three outcomes of the feed: a newer version, none, and a failure. None is a success with
    // null, while a failure passes its message on unchanged.
    for (const auto& c : std::vector<Feed>{
             {std::optional<std::string>("0.1.5"), true, R"("0.1.5")"},
             {std::optional<std::string>{}, true, "null"},
             {fail("update check failed: status 500"), false, "update check failed: status 500"},
         }) {
        ScriptedLater ops;
        ops.feed = c.found;
        std::optional<CommandAnswer> got;
        serve_module_later("plugin:updater|check", "{}", ops, [&got](CommandAnswer a) { got = std::move(a); });
        ASSERT_TRUE(got);
        EXPECT_EQ(ops.asked, "feed");
        EXPECT_EQ(got->ok, c.ok) << c.answer;
        EXPECT_EQ(got->text, c.answer);
    }
    EXPECT_EQ(module_runs("plugin:dialog|open"), ModuleRuns::Later);
    // A dialog command outside the two pickers must not count as Later; it goes to serve_module,
    // which answers "not found".
    EXPECT_EQ(module_runs("plugin:dialog|message"), ModuleRuns::AsTask);
    EXPECT_EQ(module_runs("plugin:process|restart"), ModuleRuns::OnWindow);
}

TEST_F(HostFixture, AutostartEntry) {
    // The config directory doesn't exist yet, so this covers the missing file, and the enable call
    // after it has to create the directories itself.
    EXPECT_EQ(call("plugin:autostart|is_enabled", "{}").text, "false");
    EXPECT_EQ(call("plugin:autostart|enable", "{}").text, "null");
    const fs::path entry = t.path / "config" / "autostart" / "Tavik.desktop";
    const std::string text = test_support::slurp(entry);
    // Includes the newlines on both sides, so the Exec line has to match as a whole, quotes
    // included.
    EXPECT_NE(text.find("\nExec=\"/opt/my apps/Tavik\"\n"), std::string::npos) << text;
    EXPECT_EQ(call("plugin:autostart|is_enabled", "{}").text, "true");
    { std::ofstream(entry, std::ios::app) << "Hidden=true\n"; }
    // The appended line falls in the [Desktop Entry] group because enable writes no other group.
    // The stream above is closed at the end of its own block, so the text is in the file before
    // this call reads it.
    EXPECT_EQ(call("plugin:autostart|is_enabled", "{}").text, "false");
    EXPECT_EQ(call("plugin:autostart|disable", "{}").text, "null");
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(call("plugin:autostart|disable", "{}").text, "null");  // nothing left to remove

    struct Quote {
        const char* exe;
        const char* exec;
    };
    // Expected values are raw strings, exactly as they stand in the file. In the last row the path
    // is /a\b%c: the backslash is doubled for the quotes and again for the file, making four, and
    // the percent sign is doubled once.
    for (const auto& c : std::vector<Quote>{{"/usr/bin/Tavik", R"("/usr/bin/Tavik")"},
                                            {"/a b/$x`y\"z", R"("/a b/\\$x\\`y\\"z")"},
                                            {"/a\\b%c", R"("/a\\\\b%%c")"}})
        EXPECT_EQ(desktop_exec_quoted(c.exe), c.exec) << c.exe;
}

}  // namespace
}  // namespace tavik::desktop::modules
