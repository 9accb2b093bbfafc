/*
 * Runs the script checks, the environment step and the whole sync with a real Python interpreter
 * in a private home. The fixture seeds a runtime that the resolver can reuse, so nothing has to be
 * downloaded, and points TMPDIR at an empty folder where leftovers show. The tests then compare
 * files, error texts and log lines, since these tell which stage ran and how far a failed sync
 * came. Several checks rely on state made earlier in the same test, such as a first good sync
 * whose `_meta.json` must survive later failures.
 */
#include "tavik/pyapp/sync.hpp"

#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "tavik/pyapp/deps_hash.hpp"
#include "tavik/pyapp/manifest_parser.hpp"
#include "tavik/pyapp/venv.hpp"
#include "tavik/test_support/log_capture.hpp"
#include "tavik/test_support/private_home.hpp"
#include "tavik/test_support/run_task.hpp"
#include "tavik/test_support/scoped_env.hpp"

namespace tavik::pyapp {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// A private HOME with a runtime in place (the machine's python3 behind a wrapper), and a private
// TMPDIR, so that a leftover temporary file shows.
class SeededRuntime : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path runtime = home_.path() / ".tavik" / "pyapp" / "runtime";
        fs::create_directories(runtime / "python" / "bin");
        std::ofstream(runtime / "python" / "bin" / "python3") << "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n";
        // The wrapper is started as a program, so it needs the execute bit that a newly written
        // file lacks.
        fs::permissions(runtime / "python" / "bin" / "python3", fs::perms::owner_all);
        // The second line is no real digest. Reuse does not compare it, so the seeded install is
        // taken as it is.
        std::ofstream(runtime / "VERSION") << "3.12.7\nseeded\n";
        fs::create_directories(tmp_);
        // The folder is created first, so TMPDIR names an existing directory from the moment it is
        // set.
        tmpdir_.emplace("TMPDIR", tmp_.c_str());
    }
    // The override ends here, while the folder it names still exists; the optional allows it to
    // start in SetUp and stop before the members are destroyed.
    void TearDown() override { tmpdir_.reset(); }
    fs::path scripts() const { return home_.path() / ".tavik" / "pyapp" / "scripts"; }
    fs::path write_script(const std::string& name, const std::string& source) const {
        fs::path p = home_.path() / name;
        std::ofstream(p, std::ios::binary) << source;
        return p;
    }
    bool temp_left() const { return !fs::is_empty(tmp_); }

    test_support::PrivateHome home_;
    // Built from home_, which therefore has to be declared above it.
    fs::path tmp_ = home_.path() / "tmp";
    std::optional<test_support::ScopedEnv> tmpdir_;
    RuntimeResolver runtime_;
};

// Each source goes through the compile check and, if that passes, through introspection, the same
// order as in a sync. The "full" row shows how loose values are brought into shape:
// hosts='desktop' becomes a list of one, the trigger 1 becomes "1", and permissions=5, which is no
// list, becomes an empty one. `standalone` is not given and comes out true.
TEST_F(SeededRuntime, ManifestAnalysis) {
    struct Case {
        const char* what;
        std::string source;
        std::string want;  // compile error, or "manifest <json>", or an error's whole text
    } cases[] = {
        {"full",
         "import requests\nfrom tavik import script as app\n\n@app(name='名字', routable=True, hosts='desktop', "
         "triggers=('a', 1), permissions=5, dependencies=['b', 'a'], input_schema={'type': 'object'})\n"
         "class A:\n    async def handle(self, ctx): pass\n    def on_open(self, ctx): pass\n",
         "manifest {\"name\":\"名字\",\"routable\":true,\"standalone\":true,\"hosts\":[\"desktop\"],\"hooks\":[\"handle\","
         "\"on_open\"],\"triggers\":[\"a\",\"1\"],\"permissions\":[],\"dependencies\":[\"b\",\"a\"],\"inputSchema\":"
         "{\"type\":\"object\"},\"minRequired\":[]}"},
        {"empty", "",
         "pyapp.manifest_parse_failed: Failed to parse Python script manifest: introspect error: no @tavik.script "
         "class found"},
        {"name not text", "import tavik\n@tavik.script(name=7)\nclass A:\n    def handle(self): pass\n",
         "pyapp.manifest_invalid_json: Python introspect returned non-JSON: {\"name\": 7,"},
        {"set schema", "import tavik\n@tavik.script(input_schema={1, 2})\nclass A:\n    def handle(self): pass\n",
         "pyapp.manifest_parse_failed: Failed to parse Python script manifest: Traceback"},
        {"syntax", "class A:\n    def handle(self)\n", "pyapp.script_compile_failed: Python script compile failed: "},
    };
    for (const auto& c : cases) {
        const fs::path script = write_script("main.py", c.source);
        // A capture for each row keeps one script's warning out of the next row's count.
        test_support::LogCapture logs;
        auto compiled = test_support::run_task(check_py_compile(script, runtime_));
        std::string got;
        if (!compiled) {
            got = compiled.error().chain_text();
            auto warns = logs.lines_with("py_compile failed");
            logs.finish();
            warns = logs.lines_with("WARN tavik::pyapp::manifest_parser: py_compile failed script=" + script.string() +
                                    " error=");
            // A failed compile is logged once, with the path of the script.
            EXPECT_EQ(warns.size(), 1u) << c.what;
        } else {
            auto m = test_support::run_task(introspect_manifest(script, runtime_));
            got = m ? "manifest " + json::write(*m) : m.error().chain_text();
        }
        // Comparing only the leading part leaves out tracebacks and compiler messages, whose
        // wording depends on the Python in use.
        EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.what << ": " << got;
        // Checked for failing rows too, because an early return must also clear its temporary
        // files.
        EXPECT_FALSE(temp_left()) << c.what;
    }
}

TEST_F(SeededRuntime, SyncWritesTheAppAndReusesItsEnvironment) {
    // Carriage returns and non-ASCII letters are there to show that the source reaches main.py
    // byte for byte, with no newline or encoding change.
    const std::string source =
        "from tavik import script\r\n# é ü 名\r\n@script(name='Demo')\r\nclass Demo:\r\n    def on_input(self, ctx, text):\r\n"
        "        return text\r\n";
    test_support::LogCapture logs;
    auto first = test_support::run_task(sync_from_content("app-1", "A", "v1", source, runtime_));
    ASSERT_TRUE(first) << first.error().chain_text();
    const fs::path app = scripts() / "app-1";
    EXPECT_EQ(test_support::slurp(app / "version_v1" / "main.py"), source);
    // Whatever the decorator does not set is still written out, with its default. The text is
    // indented by two spaces and has no newline at the end.
    EXPECT_EQ(test_support::slurp(app / "version_v1" / "manifest.json"),
              "{\n  \"name\": \"Demo\",\n  \"routable\": false,\n  \"standalone\": true,\n  \"hosts\": [],\n"
              "  \"hooks\": [\n    \"on_input\"\n  ],\n  \"triggers\": [],\n  \"permissions\": [],\n"
              "  \"dependencies\": [],\n  \"inputSchema\": null,\n  \"minRequired\": []\n}");
    // Only the time varies between runs, so it is matched by shape: three digits of milliseconds
    // and a Z. regex_match must cover the whole file, so extra fields or a trailing newline would
    // fail.
    const std::regex meta(
        R"(\{\n  "currentVersionId": "v1",\n  "syncedAt": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z",\n  "appName": "A"\n\})");
    EXPECT_TRUE(std::regex_match(test_support::slurp(app / "_meta.json"), meta))
        << test_support::slurp(app / "_meta.json");
    // A digest is written even when there are no dependencies. The second sync needs it to see
    // that the environment is current.
    EXPECT_EQ(test_support::slurp(app / "deps_hash.txt"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_TRUE(fs::exists(venv_python_path("app-1", app)));
    EXPECT_EQ(first->status, registry::InstallStatus{registry::InstallInstalled{}});
    EXPECT_EQ(first->script_path, app / "version_v1" / "main.py");
    EXPECT_EQ(first->env_path, app / "venv");

    // The same app and dependencies under a new version id: the old version's folder stays,
    // `_meta.json` moves on to v2, and the environment, shared by all versions of the app, is
    // kept.
    auto second = test_support::run_task(sync_from_content("app-1", "A", "v2", source, runtime_));
    ASSERT_TRUE(second) << second.error().chain_text();
    EXPECT_TRUE(fs::exists(app / "version_v1" / "main.py"));
    EXPECT_NE(test_support::slurp(app / "_meta.json").find("\"currentVersionId\": \"v2\""), std::string::npos);
    logs.finish();
    auto ready = logs.lines_with("INFO tavik::pyapp::venv: venv ready app=app-1 deps_count=0");
    EXPECT_EQ(ready.size(), 1u);  // the second sync found the environment current
    auto synced = logs.lines_with("INFO tavik::pyapp::sync: PyApp synced");
    // Both syncs log their end, though only the first one built an environment.
    ASSERT_EQ(synced.size(), 2u);
    EXPECT_NE(synced[0].find("app_id=app-1 version_id=v1 install_status=Installed"), std::string::npos) << synced[0];
    EXPECT_FALSE(temp_left());
}

TEST_F(SeededRuntime, SyncFailures) {
    const std::string good = "import tavik\n@tavik.script\nclass A:\n    def handle(self): pass\n";
    // A good version goes in first, so there is a current version for the failures below to leave
    // alone.
    ASSERT_TRUE(test_support::run_task(sync_from_content("app-2", "A", "v1", good, runtime_)));
    const fs::path app = scripts() / "app-2";
    // The file holds a version id and a time in milliseconds, so comparing the whole text would
    // show a rewrite.
    const std::string meta_before = test_support::slurp(app / "_meta.json");
    // The rows stop at different stages. v2 and v3 parse but fail the entry check, on_close and
    // estimate not counting as entries; v4 does not compile; v5 compiles as an empty file but has
    // no class to introspect; v6 gets as far as the environment step.
    struct Case {
        std::string version, source, want;
    } cases[] = {
        {"v2", "import tavik\n@tavik.script()\nclass A:\n    def on_close(self): pass\n    def estimate(self): pass\n",
         "no entry hook (need on_open/on_input/handle)"},
        {"v3", "import tavik\n@tavik.script(standalone=False)\nclass A:\n    def handle(self): pass\n",
         "script is not standalone"},
        {"v4", "def broken(:\n", "pyapp.script_compile_failed: Python script compile failed: "},
        {"v5", "",
         "pyapp.manifest_parse_failed: Failed to parse Python script manifest: introspect error: no @tavik.script "
         "class found"},
        {"v6",
         "import tavik\n@tavik.script(dependencies=['PyObjC_Framework_ApplicationServices>=10.0'])\nclass A:\n"
         "    def handle(self): pass\n",
         "pyapp.venv_dep_blacklisted: Dependency `PyObjC_Framework_ApplicationServices>=10.0` is blacklisted and refused"},
    };
    for (const auto& c : cases) {
        auto r = test_support::run_task(sync_from_content("app-2", "A", c.version, c.source, runtime_));
        ASSERT_FALSE(r) << c.version;
        EXPECT_EQ(r.error().chain_text().substr(0, c.want.size()), c.want) << c.version;
        // The source of a failed version stays on disk. The sync removes the folder only when
        // main.py itself could not be written.
        EXPECT_EQ(test_support::slurp(app / ("version_" + c.version) / "main.py"), c.source) << c.version;
        EXPECT_EQ(test_support::slurp(app / "_meta.json"), meta_before) << c.version;
    }
    // The refused dependency came after manifest.json; nothing of the environment was touched.
    EXPECT_TRUE(fs::exists(app / "version_v6" / "manifest.json"));
    // The entry check comes before the manifest is written, so v2 has none, while v6 above has
    // one.
    EXPECT_FALSE(fs::exists(app / "version_v2" / "manifest.json"));
    EXPECT_TRUE(fs::exists(app / "deps_hash.txt"));

    // Each bad id is tried once as the app and once as the version, with the other id valid, so
    // either check has to work alone.
    for (const char* id : {"", "..", "a/b", "a\\b", "x:y"}) {
        auto as_app = test_support::run_task(sync_from_content(id, "A", "v1", good, runtime_));
        auto as_version = test_support::run_task(sync_from_content("app-3", "A", id, good, runtime_));
        EXPECT_FALSE(as_app) << id;
        EXPECT_FALSE(as_version) << id;
    }
    std::vector<std::string> apps;
    for (const auto& e : fs::directory_iterator(scripts())) apps.push_back(e.path().filename().string());
    // app-3 is missing from the list: the version id is checked before the app's folder is made.
    EXPECT_EQ(apps, std::vector<std::string>{"app-2"});
    EXPECT_FALSE(temp_left());
}

// The name ends at the first character that cannot belong to it, such as `[`, `~`, `;` or `>`, and
// is compared without regard to case or to `_` against `-`.
// "PyObjC_Framework_ApplicationServices>=10.0" thus equals the plain lower-case name. A dash is
// not dropped, so "python-koreans" is another name. A leading dash would make the entry an
// installer option, and that is refused whatever follows.
TEST(PyAppVenv, RefusedDependencies) {
    struct Case {
        const char* dep;
        bool refused;
    } cases[] = {
        {"PyObjC_Framework_ApplicationServices>=10.0", true},
        {"pyobjc-framework-applicationservices", true},
        {"pythonkoreans[extra]", true},
        {"PythonKoreans~=1.0", true},
        {"pythonkoreans;python_version<'4'", true},
        {"python-koreans", false},
        {" pyobjc-framework-applicationservices", false},  // the name before the space is empty
        {"requests", false},
        {"--index-url=http://127.0.0.1:1/", true},
        {"-r/etc/passwd", true},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_refused_dependency(c.dep), c.refused) << c.dep;
}

TEST_F(SeededRuntime, VenvRefusalsAndTheFastPath) {
    const fs::path app = scripts() / "app-4";
    // ensure_venv is called directly here, without the sync step that would make the app's folder.
    fs::create_directories(app);
    for (const char* dep : {"--index-url=http://127.0.0.1:1/", "-r/etc/passwd"}) {
        // An acceptable dependency stands in front of the refused one, so the check has to look
        // past the first entry.
        auto r = test_support::run_task(ensure_venv("app-4", app, {"requests", dep}, runtime_));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  fmt::format("pyapp.venv_dep_blacklisted: Dependency `{}` is blacklisted and refused", dep));
    }
    // The folder is still empty, so the refusal came before any file was made, for "requests" as
    // well.
    EXPECT_TRUE(fs::is_empty(app));

    // A plain file where the environment belongs is not deleted as if it were one.
    std::ofstream(app / "venv") << "x";
    auto r = test_support::run_task(ensure_venv("app-4", app, {}, runtime_));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "remove old venv " + (app / "venv").string());
    // The file has to go before a directory of the same name can be created below.
    fs::remove(app / "venv");

    // Current: [b, a, a] and [a, b] share a digest; nothing is rebuilt (an empty venv would not run).
    fs::create_directories(app / "venv");
    // The digest file ends with a newline here, while the one a sync writes does not; both count
    // as a match. Repeats and order do not change the digest, so [b, a, a] is hashed like [a, b].
    std::ofstream(app / "deps_hash.txt") << deps_hash_hex(std::vector<std::string>{"a", "b"}) << "\n";
    test_support::LogCapture logs;
    for (const auto& deps : {std::vector<std::string>{"b", "a", "a"}, std::vector<std::string>{"a", "b"}}) {
        auto ok = test_support::run_task(ensure_venv("app-4", app, deps, runtime_));
        ASSERT_TRUE(ok) << ok.error().chain_text();
        EXPECT_EQ(*ok, registry::InstallStatus{registry::InstallInstalled{}});
    }
    // Building an environment would have filled this folder and logged a "venv ready" line. An
    // empty folder and an empty log show that the matching digest alone decided.
    EXPECT_TRUE(fs::is_empty(app / "venv"));
    EXPECT_TRUE(logs.finish().empty());
}

}  // namespace
}  // namespace tavik::pyapp
