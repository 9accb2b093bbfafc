/*
 * Exercises the app tree inside a private home directory, so paths, permissions and leftovers can
 * be checked on a real file system. The directory and metadata tests create files there; the tests
 * for filled trees, JSON fields and the manifest round trip work on values in memory. The metadata
 * test runs the coroutine reader and the plain one over the same files, which shows where their
 * results differ.
 */
#include "tavik/pyapp/layout.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fstream>

#include "tavik/test_support/private_home.hpp"

namespace tavik::pyapp {
namespace {

namespace fs = std::filesystem;

// Creates missing parents first, since opening an output stream does not; binary mode writes the
// bytes unchanged.
void write_layout_file(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

TEST(PyAppLayout, DirectoriesAreMadeOnDemandAndUnsafeIdsCreateNothing) {
    test_support::PrivateHome home;
    const fs::path pyapp = home.path() / ".tavik" / "pyapp";
    auto app = pyapp_scripts_dir("app-1");
    ASSERT_TRUE(app) << app.error().chain_text();
    EXPECT_EQ(*app, pyapp / "scripts" / "app-1");
    EXPECT_TRUE(fs::is_directory(*app));
    // The mask keeps the nine permission bits, so the comparison demands exactly 0700 and leaves
    // set-id and sticky bits out.
    EXPECT_EQ(fs::status(*app).permissions() & fs::perms::all, fs::perms::owner_all);

    ASSERT_TRUE(runtime_download_dir());
    EXPECT_TRUE(fs::is_directory(pyapp / "runtime" / "_download"));
    ASSERT_TRUE(pyapp_audit_dir("app-1"));
    EXPECT_TRUE(fs::is_directory(pyapp / "audit" / "app-1"));

    // The last id needs its explicit length 3, or the view would stop at the NUL and be the
    // acceptable id "a".
    const std::string_view refused[] = {"", ".", "..", "a/b", "a\\b", "x:y", std::string_view("a\0b", 3)};
    for (std::string_view bad : refused) {
        auto r = pyapp_scripts_dir(bad);
        EXPECT_FALSE(r) << bad;
        EXPECT_FALSE(pyapp_audit_dir(bad));
    }
    std::size_t apps = 0;
    for (const auto& e : fs::directory_iterator(pyapp / "scripts")) apps += e.is_directory() ? 1 : 0;
    EXPECT_EQ(apps, 1u);  // only app-1: no refused id left a directory
    // "a/b" would have left its parent "a" here if the directory had been created before the
    // check.
    EXPECT_FALSE(fs::exists(pyapp / "scripts" / "a"));
}

TEST(PyAppLayout, ScriptMetaReaders) {
    test_support::PrivateHome home;
    const fs::path scripts = home.path() / ".tavik" / "pyapp" / "scripts";
    // The table separates what is tolerated from what is refused: an unknown member "x" is ignored
    // and a missing appName reads as empty, while a missing or repeated currentVersionId is a
    // parse error.
    struct Case {
        const char* app;
        std::optional<std::string> meta;  // nullopt: no file
        std::string want;                 // "none", "ok <version> <name>" or "error <message>"
        // Empty both for a file that fails to parse and for a valid one without a name, because
        // that reader does not tell them apart.
        std::string name_from_dir;
    } cases[] = {
        {"absent", std::nullopt, "none", ""},
        {"full", R"({"currentVersionId":"v2","syncedAt":"2025-01-02T03:04:05.678Z","appName":"Full","x":1})",
         "ok v2 Full", "Full"},
        {"no-name", R"({"currentVersionId":"v1","syncedAt":"2025-01-02T03:04:05.678Z"})", "ok v1 ", ""},
        {"no-version", R"({"syncedAt":"2025-01-02T03:04:05.678Z","appName":"N"})", "error parse _meta.json", ""},
        {"twice", R"({"currentVersionId":"a","currentVersionId":"b","syncedAt":"s"})", "error parse _meta.json", ""},
        {"not-json", "{", "error parse _meta.json", ""},
    };
    for (const auto& c : cases) {
        // The "absent" case writes nothing, so the coroutine itself has to create that app's
        // directory.
        if (c.meta) write_layout_file(scripts / c.app / "_meta.json", *c.meta);
        auto task = read_script_meta(c.app);
        boost::asio::io_context io;
        auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
        // Runs until the spawned coroutine has finished, so the future is ready when it is read on
        // the next line.
        io.run();
        auto r = fut.get();
        // message() is expected to carry just the outer context, "parse _meta.json", without the
        // parser's own cause.
        std::string got = !r    ? "error " + r.error().message()
                          : !*r ? "none"
                                : "ok " + (*r)->current_version_id + " " + (*r)->app_name;
        EXPECT_EQ(got, c.want) << c.app;
        EXPECT_EQ(read_script_meta_from_dir(scripts / c.app), c.name_from_dir) << c.app;
    }
    // Reading an unknown app leaves an empty app directory behind.
    EXPECT_TRUE(fs::is_directory(scripts / "absent"));
}

// The false rows sit close to the true ones: a level too high, a level too deep, a sibling name,
// or the right name without the "pyapp" prefix. The empty path has no components at all.
TEST(PyAppLayout, TreesFilledByOthers) {
    const std::pair<const char*, bool> cases[] = {
        {"pyapp/scripts/app1/venv", true},
        {"pyapp/runtime/python", true},
        {"pyapp/runtime/_staging_0f3a", true},
        {"pyapp/scripts/app1/venv/lib", false},  // below one: never asked, the walk stops above
        {"pyapp/scripts/app1", false},
        {"pyapp/scripts/app1/version_3", false},
        {"pyapp/scripts/venv", false},
        {"pyapp/runtime/VERSION", false},
        {"pyapp/runtime/_download", false},
        {"pyapp/audit/app1", false},
        {"secrets", false},
        {"venv", false},
        {"", false},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(filled_by_others(path), expected) << path;
}

TEST(PyAppLayout, JsonFieldText) {
    const auto v = json::Value::parse(
        R"({"appId":null,"id":"a-1","n":12,"q":"\"quoted\"","f":1.5,"b":true,"o":{"k":"v"},"arr":["x"]})");
    struct Case {
        std::initializer_list<std::string_view> keys;
        const char* want;
    } cases[] = {
        {{"appId", "id"}, "a-1"},                         // null is passed over
        {{"missing", "n"}, "12"}, {{"q"}, "\"quoted\""},  // a string comes back unchanged
        {{"f"}, "1.5"},           {{"b"}, "true"},       {{"o"}, "{\"k\":\"v\"}"},
        {{"arr"}, "[\"x\"]"},     {{"missing"}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(json_field_text(v, c.keys), c.want) << *c.keys.begin();
    // An array and a bare string both hold the text "appId" but have no members, so the lookup
    // must give "".
    EXPECT_EQ(json_field_text(json::Value::parse(R"(["appId"])"), {"appId"}), "");
    EXPECT_EQ(json_field_text(json::Value("appId"), {"appId"}), "");
}

TEST(PyAppLayout, ManifestRoundTripsThroughItsFile) {
    records::PyAppManifest m;
    m.name = "名字";
    m.routable = true;
    m.standalone = true;
    m.hosts = {"desktop"};
    m.hooks = {"handle", "on_open"};
    // Deliberately unsorted: the file has to give the list back in this order, since sorting
    // belongs to the digest.
    m.dependencies = {"b", "a"};
    m.input_schema = json::Value::parse(R"({"type":"object"})");
    auto text = manifest_to_pretty_json(m);
    ASSERT_TRUE(text);
    auto back = records::parse_pyapp_manifest_bytes(*text);
    ASSERT_TRUE(back) << back.error().chain_text();
    // Compares the whole record, so a field lost in writing or reading fails here.
    EXPECT_EQ(*back, m);
}

}  // namespace
}  // namespace tavik::pyapp
