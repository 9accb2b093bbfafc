/*
 * Checks the file names against a fixed time and pruning against real files in a temporary
 * directory. The prune test sets the modification times itself, because files created in quick
 * succession would not have reliably distinct ages.
 */
#include "tavik/pathenv/path_backup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include <fstream>

#include "tavik/test_support/temp_dir.hpp"

namespace tavik::pathenv {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

TEST(PathBackup, NamesCarryUtc) {
    using namespace std::chrono;
    auto t = sys_days{year{2024} / 3 / 9} + hours{23} + minutes{5} + seconds{7};
    EXPECT_EQ(backup_file_name(t), "path.backup.20240309-230507.txt");
    for (std::string_view n :
         {"path.backup.20240309-230507.txt", "path.backup.x.txt", "path.backup..txt", "path.backup.txt"})
        EXPECT_TRUE(is_backup_file_name(n)) << n;
    // These fail in turn on the suffix, on text after the suffix, on text before the prefix, and
    // on a byte that UTF-8 never contains.
    for (std::string_view n : {"path.backup.tx", "path.backup.1.txt.bak", "xpath.backup.1.txt", "path.backup.\xff.txt"})
        EXPECT_FALSE(is_backup_file_name(n)) << n;
}

TEST(PathBackup, PruneKeepsTheThreeNewestByModificationTime) {
    TempDir dir;
    // Names in one order, times in another: the times decide.
    const char* names[] = {"path.backup.9.txt", "path.backup.1.txt", "path.backup.x.txt", "path.backup.5.txt",
                           "path.backup.0.txt"};
    // Seconds before now, so the smallest is the newest: 1, x and 0 (100, 200, 300) stay, 5 and 9
    // (400, 500) go.
    const int ages[] = {500, 100, 200, 400, 300};
    for (int i = 0; i < 5; ++i) {
        fs::path p = dir.path / names[i];
        std::ofstream(p) << "v";
        // UTIME_OMIT leaves the access time alone.
        struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - ages[i], 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }
    // Written last, yet it must neither be deleted nor use up one of the three places.
    std::ofstream(dir.path / "config.toml") << "";
    prune_backups(dir.path);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left,
              (std::vector<std::string>{"config.toml", "path.backup.0.txt", "path.backup.1.txt", "path.backup.x.txt"}));
}

}  // namespace
}  // namespace tavik::pathenv
