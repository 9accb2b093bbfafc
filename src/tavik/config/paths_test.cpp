/*
 * Takes one path through three states in a private home: absent, a plain file, and a link to a
 * folder. The order matters, as each state is removed before the next is set up.
 */
#include "tavik/config/paths.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tavik/test_support/private_home.hpp"

namespace tavik::config {
namespace {

namespace fs = std::filesystem;

TEST(DataDir, CreatedPrivateAndRefusedWhenNoFolder) {
    test_support::PrivateHome home;
    const fs::path data = home.path() / ".tavik";
    {
        // With a umask of 0 nothing is masked out, so the 0700 checked below must come from
        // data_dir() itself.
        mode_t saved = ::umask(0);
        auto made = data_dir();
        ::umask(saved);
        ASSERT_TRUE(made) << made.error().report();
        EXPECT_EQ(*made, data);
        struct stat st {};
        ASSERT_EQ(::stat(data.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    fs::remove(data);
    std::ofstream(data) << "not a folder";
    // The two file paths are built on data_dir(), so they fail with its message.
    for (auto result : {data_dir(), daemon_lock_path(), config_path()}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), data.string() + " is not a directory");
    }
    // A link to a folder is a folder.
    fs::remove(data);
    fs::create_directory(home.path() / "elsewhere");
    fs::create_directory_symlink(home.path() / "elsewhere", data);
    EXPECT_EQ(daemon_lock_path(), data / "daemon.lock");
}

}  // namespace
}  // namespace tavik::config
