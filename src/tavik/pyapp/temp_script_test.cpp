/*
 * Checks temporary scripts on a real file system: first the life of one script and its folder,
 * then the sweep among look-alike entries. The fixture points TMPDIR at a folder inside a private
 * home, so that creation and the sweep work in the same place and names() can compare its whole
 * contents.
 */
#include "tavik/pyapp/temp_script.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "tavik/test_support/private_home.hpp"
#include "tavik/test_support/scoped_env.hpp"

namespace tavik::pyapp {
namespace {

namespace fs = std::filesystem;

class TempScript : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder must exist first: temp_directory_path reports an error when TMPDIR does not
        // name a directory.
        fs::create_directories(tmp_);
        tmpdir_.emplace("TMPDIR", tmp_.c_str());
    }
    void TearDown() override { tmpdir_.reset(); }
    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(tmp_)) out.insert(e.path().filename().string());
        return out;
    }
    static mode_t mode_of(const fs::path& p) {
        // lstat looks at the entry itself, so a link in its place would not pass with its target's
        // mode. The mask keeps the setuid, setgid and sticky bits, so one set by mistake fails the
        // comparison too.
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }

    test_support::PrivateHome home_;
    // Initialised from home_, which therefore has to be declared before it.
    fs::path tmp_ = home_.path() / "tmp";
    std::optional<test_support::ScopedEnv> tmpdir_;
};

TEST_F(TempScript, EachScriptHasAPrivateFolderThatGoesWithIt) {
    auto made = create_temp_script("driver", "driver.py", "print(1)\n");
    ASSERT_TRUE(made) << made.error().report();
    // The optional lets the test end ownership at a chosen point.
    std::optional<ScriptFile> script(std::move(*made));
    // Copied, since path() returns a reference into the object that reset() destroys below.
    const fs::path file = script->path();
    const fs::path dir = file.parent_path();
    EXPECT_EQ(dir.parent_path(), tmp_);
    EXPECT_TRUE(dir.filename().string().starts_with("tavik-driver-")) << dir;
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(file), 0600u);
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "print(1)\n");
    // What the interpreter writes beside the script (a compile cache) goes with the folder.
    fs::create_directories(dir / "__pycache__");
    // The unnamed stream closes at the end of the statement, so the file is complete before the
    // folder goes.
    std::ofstream(dir / "__pycache__" / "x.pyc") << "x";
    script.reset();
    EXPECT_TRUE(names().empty());
}

TEST_F(TempScript, SweepTakesOnlyOurLeftovers) {
    // Stays alive past the sweep, which must therefore leave its folder alone.
    auto held = create_temp_script("introspect", "introspect.py", "");
    ASSERT_TRUE(held) << held.error().report();
    const std::string held_dir = held->path().parent_path().filename().string();
    enum Kind { Script, Empty, File };
    auto make = [&](const std::string& name, Kind kind) {
        if (kind == File) {
            std::ofstream(tmp_ / name) << "";
            return;
        }
        fs::create_directories(tmp_ / name);
        if (kind == Script) std::ofstream(tmp_ / name / "introspect-abcdef.py") << "";
    };
    // The names probe the ending after the prefix: six characters, as in "a1b2c3", make a folder
    // ours, while the eight of "toolong1" or none at all do not.
    struct Case {
        std::string name;
        Kind kind;
        bool stays;
    } cases[] = {
        {"tavik-introspect-a1b2c3", Script, false},  // a killed daemon's script folder
        {"tavik-apps-save-Zz09aa", Script, false},
        {"tavik-driver-e1e2e3", Empty, false},   // killed before its script
                                                 // was written
        {"tavik-driver-d4e5f6.py", File, true},  // a bare file: not a folder of ours
        {"tavik-update-g7h8i9", Script, true},   // another of our programs' folders
        {"tavik-driver-toolong1", Script, true},
        {"tavik-driver-", Script, true},
        {"json.py", File, true},
    };
    for (const auto& c : cases) make(c.name, c.kind);
    fs::create_symlink(home_.path(), tmp_ / "tavik-preview-l1n2k3");  // never followed, never removed
    std::set<std::string> want = {held_dir, "tavik-preview-l1n2k3"};
    for (const auto& c : cases)
        if (c.stays) want.insert(c.name);
    // Giving an entry to another user needs root, so other runs leave this case out.
    if (::geteuid() == 0) {  // another user's entry of our name is theirs
        make("tavik-estimate-0ther1", Script);
        ASSERT_EQ(::lchown((tmp_ / "tavik-estimate-0ther1").c_str(), 65534, 65534), 0);
        want.insert("tavik-estimate-0ther1");
    }

    // The three are the rows with `stays` false: two script folders and the empty one.
    EXPECT_EQ(sweep_stale_temp_scripts(tmp_), 3u);
    EXPECT_EQ(names(), want);
    EXPECT_TRUE(fs::exists(held->path())) << "a script in use stays";
}

}  // namespace
}  // namespace tavik::pyapp
