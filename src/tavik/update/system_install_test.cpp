/*
 * Checks the ownership tests against real folders and the real dpkg database, so it needs a system
 * where dpkg itself is an installed package.
 */
#include "tavik/update/system_install.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "tavik/test_support/temp_dir.hpp"

namespace tavik::update {
namespace {

namespace fs = std::filesystem;

TEST(SystemInstall, OwnFoldersAreTheUsersAndWhatPackagesInstalledTheSystems) {
    test_support::TempDir tmp;
    const fs::path mine = tmp.path / "prefix" / "lib" / "tavik";
    fs::create_directories(mine / "bin");
    EXPECT_FALSE(folder_of_another_user(mine));
    EXPECT_FALSE(installed_by_package(mine));
    EXPECT_FALSE(program_owned_by_system(mine / "bin" / "tavik"));
    EXPECT_TRUE(folder_of_another_user(tmp.path / "missing"));

    // Only root can give a folder away, so root makes a foreign one with chown. Any other user
    // takes /usr/bin, which root owns.
    if (::geteuid() == 0) {
        const fs::path theirs = tmp.path / "theirs";
        fs::create_directories(theirs);
        // 65534 serves only as an id other than root's; no such account has to exist.
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        EXPECT_TRUE(folder_of_another_user(theirs));
        EXPECT_TRUE(program_owned_by_system(theirs / "tavik"));
    } else {
        EXPECT_TRUE(folder_of_another_user("/usr/bin"));
    }

    // A package's files are the package manager's, root running or not.
    EXPECT_TRUE(installed_by_package("/usr/bin/dpkg"));
    EXPECT_TRUE(program_owned_by_system("/usr/bin/dpkg"));
}

}  // namespace
}  // namespace tavik::update
