/*
 * Runs creation and sweeping against real folders in a temporary directory. One process can play
 * both holder and sweeper, because flock treats two separate opens of a folder as rivals even
 * inside the same process. The unheld folders are made with plain create_directories, which takes
 * no lock, and so look like those of a process that died.
 */
#include "tavik/io/held_dir.hpp"

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavik/test_support/temp_dir.hpp"

namespace tavik::io {
namespace {

namespace fs = std::filesystem;

// A sweep takes only the folders of our prefix that nobody holds: a killed update's, not one in
// use, and nothing that merely looks like one.
TEST(HeldDir, ASweepTakesOnlyUnheldFoldersOfThePrefix) {
    test_support::TempDir dir;
    auto held = HeldDir::create(dir.path, "tavik-update-");
    ASSERT_TRUE(held) << held.error().message();
    struct stat st {};
    ASSERT_EQ(::stat(held->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(held->path().filename().string().starts_with("tavik-update-"));
    std::ofstream(held->path() / "archive.zip") << "partial";

    // "Ab12Cd" has the six letters and digits that a generated name ends in, so `left` matches in
    // full; `longer` fails on its length alone.
    const fs::path left = dir.path / "tavik-update-Ab12Cd", other = dir.path / "tavik-other-Ab12Cd",
                   longer = dir.path / "tavik-update-Ab12Cd-mine";
    fs::create_directories(left / "unpacked");
    fs::create_directories(other);
    fs::create_directories(longer);
    const fs::path target = dir.path / "target";
    fs::create_directories(target);
    // "linkXX" and "fileXX" also end in six valid characters: these two pass the name check and
    // are spared only for not being directories.
    fs::create_directory_symlink(target, dir.path / "tavik-update-linkXX");
    std::ofstream(dir.path / "tavik-update-fileXX") << "x";

    EXPECT_EQ(remove_unheld_dirs(dir.path, "tavik-update-"), 1u);
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(held->path() / "archive.zip"));
    // symlink_status looks at the link itself, so this shows that the link was kept, not just its
    // target.
    for (const auto& p : {other, longer, target, dir.path / "tavik-update-linkXX", dir.path / "tavik-update-fileXX"})
        EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;

    // Copied first, so that the check after remove() does not depend on what the object still
    // holds.
    const fs::path path = held->path();
    held->remove();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(remove_unheld_dirs(dir.path, "tavik-update-"), 0u);
}

// Several prefixes in one walk: each prefix's unheld folders go, a held one and other names stay.
TEST(HeldDir, ASweepOfSeveralPrefixesTakesTheUnheldFoldersOfEach) {
    test_support::TempDir dir;
    auto held = HeldDir::create(dir.path, "tavik-driver-");
    ASSERT_TRUE(held) << held.error().message();
    const fs::path a = dir.path / "tavik-driver-Ab12Cd", b = dir.path / "tavik-preview-Zz0099",
                   other = dir.path / "tavik-other-Ab12Cd";
    for (const fs::path& p : {a, b, other}) fs::create_directories(p);
    const std::vector<std::string> prefixes = {"tavik-driver-", "tavik-preview-"};
    // Two, not three: the held "tavik-driver-" folder matches a prefix as well, but its lock is
    // taken.
    EXPECT_EQ(remove_unheld_dirs(dir.path, prefixes), 2u);
    EXPECT_FALSE(fs::exists(a));
    EXPECT_FALSE(fs::exists(b));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::exists(held->path()));
}

}  // namespace
}  // namespace tavik::io
