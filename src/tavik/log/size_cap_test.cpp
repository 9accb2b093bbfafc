/*
 * Runs the size cap on real files in a fresh temporary folder and checks which ones survive. Large
 * files are made by setting their length, and their age by setting the modification time, so the
 * default cap can be tested without filling the disk.
 */
#include "tavik/log/size_cap.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace tavik::log {
namespace {

namespace fs = std::filesystem;

struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp overwrites the X characters in place, so it needs a writable string.
        std::string tmpl = (fs::temp_directory_path() / "tavik-cap-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

constexpr std::uint64_t GiB = 1024ull * 1024 * 1024;

// Sparse files: the apparent size counts, nothing is really written.
void make_file(const fs::path& p, std::uint64_t size, time_t mtime) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    // The first entry is the access time, the second the modification time. They are set after
    // ftruncate, which would otherwise update the modification time itself.
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(LogSizeCap, DeletesOldestByModificationTimeUntilWithinTheCap) {
    TempDir dir;
    // 12 GiB in four files; names deliberately not in date order.
    make_file(dir.path / "tavik.2025-01-04.log", 3 * GiB, 1000);
    make_file(dir.path / "tavik.2025-01-01.log", 3 * GiB, 4000);
    make_file(dir.path / "tavik.2025-01-03.log", 3 * GiB, 2000);
    make_file(dir.path / "tavik.2025-01-02.log", 3 * GiB, 3000);
    // Larger and older than all the others: if the name check let it in, it would be the first to
    // go.
    make_file(dir.path / "other.log", 50 * GiB, 10);
    fs::create_directory(dir.path / "tavik.dir.log");
    // The name matches, but the target has 50 GiB. Following the link would push the total far
    // over the cap and cost more logs.
    fs::create_symlink(dir.path / "other.log", dir.path / "tavik.link.log");
    cap_log_dir(dir.path);
    EXPECT_FALSE(fs::exists(dir.path / "tavik.2025-01-04.log"));
    EXPECT_TRUE(fs::exists(dir.path / "tavik.2025-01-03.log"));  // 9 GiB left: within the cap
    EXPECT_TRUE(fs::exists(dir.path / "tavik.2025-01-02.log"));
    EXPECT_TRUE(fs::exists(dir.path / "tavik.2025-01-01.log"));
    EXPECT_TRUE(fs::exists(dir.path / "other.log"));
    EXPECT_TRUE(fs::exists(dir.path / "tavik.dir.log"));
    // fs::exists would follow the link and test other.log, so the link itself is checked.
    EXPECT_TRUE(fs::is_symlink(dir.path / "tavik.link.log"));
}

TEST(LogSizeCap, ExactlyAtTheCapIsLeftAlone) {
    TempDir dir;
    // 6 GiB and 4 GiB add up to exactly the default cap of 10 GiB, which counts as within it.
    make_file(dir.path / "tavik.a.log", 6 * GiB, 1000);
    make_file(dir.path / "tavik.b.log", 4 * GiB, 2000);
    cap_log_dir(dir.path);
    EXPECT_TRUE(fs::exists(dir.path / "tavik.a.log"));
    EXPECT_TRUE(fs::exists(dir.path / "tavik.b.log"));
}

TEST(LogSizeCap, UnlistableFolderIsReportedAndSkipped) {
    TempDir dir;
    // A line break in the name is shown escaped, so the report stays one line.
    std::ofstream(dir.path / "logs\nINFO x") << "x";
    testing::internal::CaptureStderr();
    // The path names a regular file, so opening it as a folder fails with ENOTDIR, which is 20 on
    // Linux.
    cap_log_dir(dir.path / "logs\nINFO x");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[logging] read_dir(" + dir.path.string() + "/logs\\nINFO x) failed: Not a directory (os error 20)\n");
}

}  // namespace
}  // namespace tavik::log
