/*
 * Checks unpacking, finding and replacing on real files in temporary folders. make_zip and
 * make_tar_gz write archives with libarchive itself, including entries an honest update would not
 * carry, and the tests then look at the returned error and at what exists on disk inside and
 * beside the destination. The replacement test runs three updates in a row on one folder, each
 * starting from what the one before left.
 */
#include "tavik/update/install.hpp"
#include "tavik/test_support/temp_dir.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace tavik::update {
namespace {

namespace fs = std::filesystem;

using test_support::slurp;
using test_support::TempDir;

// One zip entry: a regular file or, with `symlink` set, a symbolic link.
struct Member {
    std::string name;
    std::string content;
    bool symlink = false;  // content is the link target
};

// Returns void because ASSERT_EQ needs it. A failed assertion leaves only this helper, so the
// calling test runs on.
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
            // The size belongs to the entry's header, so it is set before the header is written.
            archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
            archive_write_header(a, e);
            archive_write_data(a, m.content.data(), m.content.size());
        }
        archive_entry_free(e);
    }
    // Closing writes the zip's central directory, without which the archive is incomplete.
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
        // Of the four cases, "a/b/tavik" lies one level too deep, and "tavik/readme" makes `tavik`
        // a folder, which must not pass for the program.
        make_zip(dir.path / "u.zip", c.members);
        auto r = extract_archive(dir.path / "u.zip", dest);
        ASSERT_TRUE(r) << r.error().chain_text();
        auto exe = find_exe_in_archive(dest);
        if (c.found) {
            ASSERT_TRUE(exe) << exe.error().message();
            EXPECT_EQ(*exe, dest / c.found);
            EXPECT_EQ(slurp(*exe), "#!new");
            struct stat st {};
            ASSERT_EQ(::stat(exe->c_str(), &st), 0);
            // The entries were stored as 0755; the program has to come out executable without a
            // later chmod.
            EXPECT_TRUE(st.st_mode & S_IXUSR);
        } else {
            ASSERT_FALSE(exe);
            EXPECT_EQ(exe.error().message(), "tavik binary not found in extracted archive");
        }
    }
}

TEST(UpdateInstall, RefusesEntriesThatLeaveTheDestination) {
    const fs::path cwd = fs::current_path();
    // In the third case `link` points to "..", so following it would put link/escape at dir.path /
    // "escape". Unpacking stops at the link entry itself, before the second entry is reached.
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
        auto r = extract_archive(dir.path / "u.zip", dest);
        EXPECT_FALSE(r) << members.back().name;
        if (!r) {
            EXPECT_TRUE(r.error().message().starts_with("failed to extract ")) << r.error().message();
        }
        // Where "../escape" and "link/escape" would both land, the destination being dir.path /
        // "dest".
        EXPECT_FALSE(fs::exists(dir.path / "escape"));
        EXPECT_FALSE(fs::exists("/tmp/tavik-absolute-escape"));
    }
    // Unpacking in a thread of its own never moves the process's working directory.
    EXPECT_EQ(fs::current_path(), cwd);
}

// A tar.gz member of any kind: a file (content), a symbolic or hard link (content = target), a
// character device or a FIFO.
struct TarMember {
    std::string name;
    // 0 stands for a hard link, which has no file type of its own.
    mode_t type = AE_IFREG;
    std::string content;
};

// The tar counterpart of make_zip, for the kinds of entry that Member cannot describe.
void make_tar_gz(const fs::path& path, const std::vector<TarMember>& members) {
    struct archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    for (const auto& m : members) {
        struct archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        archive_entry_set_perm(e, 0755);
        if (m.type == AE_IFLNK) {
            archive_entry_set_filetype(e, AE_IFLNK);
            archive_entry_set_symlink(e, m.content.c_str());
        } else if (m.type == 0) {  // a hard link to an earlier member
            // A hard link is stored as a regular file plus a link name, the form that a check of
            // the file type alone would let through.
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_hardlink(e, m.content.c_str());
        } else {
            archive_entry_set_filetype(e, m.type);
            if (m.type == AE_IFCHR) archive_entry_set_rdev(e, makedev(1, 3));
            if (m.type == AE_IFREG) archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
        }
        archive_write_header(a, e);
        // Data is written for regular files only; for links `content` is the target and has
        // already gone into the header.
        if (m.type == AE_IFREG) archive_write_data(a, m.content.data(), m.content.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
}

TEST(UpdateInstall, ExtractsATarGzOfFilesAndFolders) {
    TempDir dir;
    fs::path dest = dir.path / "dest";
    fs::create_directory(dest);
    // The folder has an entry of its own, "bin/", so this also shows that folder entries are
    // accepted. "Tavik" and "bin/tavik" differ in case and place, and both must arrive.
    make_tar_gz(dir.path / "u.tar.gz",
                {{"Tavik", AE_IFREG, "#!/bin/sh\n"}, {"bin/", AE_IFDIR, ""}, {"bin/tavik", AE_IFREG, "cli"}});
    auto r = extract_archive(dir.path / "u.tar.gz", dest);
    ASSERT_TRUE(r) << r.error().chain_text();
    EXPECT_EQ(slurp(dest / "Tavik"), "#!/bin/sh\n");
    EXPECT_EQ(slurp(dest / "bin" / "tavik"), "cli");
    EXPECT_EQ(::access((dest / "Tavik").c_str(), X_OK), 0);
}

TEST(UpdateInstall, TarGzRefusesEscapesLinksAndDevices) {
    // The entry to be refused is the last in each list, which the check on `refused` below relies
    // on. Where a harmless file "a" comes first, it may stay in the destination.
    const struct {
        const char* what;
        std::vector<TarMember> members;
    } cases[] = {
        {"dot-dot", {{"../x", AE_IFREG, "x"}}},
        {"absolute", {{"/tmp/tavik-tar-absolute-x", AE_IFREG, "x"}}},
        {"symlink", {{"link", AE_IFLNK, "../outside"}}},
        {"symlink to a file", {{"a", AE_IFREG, "a"}, {"link", AE_IFLNK, "a"}}},
        {"hard link", {{"a", AE_IFREG, "a"}, {"b", 0, "a"}}},
        {"device", {{"null", AE_IFCHR, ""}}},
        {"fifo", {{"pipe", AE_IFIFO, ""}}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        fs::path dest = dir.path / "dest";
        fs::create_directory(dest);
        make_tar_gz(dir.path / "u.tar.gz", c.members);
        auto r = extract_archive(dir.path / "u.tar.gz", dest);
        ASSERT_FALSE(r) << c.what;
        EXPECT_TRUE(r.error().message().starts_with("failed to extract ")) << r.error().message();
        // Nothing was written beside the destination, nor at the absolute name; of the refused
        // entry nothing exists inside it either.
        std::vector<std::string> beside;
        for (auto& e : fs::directory_iterator(dir.path)) beside.push_back(e.path().filename().string());
        // Directory order is unspecified, so the names are sorted before comparing. An escaped
        // "../x" would show up as a third name, "x".
        std::sort(beside.begin(), beside.end());
        EXPECT_EQ(beside, (std::vector<std::string>{"dest", "u.tar.gz"})) << c.what;
        EXPECT_FALSE(fs::exists("/tmp/tavik-tar-absolute-x"));
        const std::string refused = c.members.back().name;
        // Names that lead out of the destination are covered by the checks above; joining them to
        // `dest` would test some other place.
        if (!refused.starts_with("/") && !refused.starts_with("..")) {
            // symlink_status looks at the link itself. Following it would report a link to the
            // absent "../outside" as missing even if it had been created.
            EXPECT_FALSE(fs::exists(fs::symlink_status(dest / refused))) << c.what;
        }
    }
}

TEST(UpdateInstall, ReplaceWritesBesideAndKeepsThePreviousAsOld) {
    TempDir dir;
    fs::path current = dir.path / "tavik";
    // The temporary stream is closed at the end of the statement, so the content is on file before
    // the program is used.
    std::ofstream(current) << "v1";
    ::chmod(current.c_str(), 0755);
    fs::path v2 = dir.path / "new2";
    std::ofstream(v2) << "v2";
    fs::path v3 = dir.path / "new3";
    std::ofstream(v3) << "v3";

    // The new files never get an explicit mode, so the 0755 checked below has to come from the
    // program being replaced.
    ASSERT_TRUE(replace_exe_at(current, v2));
    EXPECT_EQ(slurp(current), "v2");
    EXPECT_EQ(slurp(dir.path / "tavik.old"), "v1");
    struct stat st {};
    ASSERT_EQ(::stat(current.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    // A second run replaces the first run's old program.
    ASSERT_TRUE(replace_exe_at(current, v3));
    EXPECT_EQ(slurp(current), "v3");
    // The old name is taken over on each run, so only one previous version is kept: v1 is gone and
    // v2 is in its place.
    EXPECT_EQ(slurp(dir.path / "tavik.old"), "v2");

    // A missing new file leaves the current program as it was and no temporary file behind.
    auto r = replace_exe_at(current, dir.path / "missing");
    // The copy fails when the missing source is opened, before a temporary file is made and before
    // the rename that would touch `current`.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "failed to copy new binary from " + (dir.path / "missing").string() + " to " + current.string());
    EXPECT_EQ(slurp(current), "v3");
    for (auto& e : fs::directory_iterator(dir.path))
        EXPECT_FALSE(e.path().filename().string().starts_with(".tavik.new-")) << e.path();
}

}  // namespace
}  // namespace tavik::update
