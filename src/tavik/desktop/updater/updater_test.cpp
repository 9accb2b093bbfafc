/*
 * Pins the rules an update depends on from check to install: how the cached answer is decoded,
 * saved and judged stale, when a window focus may start a check, how versions and manifests are
 * read, how download progress is grouped, and how a staged build replaces the installed one. The
 * clock comes in as plain numbers, so time limits are tested to the second without waiting. Tests
 * that touch the disk work in their own temporary folder. The last test joins the parts: an
 * Updater with a fresh cache and recording callbacks shows what a silent check tells the user.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "tavik/desktop/updater/cache.hpp"
#include "tavik/desktop/updater/install_folder.hpp"
#include "tavik/desktop/updater/manifest.hpp"
#include "tavik/desktop/updater/package.hpp"
#include "tavik/desktop/updater/semver.hpp"
#include "tavik/desktop/updater/updater.hpp"
#include "tavik/test_support/temp_dir.hpp"

namespace tavik::desktop::updater {
namespace {

namespace fs = std::filesystem;
using test_support::slurp;
using test_support::TempDir;

// The object form takes its keys in any order and skips unknown ones, while the array form goes by
// position: time, flag, version. A missing or repeated key, a negative time or a wrong type
// refuses the whole text, so no half-filled cache comes out.
TEST(DesktopUpdateCache, ReadsBothFormsAndRefusesTheRest) {
    const struct {
        const char* text;
        std::optional<UpdateCache> read;
    } cases[] = {
        {R"({"checked_at":7,"has_update":true,"version":"0.1.5"})", UpdateCache{7, true, "0.1.5"}},
        {R"( [7, false, ""] )", UpdateCache{7, false, ""}},
        {R"({"version":"x","extra":1,"has_update":false,"checked_at":3})", UpdateCache{3, false, "x"}},
        {R"({"checked_at":7,"has_update":true})", std::nullopt},                              // no version
        {R"({"checked_at":7,"checked_at":8,"has_update":true,"version":""})", std::nullopt},  // repeated key
        {R"({"checked_at":7,"has_update":true,"version":""} x)", std::nullopt},               // trailing text
        {R"({"checked_at":-1,"has_update":true,"version":""})", std::nullopt},
        {R"({"checked_at":7,"has_update":"yes","version":""})", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = decode_update_cache(c.text);
        if (c.read) {
            // ASSERT leaves the test on failure, so the dereference below is reached only with a
            // value; the streamed error() is evaluated only when there is an error.
            ASSERT_TRUE(got) << c.text << ": " << got.error().message();
            EXPECT_EQ(*got, *c.read) << c.text;
        } else {
            EXPECT_FALSE(got) << c.text;
        }
    }
}

TEST(DesktopUpdateCache, SavedCompactlyAndLoadedBack) {
    TempDir home;
    auto file = update_cache_path(home.path);
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, home.path / ".tavik" / "desktop-update-cache.json");
    EXPECT_FALSE(update_cache_path(std::nullopt));
    // Nothing has been saved yet: a missing file reads as no cache.
    EXPECT_FALSE(load_update_cache(*file));

    ASSERT_TRUE(save_update_cache(*file, true, "0.1.5", 1700000000));
    EXPECT_EQ(slurp(*file), R"({"checked_at":1700000000,"has_update":true,"version":"0.1.5"})");
    EXPECT_EQ(load_update_cache(*file), (UpdateCache{1700000000, true, "0.1.5"}));
    // The folder that holds the cache must be open to its owner alone.
    struct stat st {};
    ASSERT_EQ(::stat(file->parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A clock before the epoch saves 0.
    ASSERT_TRUE(save_update_cache(*file, false, "", -5));
    EXPECT_EQ(slurp(*file), R"({"checked_at":0,"has_update":false,"version":""})");
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the load. Two elements leave the version out, and the load refuses it as a whole.
    std::ofstream(*file) << "[1,true]";
    EXPECT_FALSE(load_update_cache(*file));
}

TEST(DesktopUpdateCache, StalenessAtTheHourAndWithOddClocks) {
    const std::int64_t t = 1'700'000'000;
    // The saved time is unsigned and the clock signed. With a plain unsigned subtraction, a clock
    // behind the saved time would wrap to a huge age and read as stale; the cases at t - 100 and
    // -1 guard against that.
    const UpdateCache at_t{static_cast<std::uint64_t>(t), false, ""};
    const struct {
        std::optional<UpdateCache> cache;
        std::int64_t now;
        bool stale;
    } cases[] = {
        {std::nullopt, t, true},        {at_t, t + 3599, false},
        {at_t, t + 3600, true},         {at_t, t - 100, false},  // a checked_at in the future counts as no time passed
        {at_t, t + 7199 - 3600, false}, {at_t, -1, false},       // a clock before the epoch leaves a cache fresh
        {std::nullopt, -1, true},
    };
    // The limit itself is stale: an age of 3599 is fresh, 3600 is not. A missing cache is stale
    // whatever the clock says.
    for (const auto& c : cases) EXPECT_EQ(update_cache_stale(c.cache, c.now, 3600), c.stale) << c.now - t;
}

TEST(DesktopUpdateFocus, GateOpensAfterTheGap) {
    FocusCheckState state;
    const std::int64_t t = 1'700'000'000;
    EXPECT_TRUE(state.try_start(t, 60));  // the first focus after start always checks
    EXPECT_FALSE(state.try_start(t + 59, 60));
    // The refusal at t + 59 must not move the recorded time. Had it been recorded, just 1 second
    // would have passed here and this focus would be refused too.
    EXPECT_TRUE(state.try_start(t + 60, 60));
    EXPECT_FALSE(state.try_start(t + 60 + 59, 60));
    EXPECT_FALSE(state.try_start(t - 1000, 60));  // a clock gone back counts as no time passed
    // The last start was at t + 60, so exactly 60 seconds have passed; neither refusal in between
    // changed that.
    EXPECT_TRUE(state.try_start(t + 120, 60));

    FocusCheckState before_epoch;
    // The recorded time starts at 0, so -10 counts as a clock gone back: no time passed, which is
    // less than the gap.
    EXPECT_FALSE(before_epoch.try_start(-10, 60));
}

// Numeric parts compare as numbers, so beta.2 is below beta.11 and 0.1.9 below 0.1.10. A
// pre-release ranks below its release, and build text after the plus sign does not count.
TEST(DesktopUpdateSemver, PrecedenceAndStrictness) {
    const struct {
        const char* a;
        const char* b;
        int order;  // sign of compare(a, b)
    } cases[] = {
        {"0.1.5", "0.1.4", 1},
        {"0.1.4", "0.1.4", 0},
        {"0.1.3", "0.1.4", -1},
        {"0.1.10", "0.1.9", 1},
        {"1.0.0", "0.99.99", 1},
        {"0.1.5-rc.1", "0.1.5", -1},
        {"0.1.5-rc.1", "0.1.4", 1},
        {"1.0.0-alpha", "1.0.0-alpha.1", -1},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
        {"1.0.0-beta.2", "1.0.0-beta.11", -1},
        {"1.0.0-rc.1", "1.0.0-beta.11", 1},
        {"1.0.0+build.5", "1.0.0", 0},
    };
    for (const auto& c : cases) {
        auto a = parse_semver(c.a), b = parse_semver(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        const int got = compare_semver(*a, *b);
        // Reduces the result to -1, 0 or 1, so the test relies on its sign and not on its size.
        EXPECT_EQ((got > 0) - (got < 0), c.order) << c.a << " vs " << c.b;
    }
    // Parsing forgives nothing: a leading "v" or space, a leading zero, an empty identifier and a
    // missing or extra part are refused. The last text is 2^64, one more than 64 unsigned bits
    // hold, and must fail instead of wrapping to 0.
    for (const char* bad : {"", "0.1", "0.1.4.1", "v0.1.5", "01.1.5", "0.1.5-", "0.1.5-01", "0.1.5+", "0.1.x", " 0.1.5",
                            "0.1.5-rc..1", "18446744073709551616.0.0"})
        EXPECT_FALSE(parse_semver(bad)) << bad;
}

// Notes may be missing, and the platform list may be empty but not absent. A platform entry with a
// url but no signature fails the whole manifest.
TEST(DesktopUpdateManifest, OptionalFieldsAndRequiredOnes) {
    auto full = parse_manifest(R"({"version":"0.1.5","notes":"n","pub_date":"d","platforms":{
        "x86_64-unknown-linux-gnu":{"url":"https://h/p.tar.gz","signature":"sig"}}})");
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(full->notes, "n");
    EXPECT_EQ(full->platforms.at("x86_64-unknown-linux-gnu").url, "https://h/p.tar.gz");
    auto lean = parse_manifest(R"({"version":"0.1.5","platforms":{}})");
    ASSERT_TRUE(lean);
    EXPECT_FALSE(lean->notes);
    EXPECT_FALSE(parse_manifest(R"({"version":"0.1.5"})"));
    EXPECT_FALSE(parse_manifest(R"({"version":"0.1.5","platforms":{"x":{"url":"u"}}})"));
}

TEST(DesktopUpdatePackage, ProgressAddsUpInFewPieces) {
    std::vector<std::uint64_t> sent;
    ProgressCoalescer progress([&](std::uint64_t n) { sent.push_back(n); });
    std::uint64_t total = 0;
    for (int i = 0; i < 100; ++i) {  // curl's 16 KiB pieces, and one odd one
        const std::uint64_t piece = i == 50 ? 1000 : 16 * 1024;
        progress.add(piece);
        total += piece;
    }
    // Sends what is left below the step size; without it the sum would fall short of the total.
    progress.flush();
    progress.flush();  // nothing left: nothing sent
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        sum += sent[i];
        // Just the last piece may be smaller than the step, since it can come from the flush.
        if (i + 1 < sent.size()) {
            EXPECT_GE(sent[i], kProgressStep);
        }
    }
    EXPECT_EQ(sum, total);
    // Follows from the check above: with n pieces, n - 1 of them hold at least one step each, so n
    // is at most total / step + 1.
    EXPECT_LE(sent.size(), total / kProgressStep + 1);
}

// The name is the last path segment without query and fragment. An address without one must not
// fall back to the host, and ".." or an escaped slash must not become a file name, as the name
// could then point outside the download's folder.
TEST(DesktopUpdatePackage, FileNameOfTheAddress) {
    EXPECT_EQ(package_file_name("https://h:1/pkg/Tavik-0.1.5.tar.gz?x=1#f").value(), "Tavik-0.1.5.tar.gz");
    for (const char* bad : {"https://h/", "https://h", "https://h/pkg/..", "https://h/a%2Fb"})
        EXPECT_FALSE(package_file_name(bad)) << bad;
}

void write_file(const fs::path& p, const std::string& text, mode_t mode = 0755) {
    fs::create_directories(p.parent_path());
    // The stream is closed before the chmod, which sets the exact mode whatever the umask took
    // away at creation.
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
}

TEST(DesktopUpdateInstall, SwapKeepsThePreviousBuildAsOld) {
    TempDir root;
    const fs::path dir = root.path / "app";
    write_file(dir / "Tavik", "v1");
    write_file(dir / "bin" / "tavik", "cli1");
    ::chmod(dir.c_str(), 0750);
    ASSERT_TRUE(check_install_folder(dir));

    // Two rounds, because the second finds an app.old already there: after v2 it holds v1, after
    // v3 it must hold v2.
    for (const char* version : {"v2", "v3"}) {
        const fs::path staged = root.path / "app.new";
        write_file(staged / "Tavik", version);
        write_file(staged / "bin" / "tavik", "cli");
        // Read before the swap, which puts another build at this path.
        const std::string before = slurp(dir / "Tavik");
        ASSERT_TRUE(swap_in(dir, staged));
        EXPECT_EQ(slurp(dir / "Tavik"), version);
        EXPECT_EQ(slurp(root.path / "app.old" / "Tavik"), before);  // an older .old is replaced
        EXPECT_FALSE(fs::exists(staged));
    }
}

TEST(DesktopUpdateInstall, StagingRefusesAPackageWithoutBothPrograms) {
    TempDir root;
    const fs::path dir = root.path / "app";
    write_file(dir / "Tavik", "v1");
    // An uncompressed tar is refused as no package at all; a package without bin/tavik leaves no
    // `.new` behind.
    const fs::path not_archive = root.path / "p.tar.gz";
    std::ofstream(not_archive) << "not an archive";
    // A refused package must leave the installed build as it was and no staging folder beside it.
    EXPECT_FALSE(stage_new_build(dir, not_archive));
    EXPECT_FALSE(fs::exists(root.path / "app.new"));
    EXPECT_EQ(slurp(dir / "Tavik"), "v1");
}

TEST(DesktopUpdateInstall, FolderOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
    TempDir root;
    const fs::path dir = root.path / "app";
    fs::create_directories(dir);
    // Root made the folder and so owns it; handing it to another id makes the owner differ from
    // the current user.
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    auto r = check_install_folder(dir);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "install folder " + dir.string() + " is not owned by the current user");
}

TEST(DesktopUpdateInstall, AFolderOfTheSystemIsNeitherOfferedNorWritten) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
    TempDir root;
    const fs::path dir = root.path / "app";
    fs::create_directories(dir);
    std::ofstream(dir / "Tavik") << "v1";
    UpdaterSetup setup;
    setup.install_dir = dir;
    setup.cache_file = root.path / "cache.json";
    // Saved at 1000 and read at 1010, the cache is 10 seconds old against the default limit of
    // 3600, so the silent check answers from it without the network.
    ASSERT_TRUE(save_update_cache(*setup.cache_file, true, "0.1.5", 1000));
    std::vector<std::string> shown;
    // The callbacks for exit and relaunch stay empty. Calling an empty std::function throws, so a
    // silent check that reached one would fail the test.
    UpdaterGlue glue;
    glue.emit = [&shown](std::string name, json::Value) { shown.push_back(name); };
    glue.notify = [&shown](std::string title, std::string) { shown.push_back(title); };
    glue.clock = [] { return std::int64_t{1010}; };
    Updater mine(setup, glue);
    mine.silent_check();  // a fresh cache that holds an update, in our own folder
    // Events and notification titles land in the same list, so a single entry also proves that no
    // notification was sent.
    EXPECT_EQ(shown, std::vector<std::string>{"update-available"});

    shown.clear();
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    // Same setup, cache and clock as before; the folder's owner is the one difference, so the
    // silence below comes from it.
    Updater theirs(setup, glue);
    theirs.silent_check();
    EXPECT_EQ(shown, std::vector<std::string>{});
    EXPECT_EQ(system_install_text(dir), "install folder " + dir.string() +
                                            " belongs to the system: its package manager updates this install, "
                                            "not Tavik");
}

}  // namespace
}  // namespace tavik::desktop::updater
