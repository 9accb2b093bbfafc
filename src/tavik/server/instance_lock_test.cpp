#include "tavik/server/instance_lock.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tavik/test_support/temp_dir.hpp"

namespace tavik::server {
namespace {

TEST(InstanceLock, OneHolderAtATimeAndNoneAfterIt) {
    test_support::TempDir dir;
    const auto path = instance_lock_path(dir.path);
    EXPECT_EQ(path.filename(), "daemon.flock");
    EXPECT_FALSE(InstanceLock::holder_pid(path));

    auto first = InstanceLock::try_acquire(path);
    ASSERT_TRUE(first && *first) << (first ? "" : first.error().report());
    EXPECT_EQ(InstanceLock::holder_pid(path), static_cast<std::uint32_t>(getpid()));
    // A second daemon of the home, even within one process, finds it taken.
    auto second = InstanceLock::try_acquire(path);
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);

    // A program started by the holder keeps nothing of the lock once the holder lets go.
    pid_t child = fork();
    if (child == 0) {
        execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 400; ++i) {
        std::error_code ec;
        if (std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", ec).filename() == "sleep") break;
        usleep(5000);
    }
    first->reset();
    auto third = InstanceLock::try_acquire(path);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(third);
    EXPECT_TRUE(*third);
    EXPECT_TRUE(std::filesystem::exists(path));  // the file stays for the next holder

    auto nowhere = InstanceLock::try_acquire(dir.path / "missing" / "daemon.flock");
    ASSERT_FALSE(nowhere);
    EXPECT_TRUE(nowhere.error().message().starts_with("failed to lock ")) << nowhere.error().message();
}

// The last holder's pid may be longer than ours: what is left is our pid alone.
TEST(InstanceLock, WritesItsPidOverALongerOne) {
    test_support::TempDir dir;
    const auto path = instance_lock_path(dir.path);
    {
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("4194304999\n", f);
        std::fclose(f);
    }
    auto held = InstanceLock::try_acquire(path);
    ASSERT_TRUE(held && *held) << (held ? "" : held.error().report());
    EXPECT_EQ(InstanceLock::holder_pid(path), static_cast<std::uint32_t>(getpid()));
    EXPECT_EQ(std::filesystem::file_size(path), std::to_string(getpid()).size() + 1);
}

}  // namespace
}  // namespace tavik::server
