/*
 * Runs link_cli against throwaway home, app and PATH folders and checks both the outcome it
 * reports and what is left at ~/.local/bin/tavik. The table test builds each situation from flags
 * in a fresh folder, calls link_cli once and then inspects the link. A second test covers a
 * shipped program that is itself a symbolic link.
 */
#include "tavik/desktop/cli_link.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tavik/test_support/temp_dir.hpp"

namespace tavik::desktop {
namespace {

namespace fs = std::filesystem;

// With executable false the mode is 0644: the file exists and is regular, but the X_OK check in
// link_cli fails, which gives NoProgram.
void make_program(const fs::path& p, bool executable = true) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), executable ? 0755 : 0644);
}

TEST(CliLink, LinksOnlyWhenNothingOnPathAndNothingInTheWay) {
    enum class Before { Nothing, File, Dangling };
    const struct {
        const char* name;
        bool tavik_on_path;   // an absolute PATH entry holds a tavik
        bool program = true;  // <exe dir>/bin/tavik exists
        bool executable = true;
        // The defaults describe the plain case, so "free PATH" only has to name its first two
        // members and expects Linked.
        Before before = Before::Nothing;
        const char* path_tail = "";
        CliLinkOutcome outcome = CliLinkOutcome::Linked;
    } cases[] = {
        {"free PATH", false},
        {"a tavik elsewhere on PATH", true, true, true, Before::Nothing, "", CliLinkOutcome::OnPath},
        {"a file in the way", false, true, true, Before::File, "", CliLinkOutcome::LeftAlone},
        {"a dangling link in the way", false, true, true, Before::Dangling, "", CliLinkOutcome::LeftAlone},
        {"no program beside the shell", false, false, true, Before::Nothing, "", CliLinkOutcome::NoProgram},
        {"a program that does not run", false, true, false, Before::Nothing, "", CliLinkOutcome::NoProgram},
        // The working folder holds a tavik: empty and relative entries do not count.
        {"empty and relative entries", false, true, true, Before::Nothing, "::.:work", CliLinkOutcome::Linked},
    };
    for (const auto& c : cases) {
        test_support::TempDir dir;
        const fs::path home = dir.path / "home", app = dir.path / "app", other = dir.path / "other";
        fs::create_directories(home);
        fs::create_directories(other);
        if (c.program) make_program(app / "bin" / "tavik", c.executable);
        if (c.tavik_on_path) make_program(other / "tavik");
        // Present in every case, but reachable only through the relative PATH entry "work", which
        // must be skipped.
        make_program(dir.path / "work" / "tavik");
        const fs::path link = home / ".local" / "bin" / "tavik";
        // Otherwise the folder stays missing, so link_cli has to create it.
        if (c.before != Before::Nothing) fs::create_directories(link.parent_path());
        if (c.before == Before::File) std::ofstream(link) << "mine";
        // The target is never created. symlink(2) still fails with EEXIST here, because the name
        // itself is taken.
        if (c.before == Before::Dangling) fs::create_symlink(dir.path / "gone", link);

        const fs::path cwd = fs::current_path();
        // Relative PATH entries resolve against the working folder, which is shared by the whole
        // process; it is put back right after the call.
        fs::current_path(dir.path);
        const auto outcome = link_cli({app, other.string() + ":/nonexistent" + c.path_tail, home});
        fs::current_path(cwd);

        EXPECT_EQ(outcome, c.outcome) << c.name;
        std::error_code ec;
        if (c.outcome == CliLinkOutcome::Linked) {
            // link_cli stores the canonical path, so the expected side is resolved too, in case
            // the temporary folder is itself reached through a link.
            EXPECT_EQ(fs::read_symlink(link, ec), fs::canonical(app / "bin" / "tavik")) << c.name;
        } else if (c.before == Before::File) {
            EXPECT_EQ(test_support::slurp(link), "mine");
        } else if (c.before == Before::Dangling) {
            EXPECT_EQ(fs::read_symlink(link, ec), dir.path / "gone");
        } else {
            // symlink_status does not follow links, so even a dangling link left behind would fail
            // this check.
            EXPECT_FALSE(fs::exists(fs::symlink_status(link, ec))) << c.name;
        }
    }
}

TEST(CliLink, LinkNamesTheRealFile) {
    test_support::TempDir dir;
    make_program(dir.path / "real" / "tavik");
    fs::create_directories(dir.path / "app" / "bin");
    fs::create_symlink(dir.path / "real" / "tavik", dir.path / "app" / "bin" / "tavik");
    // The empty PATH is one empty entry, which is skipped. The home folder does not exist yet;
    // link_cli creates it along with .local/bin.
    ASSERT_EQ(link_cli({dir.path / "app", "", dir.path / "home"}), CliLinkOutcome::Linked);
    EXPECT_EQ(fs::read_symlink(dir.path / "home" / ".local" / "bin" / "tavik"),
              fs::canonical(dir.path / "real" / "tavik"));
}

}  // namespace
}  // namespace tavik::desktop
