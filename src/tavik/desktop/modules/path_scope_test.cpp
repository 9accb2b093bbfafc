/*
 * Checks the path helpers on plain strings first, then the whole guard against a temporary home
 * folder with a real symbolic link in it. Both tests are tables, so a new case is usually one more
 * row, and each failure prints the input that caused it.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavik/desktop/modules/path_scope.hpp"
#include "tavik/test_support/temp_dir.hpp"

namespace tavik::desktop::modules {
namespace {

namespace fs = std::filesystem;

TEST(PathScope, NormalisingAndMatching) {
    struct Norm {
        const char* in;
        const char* out;
    };
    // The "/../.." row climbs above the root, where there is nothing left to remove, and must
    // still give "/" and not an empty string.
    for (const auto& c : std::vector<Norm>{{"/a/./b//../c", "/a/c"}, {"/../..", "/"}, {"/a/b/", "/a/b"}, {"//x", "/x"}})
        EXPECT_EQ(normalize_lexically(c.in), c.out) << c.in;

    struct Match {
        const char* pattern;
        const char* path;
        bool matches;
    };
    for (const auto& c : std::vector<Match>{
             {"**", "/any/depth/file", true},
             {"/d/*", "/d/.hidden", true},
             {"/d/*", "/d/a/b", false},
             {"/d/**", "/d/a/b/.c", true},
             {"/d", "/d", true},
             {"/d", "/d/x", false},
             {"/d/*", "/D/x", false},
             {"$LOG/**", "/var/log/x", false},
             {"/d/*.txt", "/d/a.txt", true},
             {"/d/*.txt", "/d/a/b.txt", false},
         })
        EXPECT_EQ(path_pattern_matches(c.pattern, c.path), c.matches) << c.pattern << " ~ " << c.path;

    const BaseDirs dirs = {{"$HOME", "/home/u"}, {"$APPDATA", "/home/u/.local/share/app"}};
    EXPECT_EQ(resolve_variables("$HOME/x", dirs), "/home/u/x");
    EXPECT_EQ(resolve_variables("$APPDATA", dirs), "/home/u/.local/share/app");
    EXPECT_EQ(resolve_variables("$LOG/x", dirs), std::nullopt);    // unknown: a literal, relative
    EXPECT_EQ(resolve_variables("$HOMEX/x", dirs), std::nullopt);  // a whole component only
    EXPECT_EQ(resolve_variables("out.bin", dirs), std::nullopt);
}

TEST(PathScope, GuardRefusesPrivateFoldersThroughDotsAndLinks) {
    // The guard also matches the resolved path, so the "$APPDATA" rows count on this folder not
    // lying behind a link itself.
    test_support::TempDir t;
    const fs::path home = t.path;
    fs::create_directories(home / ".tavik");
    fs::create_directories(home / "x");
    // Gives the protected folder a second, harmless-looking name. The written path
    // "link/config.toml" passes by itself, and only its resolved form lands in ".tavik" and is
    // refused.
    fs::create_directory_symlink(home / ".tavik", home / "link");
    fs::create_directories(home / "app");
    PathGuard guard;
    guard.dirs = {{"$HOME", home}, {"$APPDATA", home / "app"}};
    // Neither "xdg-config" nor "wv" is created, which shows that a folder is protected even while
    // it does not exist.
    guard.protected_dirs = PathGuard::default_protected_dirs(home, home / "xdg-config", "/opt/tavik", {home / "wv"});
    guard.protected_files = PathGuard::default_protected_files(home);
    const std::vector<std::string_view> everything = {R"({"path":"**"})"};
    // Two entries are needed: the first admits the folder itself, the second its direct children.
    // As "*" stays within one component, "app/a/b" is refused below.
    const std::vector<std::string_view> appdata = {R"({"path":"$APPDATA"})", R"({"path":"$APPDATA/*"})"};
    const std::string h = home.string();
    struct Case {
        std::string path;
        // Points at one of the lists in this test, which must therefore outlive the table.
        const std::vector<std::string_view>* allow;
        bool admitted;
    };
    const std::vector<std::string_view> none;
    // The files named here are never created; admit needs only some leading part of the path to
    // exist. Rows that use `everything` and expect a refusal show that even "**" does not open a
    // protected place.
    const std::vector<Case> cases = {
        {h + "/out.bin", &everything, true},
        {h + "/out.bin", &none, false},
        {"$HOME/out.bin", &everything, true},
        {"out.bin", &everything, false},
        {h + "/x/../.ssh/k", &everything, false},
        {h + "/link/config.toml", &everything, false},
        {h + "/.tavik", &everything, false},
        {h + "/.tavikx", &everything, true},  // a neighbour, not inside
        {h + "/.bashrc", &everything, false},
        {h + "/.local/share/applications/evil.desktop", &everything, false},
        {h + "/xdg-config/autostart/a.desktop", &everything, false},
        {h + "/wv/cookies", &everything, false},
        {"/opt/tavik/Tavik", &everything, false},
        {h + "/app/a", &appdata, true},
        {"$APPDATA/a", &appdata, true},
        {h + "/app/a/b", &appdata, false},
    };
    for (const auto& c : cases) {
        auto got = guard.admit(c.path, *c.allow, {});
        EXPECT_EQ(got.has_value(), c.admitted) << c.path;
        // The message must repeat the path as the caller wrote it, so the "/x/../.ssh/k" row
        // expects its dots back and not the normalised form.
        if (!got) {
            EXPECT_EQ(got.error().message(), "forbidden path: " + c.path);
        }
    }
    // The "**" entry alone would admit this file, as the first row shows. The denial also proves
    // that variables are expanded in `deny` patterns.
    EXPECT_FALSE(guard.admit(h + "/out.bin", everything, {R"({"path":"$HOME/*.bin"})"}));  // a denial wins
}

}  // namespace
}  // namespace tavik::desktop::modules
