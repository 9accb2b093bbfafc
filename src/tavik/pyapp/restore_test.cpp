/*
 * Builds small app trees in a temporary directory and checks which entries, errors and warnings
 * the restore makes of them. The fixture's app() writes an app that is complete except for its
 * venv and digest; a test then adds what is lacking or breaks one piece. Single directories go
 * straight to recover_installed_app, while the registry tests read the whole root. The last test
 * checks the path component rule on which the id checks rest.
 */
#include "tavik/pyapp/restore.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "tavik/pyapp/deps_hash.hpp"
#include "tavik/test_support/captured_log.hpp"

namespace tavik::pyapp {
namespace {

namespace fs = std::filesystem;

// The process id in the directory name keeps test processes that run at the same time apart. SetUp
// also deletes the directory first, in case an earlier process with the same id left one behind.
class RestoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("tavik-restore-test-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "scripts");
    }
    void TearDown() override { fs::remove_all(root_); }

    // Creates the parent directories and replaces an existing file, which is how tests overwrite a
    // good file written by app(). Binary mode keeps line ends such as "\r\n" exactly as given.
    static void put(const fs::path& p, std::string_view text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    // The names and the version are spliced into the JSON unescaped, so they must not contain
    // quotes or backslashes. Without a venv and a deps_hash.txt the app comes back as Pending.
    fs::path app(const std::string& id, std::string_view app_name, std::string_view manifest_name,
                 const std::string& version = "v1") {
        fs::path dir = root_ / "scripts" / id;
        put(dir / "_meta.json", R"({"currentVersionId":")" + version +
                                    R"(","syncedAt":"2025-01-02T03:04:05.678Z","appName":")" + std::string(app_name) +
                                    "\"}");
        put(dir / ("version_" + version) / "main.py", "print(1)\n");
        put(dir / ("version_" + version) / "manifest.json",
            R"({"name":")" + std::string(manifest_name) +
                R"(","routable":true,"standalone":true,"dependencies":["b","a"]})");
        return dir;
    }
    // Hashes a, b while the manifest lists b, a. The rows that expect Installed therefore also
    // show that the order of the dependencies doesn't matter.
    static std::string digest() { return deps_hash_hex(std::vector<std::string>{"a", "b"}); }

    fs::path root_;
};

// An app is Installed only with both a venv directory and a matching digest file. White space
// around the digest is tolerated, but upper case is a mismatch, and so is the digest of a
// different list, here a alone.
TEST_F(RestoreTest, InstallStatusFromVenvAndDigest) {
    struct Case {
        bool venv;
        std::optional<std::string> hash_file;
        bool installed;
    };
    std::string upper = digest();
    // The cast to unsigned char is needed because toupper is undefined for negative values.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const Case cases[] = {
        {true, digest(), true},
        {true, digest() + "\r\n", true},
        {true, "  " + digest() + "\n", true},
        {true, upper, false},
        {true, std::nullopt, false},
        {false, digest(), false},
        {true, deps_hash_hex(std::vector<std::string>{"a"}), false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& k = cases[i];
        // Each row gets its own app directory, app0 to app6, so a venv or digest file from one row
        // can't affect the next.
        fs::path dir = app("app" + std::to_string(i), "Name", "");
        if (k.venv) fs::create_directories(dir / "venv");
        if (k.hash_file) put(dir / "deps_hash.txt", *k.hash_file);
        auto entry = recover_installed_app("app" + std::to_string(i), dir);
        // Both levels are checked: the call succeeded, and it found an app.
        ASSERT_TRUE(entry && *entry) << i;
        EXPECT_EQ(std::holds_alternative<registry::InstallInstalled>((*entry)->status), k.installed) << i;
        // Expected for the row without a venv too: the path is where the venv belongs, not proof
        // that it exists.
        EXPECT_EQ((*entry)->env_path, dir / "venv");
        EXPECT_EQ((*entry)->script_path, dir / "version_v1" / "main.py");
    }
}

TEST_F(RestoreTest, DisplayNameFallsBack) {
    struct Case {
        const char* app_name;
        const char* manifest_name;
        const char* shown;
    };
    const Case cases[] = {{"Store name", "Manifest", "Store name"}, {"", "Manifest", "Manifest"}, {"", "", "id-3"}};
    int i = 1;
    for (const auto& k : cases) {
        // The number follows the row, so the third row gets "id-3", the name it expects. Putting a
        // row in front of it would change that expectation.
        std::string id = "id-" + std::to_string(i++);
        auto entry = recover_installed_app(id, app(id, k.app_name, k.manifest_name));
        ASSERT_TRUE(entry && *entry);
        EXPECT_EQ((*entry)->name, k.shown);
        EXPECT_EQ((*entry)->current_version_id, "v1");
    }
}

// Covers the three outcomes of one directory (an entry, nothing, an error) and then the same tree
// as a whole.
TEST_F(RestoreTest, SkipsAndErrors) {
    fs::path ok = app("ok", "Ok", "");
    fs::path gone = app("gone", "", "");
    // The record remains but the version it names is gone, which counts as not installed.
    fs::remove_all(gone / "version_v1");
    fs::create_directories(root_ / "scripts" / "empty");
    put(root_ / "scripts" / "plain.txt", "x");
    fs::path bad_manifest = app("bad", "", "");
    // Valid JSON that lacks other fields of the manifest: this has to be a parse error, not an
    // entry filled with defaults.
    put(bad_manifest / "version_v1" / "manifest.json", R"({"name":"x"})");
    fs::path bad_meta = root_ / "scripts" / "badmeta";
    put(bad_meta / "_meta.json", "{");
    fs::path escape = app("escape", "", "", "v1");
    // The version id tries to climb out of the app directory. It must be refused by name, before
    // it becomes part of a path.
    put(escape / "_meta.json", R"({"currentVersionId":"../x","syncedAt":"t","appName":""})");

    // The dereference takes the optional out of a successful result, so this expects "no app here"
    // rather than an error.
    EXPECT_FALSE(*recover_installed_app("gone", gone));
    EXPECT_FALSE(*recover_installed_app("empty", root_ / "scripts" / "empty"));
    auto r = recover_installed_app("bad", bad_manifest);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "parse manifest.json");
    r = recover_installed_app("badmeta", bad_meta);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "parse _meta.json");
    r = recover_installed_app("escape", escape);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid currentVersionId \"../x\"");

    state::Guarded<registry::PyAppRegistry> reg;
    registry::PyAppEntry stale;
    stale.app_id = "ok";
    stale.name = "stale";
    reg.with([&](auto& r) { r.insert(stale); });
    // Of the seven names under "scripts" only ok is counted: gone and empty hold no complete app,
    // plain.txt is no directory, and bad, badmeta and escape are errors.
    EXPECT_EQ(restore_registry_from_root(reg, root_), 1u);
    reg.with([](auto& r) {
        EXPECT_EQ(r.size(), 1u);
        ASSERT_NE(r.get("ok"), nullptr);
        EXPECT_EQ(r.get("ok")->name, "Ok");  // the restored entry replaced the old one
    });
    (void)ok;
    // A root that doesn't exist adds nothing and isn't a failure.
    EXPECT_EQ(restore_registry_from_root(reg, root_ / "missing"), 0u);
}

// The reading may run long before the restore's place in the start: what it met waits for the put.
TEST_F(RestoreTest, TheWarningsOfAReadAreLoggedWhenItsAppsArePutIn) {
    app("ok", "Ok", "");
    put(app("bad", "", "") / "version_v1" / "manifest.json", "{");
    InstalledApps installed;
    {
        // The inner scope ends this capture before the second one starts, so the text checked here
        // belongs to the reading alone.
        test_support::CapturedLog log;
        installed = read_installed_apps(root_);
        EXPECT_EQ(log.take().find("PyApp recover skip"), std::string::npos);
    }
    ASSERT_EQ(installed.apps.size(), 1u);
    state::Guarded<registry::PyAppRegistry> reg;
    test_support::CapturedLog log;
    // The held warning is logged inside this call, so the second capture has to be in place before
    // it.
    EXPECT_EQ(put_installed_apps(reg, std::move(installed)), 1u);
    // The line carries the parser's own message beneath the step that failed.
    const std::string out = log.take();
    EXPECT_NE(out.find("PyApp recover skip app_id=bad error=parse manifest.json: EOF while parsing an object at line "
                       "1 column 1"),
              std::string::npos)
        << out;
    reg.with([](auto& r) { EXPECT_NE(r.get("ok"), nullptr); });
}

// Only the exact names "." and ".." are refused, so "..x" and "v1.2" pass. Both kinds of slash and
// the colon are refused whatever the platform.
TEST(SinglePathComponent, Table) {
    struct Case {
        const char* id;
        bool ok;
    };
    const Case cases[] = {{"app-1", true}, {"v1.2", true},  {"..x", true},  {"", false},     {".", false},
                          {"..", false},   {"../x", false}, {"a/b", false}, {"a\\b", false}, {"c:d", false}};
    for (const auto& k : cases) EXPECT_EQ(is_single_path_component(k.id), k.ok) << k.id;
    // The length is given explicitly because a plain literal would end at the NUL and test just
    // "a".
    EXPECT_FALSE(is_single_path_component(std::string_view("a\0b", 3)));
}

}  // namespace
}  // namespace tavik::pyapp
