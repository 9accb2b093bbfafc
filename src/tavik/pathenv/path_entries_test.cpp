/*
 * Runs tables of PATH strings and folders through the path entry functions and compares the
 * results. The first two tests pass in their own ownership predicate, so which entries count as
 * ours does not depend on the disk there. The third builds folders and a link in a temporary
 * directory, because ownership and sameness can depend on what exists. The last one looks at the
 * running test binary itself.
 */
#include "tavik/pathenv/path_entries.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "tavik/test_support/temp_dir.hpp"

namespace tavik::pathenv {
namespace {

// Each piece is trimmed and blank ones vanish: the first row has four pieces and yields two
// entries, with the no-break space after /b gone too. Quotes, inner spaces and duplicates stay.
TEST(PathEntries, SplitAndDisplay) {
    struct Case {
        std::string value;
        std::vector<std::string> entries;
    };
    const Case cases[] = {
        {"  /a/bin: \t :/b\u00a0:", {"/a/bin", "/b"}},
        {"", {}},
        {":::", {}},
        {" \t ", {}},
        {"\"/q d\":/x:/x", {"\"/q d\"", "/x", "/x"}},
        {"/with space/in", {"/with space/in"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_path_entries(c.value), c.entries) << c.value;

    auto own = split_tavik_path_entries(
        " /opt/TAVIK : /usr/bin:/home/u/.tavik/bin", [](const std::filesystem::path& p) {
            return p.string().find("avik") != std::string::npos || p.string().find("AVIK") != std::string::npos;
        });
    EXPECT_EQ(path_entry_texts(own), (std::vector<std::string>{"/opt/TAVIK", "/home/u/.tavik/bin"}));
    EXPECT_TRUE(path_entry_texts({}).empty());
}

namespace fs = std::filesystem;
using test_support::TempDir;

TEST(PathEntries, PlanOfAChange) {
    // /t/bin is ours by its prefix and /old/tavik by its last name; /usr/bin is neither, so a plan
    // must keep it.
    auto own = [](const fs::path& p) { return p.filename() == "tavik" || p.string().starts_with("/t"); };
    struct Case {
        std::string value;
        bool remove;
        std::vector<std::string> removed;
        std::string new_value;
    } cases[] = {
        {"", false, {}, "/t/bin"},
        {" /usr/bin ::/opt/x : ", false, {}, "/usr/bin:/opt/x:/t/bin"},
        {"/t/bin:/usr/bin", false, {"/t/bin"}, "/usr/bin:/t/bin"},
        {"/t/bin:/old/tavik:/usr/bin:/t/bin", false, {"/t/bin", "/old/tavik", "/t/bin"}, "/usr/bin:/t/bin"},
        {"/t/bin:/old/tavik:/usr/bin", true, {"/t/bin", "/old/tavik"}, "/usr/bin"},
        {"/usr/bin", true, {}, "/usr/bin"},
        {"'/q':/usr/bin", false, {}, "'/q':/usr/bin:/t/bin"},
    };
    for (const auto& c : cases) {
        PathPlan plan = plan_path_change(c.value, "/t/bin", c.remove, own);
        EXPECT_EQ(path_entry_texts(plan.removed), c.removed) << c.value;
        EXPECT_EQ(plan.new_value, c.new_value) << c.value;
        // Appending does not mean the entry was missing: in /t/bin:/usr/bin it is taken out and
        // put back at the end.
        EXPECT_EQ(plan.appended, !c.remove);
    }
}

TEST(PathEntries, WhichEntriesAreOursAndWhichAreTheSame) {
    TempDir dir;
    fs::path holds = dir.path / "bin";
    fs::create_directories(holds);
    // Written without an execute bit, so the folder counting as ours shows that no such bit is
    // asked for.
    std::ofstream(holds / "tavik") << "#!/bin/sh\n";
    fs::create_directories(dir.path / "empty");
    fs::create_directories(dir.path / "dir-named" / "tavik");
    fs::create_directories(dir.path / "holds-a-folder" / "tavik");
    fs::create_symlink(holds, dir.path / "link-to-bin");
    // The /gone folders are taken not to exist, so only the last name decides, in any letter case;
    // /.. after tavik names the parent and is not ours.
    struct Case {
        fs::path entry;
        bool ours;
    } cases[] = {
        {holds, true},
        {dir.path / "link-to-bin", true},
        {dir.path / "empty", false},
        {"/gone/Tavik", true},
        {"/gone/TAVIK/", true},
        {"/gone/tavik/.", true},
        {"/gone/tavik/..", false},
        {"/gone/tavik.bin", false},
        {"/gone/tavik/bin", false},
        {"$HOME/tavik", true},
        {"/", false},
        {dir.path / "holds-a-folder", false},  // a folder named tavik is no program
    };
    for (const auto& c : cases) EXPECT_EQ(is_tavik_path_entry(c.entry), c.ours) << c.entry;

    // The first two pairs name one existing folder; the /gone pairs are compared as text, ignoring
    // letter case and a trailing slash or backslash.
    struct Same {
        fs::path a, b;
        bool same;
    } pairs[] = {
        {holds, dir.path / "link-to-bin", true},
        {holds, holds.string() + "/", true},
        {"/Gone/Tavik/", "/gone/tavik", true},
        {"/gone/tavik\\", "/gone/tavik", true},
        {"/gone/a", "/gone/b", false},
        {"/gone/./a", "/gone/a", false},  // not normalised when it cannot be resolved
    };
    for (const auto& p : pairs) EXPECT_EQ(same_path(p.a, p.b), p.same) << p.a << " " << p.b;
}

TEST(PathEntries, CurrentExeDirIsTheRealFolderOfThisProgram) {
    auto dir = current_exe_dir();
    ASSERT_TRUE(dir) << dir.error().message();
    // canonical follows the /proc link to the binary, so the expected folder has no symbolic links
    // in it.
    EXPECT_EQ(*dir, fs::canonical("/proc/self/exe").parent_path());
}

}  // namespace
}  // namespace tavik::pathenv
