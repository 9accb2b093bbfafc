#include "tavik/update/install.hpp"
#include "tavik/test_support/temp_dir.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace tavik::update {
namespace {

namespace fs = std::filesystem;

using test_support::TempDir;
using test_support::slurp;

struct Member {
    std::string name;
    std::string content;
    bool symlink = false;  // content is the link target
};

void make_zip(const fs::path& path, const std::vector<Member>& members) {
    struct archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    for (const auto& m : members) {
        struct archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        if (m.symlink) {
            archive_entry_set_filetype(e, AE_IFLNK);
            archive_entry_set_symlink(e, m.content.c_str());
            archive_entry_set_perm(e, 0777);
            archive_write_header(a, e);
        } else {
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_perm(e, 0755);
            archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
            archive_write_header(a, e);
            archive_write_data(a, m.content.data(), m.content.size());
        }
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
}

TEST(UpdateInstall, ExtractsAndFindsTheExecutableAtTopOrOneLevelDown) {
    struct Case {
        std::vector<Member> members;
        const char* found;  // relative to the destination; nullptr: not found
    } cases[] = {
        {{{"tavik", "#!new"}}, "tavik"},
        {{{"tavik-0.3.0/tavik", "#!new"}, {"tavik-0.3.0/README", "r"}}, "tavik-0.3.0/tavik"},
        {{{"a/b/tavik", "#!new"}}, nullptr},
        {{{"tavik/readme", "a folder named like the program"}}, nullptr},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // A quote in a folder name must not matter.
        fs::path dest = dir.path / "O'Brien dest";
        fs::create_directory(dest);
        make_zip(dir.path / "u.zip", c.members);
        auto r = extract_zip(dir.path / "u.zip", dest);
        ASSERT_TRUE(r) << r.error().chain_text();
        auto exe = find_exe_in_archive(dest);
        if (c.found) {
            ASSERT_TRUE(exe) << exe.error().message();
            EXPECT_EQ(*exe, dest / c.found);
            EXPECT_EQ(slurp(*exe), "#!new");
            struct stat st{};
            ASSERT_EQ(::stat(exe->c_str(), &st), 0);
            EXPECT_TRUE(st.st_mode & S_IXUSR);
        } else {
            ASSERT_FALSE(exe);
            EXPECT_EQ(exe.error().message(), "tavik binary not found in extracted archive");
        }
    }
}

TEST(UpdateInstall, RefusesEntriesThatLeaveTheDestination) {
    const fs::path cwd = fs::current_path();
    const std::vector<Member> bad[] = {
        {{"../escape", "x"}},
        {{"/tmp/tavik-absolute-escape", "x"}},
        {{"link", "..", true}, {"link/escape", "x"}},
    };
    for (const auto& members : bad) {
        TempDir dir;
        fs::path dest = dir.path / "dest";
        fs::create_directory(dest);
        make_zip(dir.path / "u.zip", members);
        auto r = extract_zip(dir.path / "u.zip", dest);
        EXPECT_FALSE(r) << members.back().name;
        if (!r) {
            EXPECT_TRUE(r.error().message().starts_with("failed to extract ")) << r.error().message();
        }
        EXPECT_FALSE(fs::exists(dir.path / "escape"));
        EXPECT_FALSE(fs::exists("/tmp/tavik-absolute-escape"));
    }
    // Unpacking in a thread of its own never moves the process's working directory.
    EXPECT_EQ(fs::current_path(), cwd);
}

TEST(UpdateInstall, ReplaceWritesBesideAndKeepsThePreviousAsOld) {
    TempDir dir;
    fs::path current = dir.path / "tavik";
    std::ofstream(current) << "v1";
    ::chmod(current.c_str(), 0755);
    fs::path v2 = dir.path / "new2";
    std::ofstream(v2) << "v2";
    fs::path v3 = dir.path / "new3";
    std::ofstream(v3) << "v3";

    ASSERT_TRUE(replace_exe_at(current, v2));
    EXPECT_EQ(slurp(current), "v2");
    EXPECT_EQ(slurp(dir.path / "tavik.old"), "v1");
    struct stat st{};
    ASSERT_EQ(::stat(current.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    // A second run replaces the first run's old program.
    ASSERT_TRUE(replace_exe_at(current, v3));
    EXPECT_EQ(slurp(current), "v3");
    EXPECT_EQ(slurp(dir.path / "tavik.old"), "v2");

    // A missing new file leaves the current program as it was and no temporary file behind.
    auto r = replace_exe_at(current, dir.path / "missing");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "failed to copy new binary from " + (dir.path / "missing").string() + " to " + current.string());
    EXPECT_EQ(slurp(current), "v3");
    for (auto& e : fs::directory_iterator(dir.path))
        EXPECT_FALSE(e.path().filename().string().starts_with(".tavik.new-")) << e.path();
}

}  // namespace
}  // namespace tavik::update
