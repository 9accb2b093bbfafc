/*
 * Exercises atomic writes, the cleaner of left-over temporary files and the private-directory
 * calls on a real file system, and judges them by the modes, owners and entries they leave. Sample
 * files come mostly from touch, which itself goes through write_file_atomic, so new ones start at
 * 0600 and a break there spreads to other tests. Wider modes are therefore set with chmod
 * afterwards. Umask changes the mask of the whole process, so it lives only in a scope around the
 * steps that need it.
 */
#include "tavik/io/file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tavik/test_support/temp_dir.hpp"

namespace tavik::io {
namespace {

namespace fs = std::filesystem;
using test_support::slurp;
using test_support::TempDir;

// Uses lstat, so a link is not followed. A missing path gives 0, which no expectation here
// accepts.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A failed ASSERT leaves only this helper: the test is marked failed but goes on.
void touch(const fs::path& p, std::string_view text = "x") { ASSERT_TRUE(write_file_atomic(p, text)); }

// Sets the process umask for one scope.
struct Umask {
    mode_t saved;
    // umask returns the mask it replaces, which the destructor puts back even when an ASSERT
    // leaves the scope early.
    explicit Umask(mode_t m) : saved(::umask(m)) {}
    ~Umask() { ::umask(saved); }
};

TEST(AtomicTempName, OnlyOurOwnPattern) {
    struct Case {
        const char* name;
        bool ours;
    };
    // The shortest name accepted has 19 characters: 2 for the dot and one of the target's name, 11
    // for the marker, 6 random. ".a.tavik-tmp.000000" is exactly that; ".tavik-tmp.Ab12Zz" has 17.
    for (const auto& c : {Case{".config.toml.tavik-tmp.Ab12Zz", true},
                          {".a.tavik-tmp.000000", true},
                          {".tavik-tmp.Ab12Zz", false},              // no target name
                          {"config.toml.tavik-tmp.Ab12Zz", false},   // not hidden
                          {".config.toml.tavik-tmp.Ab12Z", false},   // random part too short
                          {".config.toml.tavik-tmp.Ab12Z-", false},  // not mkstemp's alphabet
                          {".config.toml.Ab12Zz", false},            // somebody else's backup
                          {".env.sample", false},
                          {"", false}})
        EXPECT_EQ(is_atomic_temp_name(c.name), c.ours) << c.name;
}

TEST(WriteFileAtomic, ModesDoNotDependOnTheUmask) {
    TempDir dir;
    // 0277 is the telling mask: applied to 0600 or 0640 it would leave 0400, so those modes come
    // out right only through the fchmod on the temporary file.
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
        Umask scoped(mask);
        const fs::path fresh = dir.path / ("fresh" + std::to_string(mask));
        ASSERT_TRUE(write_file_atomic(fresh, "a"));
        EXPECT_EQ(mode_of(fresh), 0600u) << "umask " << mask;  // new files are private
        const fs::path given = dir.path / ("given" + std::to_string(mask));
        ASSERT_TRUE(write_file_atomic(given, "a", 0640));
        EXPECT_EQ(mode_of(given), 0640u) << "umask " << mask;
        ASSERT_TRUE(::chmod(given.c_str(), 0604) == 0);
        // No mode is passed, so 0604 has to be read from the old file before the rename puts a new
        // one in its place.
        ASSERT_TRUE(write_file_atomic(given, "b"));
        EXPECT_EQ(mode_of(given), 0604u) << "a replaced file keeps its mode";
        EXPECT_EQ(slurp(given), "b");
    }
    // Each temporary file was renamed to its target, so none of those names may remain.
    for (const auto& e : fs::directory_iterator(dir.path))
        EXPECT_FALSE(is_atomic_temp_name(e.path().filename().string())) << e.path();
}

TEST(WriteFileAtomic, AGivenOwnerOwnsTheNewFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root gives a file to somebody else";
    TempDir dir;
    const fs::path file = dir.path / ".profile";
    // The mode is checked along with the owner because both are set on the temporary file, owner
    // first.
    ASSERT_TRUE(write_file_atomic(file, "a", 0644, Durability::Synced, FileOwner{65534, 65534}));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(mode_of(file), 0644u);
}

TEST(OrphanedTempFiles, OnlyUnheldFilesOfOurPatternGo) {
    TempDir dir;
    const fs::path root = dir.path / "data";
    ASSERT_TRUE(create_private_dirs(root / "pyapp" / "scripts" / "app1"));
    const fs::path top = root / ".config.toml.tavik-tmp.AAAAAA";
    const fs::path deep = root / "pyapp" / "scripts" / "app1" / "._meta.json.tavik-tmp.BBBBBB";
    const fs::path held = root / ".daemon.lock.tavik-tmp.CCCCCC";
    const fs::path users = root / "pyapp" / "scripts" / "app1" / ".env.backup";
    // Written under their final names and closed, these files are locked by nobody, just like
    // those of a writer that died.
    for (const auto& p : {top, deep, held, users}) touch(p);
    // A write in flight elsewhere: its writer holds the temporary file locked.
    int writer = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // flock belongs to the open file, not to the process, so the cleaner's own descriptor is
    // refused although both are in this process.
    ASSERT_EQ(::flock(writer, LOCK_EX), 0);
    // Links are not followed: a folder outside the tree and a link named like a temporary file.
    const fs::path outside = dir.path / "outside";
    ASSERT_TRUE(create_private_dirs(outside));
    touch(outside / ".x.tavik-tmp.DDDDDD");
    fs::create_directory_symlink(outside, root / "linked");
    // The link's name passes is_atomic_temp_name; what spares it is its type, since only regular
    // files are considered.
    fs::create_symlink(outside / ".x.tavik-tmp.DDDDDD", root / ".y.tavik-tmp.EEEEEE");

    // The two are top and deep. held fails the non-blocking lock, and users lacks the marker in
    // its name.
    EXPECT_EQ(remove_orphaned_temp_files(root), 2u);
    EXPECT_FALSE(fs::exists(top));
    EXPECT_FALSE(fs::exists(deep));
    EXPECT_TRUE(fs::exists(held));
    EXPECT_TRUE(fs::exists(users));
    EXPECT_TRUE(fs::exists(outside / ".x.tavik-tmp.DDDDDD"));
    EXPECT_TRUE(fs::is_symlink(root / ".y.tavik-tmp.EEEEEE"));

    ::close(writer);  // its writer died: now it is an orphan too
    EXPECT_EQ(remove_orphaned_temp_files(root), 1u);
    EXPECT_FALSE(fs::exists(held));
    // A root that cannot be opened ends the walk before it starts, with a count of 0.
    EXPECT_EQ(remove_orphaned_temp_files(dir.path / "missing"), 0u);
}

TEST(OrphanedTempFiles, SkippedTreesAreNotEntered) {
    TempDir dir;
    const fs::path skipped = dir.path / "env";
    ASSERT_TRUE(create_private_dirs(skipped / "lib"));
    const fs::path inside = skipped / "lib" / ".site.py.tavik-tmp.AAAAAA";
    const fs::path beside = dir.path / ".config.toml.tavik-tmp.BBBBBB";
    touch(inside);
    touch(beside);
    std::vector<fs::path> asked;
    // Records each path the walk asks about, so the test can tell which entries it reached.
    const auto skip = [&](const fs::path& p) {
        asked.push_back(p);
        return p == skipped;
    };

    EXPECT_EQ(remove_orphaned_temp_files(dir.path, skip), 1u);
    EXPECT_TRUE(fs::exists(inside));
    EXPECT_FALSE(fs::exists(beside));
    // Directory order is unspecified, so the paths are sorted before comparing. beside is among
    // them because skip is asked before the name is tested.
    std::ranges::sort(asked);
    EXPECT_EQ(asked, (std::vector<fs::path>{beside, skipped}));  // nothing below the skipped tree
}

TEST(OrphanedTempFiles, ACleanerNeverBreaksAWriteInFlight) {
    TempDir dir;
    const fs::path target = dir.path / "state.json";
    const std::string big(64 * 1024, 'x');  // long enough for the cleaner to meet it half written
    std::atomic<bool> done{false};
    std::thread cleaner([&] {
        while (!done) remove_orphaned_temp_files(dir.path);
    });
    // Failures are counted rather than asserted: an ASSERT would return while cleaner is still
    // joinable, and destroying such a thread ends the process.
    int failures = 0;
    for (int i = 0; i < 200; ++i) {
        // The leading number makes each round's content different, so a stale file left from the
        // round before is noticed.
        const std::string content = std::to_string(i) + big;
        if (!write_file_atomic(target, content, std::nullopt, Durability::Unsynced) || slurp(target) != content)
            ++failures;
    }
    done = true;
    cleaner.join();
    EXPECT_EQ(failures, 0);
}

TEST(PrivateDirs, CreatedExactlyAndTightened) {
    TempDir dir;
    // Under 0277 mkdir alone would give 0500, and an ordinary user could not create "a" inside
    // base. The chmod after each level has to come before the next mkdir.
    for (mode_t mask : {mode_t{0}, mode_t{0277}}) {
        Umask scoped(mask);
        const fs::path base = dir.path / ("m" + std::to_string(mask));
        ASSERT_TRUE(create_private_dirs(base / "a" / "b"));
        for (const auto& p : {base, base / "a", base / "a" / "b"}) EXPECT_EQ(mode_of(p), 0700u) << p;
    }
    // An existing folder is left as it is; a file in the way is named.
    const fs::path open_dir = dir.path / "open";
    ASSERT_TRUE(create_private_dirs(open_dir));
    ASSERT_EQ(::chmod(open_dir.c_str(), 0755), 0);
    ASSERT_TRUE(create_private_dirs(open_dir / "sub"));
    EXPECT_EQ(mode_of(open_dir), 0755u);
    touch(dir.path / "file");
    // The path is walked from the front, so the error names "file", the first component that is no
    // directory, and not "sub".
    auto blocked = create_private_dirs(dir.path / "file" / "sub");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message(), (dir.path / "file").string() + " is not a directory");

    struct Case {
        mode_t before, after;
    };
    // Tightening only removes bits: 0711 & 0700 is 0700, while 0500 has no group or other bits and
    // stays without owner write.
    for (auto [before, after] :
         {Case{0755, 0700}, Case{0777, 0700}, Case{0711, 0700}, Case{0700, 0700}, Case{0500, 0500}}) {
        ASSERT_EQ(::chmod(open_dir.c_str(), before), 0);
        ASSERT_TRUE(tighten_private_dir(open_dir));
        EXPECT_EQ(mode_of(open_dir), after) << std::oct << before;
    }
    // The last case left the folder at 0500; owner write is needed again before "sub" can be
    // removed from it.
    ASSERT_EQ(::chmod(open_dir.c_str(), 0700), 0);
    EXPECT_TRUE(tighten_private_dir(dir.path / "missing"));
    EXPECT_TRUE(tighten_private_dir(dir.path / "file"));  // not a folder: not ours to judge
    EXPECT_EQ(mode_of(dir.path / "file"), 0600u);
}

// A tree some child made under umask 000 (a virtual environment, say) becomes the owner's
// alone; what runs stays runnable, links and what they lead to are left as they are.
TEST(PrivateDirs, TreesMadeUnderAnyUmaskAreMadePrivate) {
    TempDir dir;
    const fs::path root = dir.path / "venv", outside = dir.path / "outside";
    {
        // With no mask the folders come out 0777. The scope ends before make_tree_private runs.
        Umask scoped(0);
        fs::create_directories(root / "bin");
        fs::create_directories(root / "lib" / "site");
        touch(outside);
        ASSERT_EQ(::chmod(outside.c_str(), 0666), 0);
        for (auto [path, mode] : {std::pair{root / "bin" / "python", 0777},
                                  {root / "lib" / "site" / "m.py", 0666},
                                  {root / "pyvenv.cfg", 0644}}) {
            touch(path);
            // touch gives 0600 whatever the umask, so the wide modes must be set by hand.
            ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0);
        }
        fs::create_symlink(outside, root / "bin" / "link");
    }
    ASSERT_TRUE(make_tree_private(root));
    // Any execute bit decides for files: 0777 becomes 0700, while 0666 and 0644 become 0600.
    // outside keeps 0666, which shows that chmod was not called through the link.
    for (auto [path, mode] : {std::pair{root, 0700u},
                              {root / "bin", 0700u},
                              {root / "lib" / "site", 0700u},
                              {root / "bin" / "python", 0700u},
                              {root / "lib" / "site" / "m.py", 0600u},
                              {root / "pyvenv.cfg", 0600u},
                              {outside, 0666u}})
        EXPECT_EQ(mode_of(path), mode) << path;
    // A missing root counts as success, since there is nothing to restrict.
    EXPECT_TRUE(make_tree_private(dir.path / "missing"));
}

// A skipped folder is closed itself, and its contents are not walked.
TEST(PrivateDirs, SkippedFoldersAreClosedNotWalked) {
    TempDir dir;
    const fs::path root = dir.path / "pyapp", venv = root / "venv", app = root / "main.py";
    {
        Umask scoped(0);
        fs::create_directories(venv / "lib");
        touch(app);
        touch(venv / "lib" / "m.py");
        ASSERT_EQ(::chmod(app.c_str(), 0666), 0);
        ASSERT_EQ(::chmod((venv / "lib" / "m.py").c_str(), 0666), 0);
    }
    // Each entry is restricted before skip is asked, so venv itself goes to 0700 while lib and
    // m.py keep 0777 and 0666.
    ASSERT_TRUE(make_tree_private(root, [&](const fs::path& p) { return p == venv; }));
    for (auto [path, mode] :
         {std::pair{root, 0700u}, {app, 0600u}, {venv, 0700u}, {venv / "lib", 0777u}, {venv / "lib" / "m.py", 0666u}})
        EXPECT_EQ(mode_of(path), mode) << path;
    // A lone file is made private the same way.
    ASSERT_TRUE(make_tree_private(venv / "lib" / "m.py"));
    // A root that is no directory is handled without a walk, and 0666 has no execute bit, hence
    // 0600.
    EXPECT_EQ(mode_of(venv / "lib" / "m.py"), 0600u);
}

}  // namespace
}  // namespace tavik::io
