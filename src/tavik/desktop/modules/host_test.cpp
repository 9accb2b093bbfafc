#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavik/desktop/modules/autostart.hpp"
#include "tavik/desktop/modules/host.hpp"
#include "tavik/desktop/permissions/builtin.hpp"
#include "tavik/test_support/temp_dir.hpp"

namespace tavik::desktop::modules {
namespace {

namespace fs = std::filesystem;

struct HostFixture : ::testing::Test {
    test_support::TempDir t;
    HostSetup setup;
    std::vector<std::string> opened;

    HostFixture() {
        setup.paths.dirs = {{"$HOME", t.path}};
        setup.paths.protected_dirs = PathGuard::default_protected_dirs(t.path, t.path / ".config", {}, {});
        setup.paths.protected_files = PathGuard::default_protected_files(t.path);
        setup.config_home = t.path / "config";
        setup.exe = "/opt/my apps/Tavik";
        setup.opener = [this](const std::string& target) -> Result<void> {
            opened.push_back(target);
            return {};
        };
    }

    // The call as the bridge makes it: through the shell's own grants first.
    CommandAnswer call(const std::string& key, const std::string& args) {
        auto scopes = permissions::builtin_authority().authorize(key, "main", "tavik-app://localhost");
        if (!scopes) return {false, scopes.error().message()};
        return serve_module(key, args, *scopes, "main", setup, nullptr);
    }
};

TEST_F(HostFixture, FilesWithinTheGrantedScopes) {
    const std::string out = (t.path / "out.bin").string();
    EXPECT_EQ(call("plugin:fs|write_file", R"({"path":")" + out + R"(","data":"AP8K"})").text, "null");
    EXPECT_EQ(test_support::slurp(out), std::string("\x00\xff\x0a", 3));
    const std::string nested = (t.path / "a" / "b").string();
    EXPECT_EQ(call("plugin:fs|mkdir", R"({"path":")" + nested + R"(","recursive":true})").text, "null");
    EXPECT_TRUE(fs::is_directory(nested));
    // No read scope is granted, so reads are refused even where writes pass.
    for (const char* key : {"plugin:fs|read_file", "plugin:fs|exists", "plugin:fs|read_dir"}) {
        auto answer = call(key, R"({"path":")" + out + R"("})");
        EXPECT_FALSE(answer.ok) << key;
        EXPECT_EQ(answer.text, "forbidden path: " + out) << key;
    }
    EXPECT_EQ(call("plugin:fs|write_file", R"({"path":"out.bin","data":"AA=="})").text, "forbidden path: out.bin");
    EXPECT_EQ(call("plugin:fs|write_file", R"({"path":")" + out + R"(","data":"@@"})").text, "data is not Base64");
    EXPECT_EQ(call("plugin:fs|stat", R"({"path":")" + out + R"("})").text, "Command plugin:fs|stat not allowed");
    EXPECT_EQ(call("plugin:fs|open", R"({"path":")" + out + R"("})").text, "Command plugin:fs|open not found");
}

TEST_F(HostFixture, OpenerAndShellHandOnlyAddresses) {
    struct Case {
        std::string key, target;
        std::string error;  // empty: handed to the desktop
    };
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
        opened.clear();
        const std::string field = c.key.ends_with("open_url") ? "url" : "path";
        auto answer = call(c.key, R"({")" + field + R"(":")" + c.target + R"("})");
        if (c.error.empty()) {
            EXPECT_TRUE(answer.ok) << c.target << ": " << answer.text;
            EXPECT_EQ(opened, std::vector<std::string>{c.target});
        } else {
            EXPECT_EQ(answer.text, c.error);
            EXPECT_TRUE(opened.empty()) << c.target;
        }
    }
    opened.clear();
    EXPECT_TRUE(call("plugin:opener|reveal_item_in_dir", R"({"path":"/srv/data/./report.pdf"})").ok);
    EXPECT_EQ(opened, std::vector<std::string>{"/srv/data"});
}

TEST_F(HostFixture, AppOsDeepLinkAndUnservedKeys) {
    setup.os_version = "12";
    setup.deep_links = {"tavik://open/x"};
    struct Case {
        std::string key, answer;
    };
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
             {"plugin:dialog|open", "Command plugin:dialog|open not found"},
             {"plugin:updater|check", "Command plugin:updater|check not found"},
             {"plugin:os|platform", "Command plugin:os|platform not allowed"},
         })
        EXPECT_EQ(call(c.key, "{}").text, c.answer) << c.key;
    EXPECT_TRUE(os_arch_text() == "x86_64" || os_arch_text() == "aarch64") << os_arch_text();
    setup.deep_links.clear();
    EXPECT_EQ(call("plugin:deep-link|get_current", "{}").text, "null");
}

TEST_F(HostFixture, AutostartEntry) {
    EXPECT_EQ(call("plugin:autostart|is_enabled", "{}").text, "false");
    EXPECT_EQ(call("plugin:autostart|enable", "{}").text, "null");
    const fs::path entry = t.path / "config" / "autostart" / "Tavik.desktop";
    const std::string text = test_support::slurp(entry);
    EXPECT_NE(text.find("\nExec=\"/opt/my apps/Tavik\"\n"), std::string::npos) << text;
    EXPECT_EQ(call("plugin:autostart|is_enabled", "{}").text, "true");
    {
        std::ofstream(entry, std::ios::app) << "Hidden=true\n";
    }
    EXPECT_EQ(call("plugin:autostart|is_enabled", "{}").text, "false");
    EXPECT_EQ(call("plugin:autostart|disable", "{}").text, "null");
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(call("plugin:autostart|disable", "{}").text, "null");  // nothing left to remove

    struct Quote {
        const char* exe;
        const char* exec;
    };
    for (const auto& c : std::vector<Quote>{{"/usr/bin/Tavik", R"("/usr/bin/Tavik")"},
                                            {"/a b/$x`y\"z", R"("/a b/\\$x\\`y\\"z")"},
                                            {"/a\\b%c", R"("/a\\\\b%%c")"}})
        EXPECT_EQ(desktop_exec_quoted(c.exe), c.exec) << c.exe;
}

}  // namespace
}  // namespace tavik::desktop::modules
