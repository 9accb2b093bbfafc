/*
 * Checks the PATH block first as plain text, through parse_block and with_block, then on real
 * files in a temporary directory. Expected blocks come from the local block() helper and not from
 * block_lines, so a change of the written export line in the code under test fails here. The file
 * tests follow writes through a link, file modes and both scopes, and the last one compares exact
 * failure texts.
 */
#include "tavik/pathenv/profile_block.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tavik/test_support/temp_dir.hpp"

namespace tavik::pathenv {
namespace {

namespace fs = std::filesystem;
using test_support::slurp;
using test_support::TempDir;

const std::string kBegin(kBlockBegin), kEnd(kBlockEnd);
// A second copy of the prefix, which is private to the implementation; the two must stay equal
// byte for byte.
const std::string kExport = R"(export PATH="${PATH:+$PATH:}")";

// The word goes in as given, with its own quotes, so that rows can also build malformed blocks.
std::string block(std::string_view word) { return kBegin + "\n" + kExport + std::string(word) + "\n" + kEnd + "\n"; }

// A block with the word '' gives an empty value, while text without a block gives nullopt. In
// 'it'\''s $(x)' the pieces it, ' and s $(x) are joined and nothing is expanded.
TEST(ProfileBlock, ReadsOnlyTheBlockItWrites) {
    struct Case {
        std::string content;
        std::optional<std::string> value;  // nullopt: no block
        bool ok = true;
    } cases[] = {
        {"", std::nullopt},
        {"export A=1\n", std::nullopt},
        {"# top\n" + block("'/a:/b c'") + "# bottom", "/a:/b c"},
        {block(R"('it'\''s $(x)')"), "it's $(x)"},
        {block(R"(''\''')"), "'"},
        {block(R"(\''/a')"), "'/a"},
        {block("''"), ""},
        {"x\n" + block("'/a'").substr(0, block("'/a'").size() - 1), "/a"},  // no line end at the very end
        // What we did not write is refused, never guessed at.
        {block("/a"), std::nullopt, false},
        {block("'/a"), std::nullopt, false},
        {block("'/a'x"), std::nullopt, false},
        {block("'/a' "), std::nullopt, false},
        {kBegin + "\nexport PATH=\"$PATH:/x\"\n" + kEnd + "\n", std::nullopt, false},
        {kBegin + "\n" + kExport + "'/a'\n# mine\n" + kEnd + "\n", std::nullopt, false},
        {kBegin + "\n" + kExport + "'/a'\n", std::nullopt, false},
        {kBegin + "\n", std::nullopt, false},
        {kEnd + "\n", std::nullopt, false},
        {block("'/a'") + block("'/b'"), std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto r = parse_block(c.content, "/h/.profile");
        // Stops on a mismatch, because the lines below read either the value or the error of r.
        ASSERT_EQ(r.has_value(), c.ok) << c.content;
        if (c.ok)
            EXPECT_EQ(*r, c.value) << c.content;
        else
            EXPECT_EQ(r.error().message(), "unexpected Path value type: unreadable tavik block in /h/.profile");
    }
}

// A marker must be a whole line, so text without a final line end gets one before the block.
TEST(ProfileBlock, WritesInPlaceAndKeepsEverythingElse) {
    struct Case {
        std::string before, value, after;
    } cases[] = {
        {"", "/a", block("'/a'")},
        {"umask 022\n", "/a:/b", "umask 022\n" + block("'/a:/b'")},
        {"no line end", "/a", "no line end\n" + block("'/a'")},
        {"# top\n" + block("'/old'") + "# bottom\n", "/new", "# top\n" + block("'/new'") + "# bottom\n"},
        {"# top\n" + block("'/old'") + "# bottom\n", "", "# top\n# bottom\n"},
        {"umask 022\n", "", "umask 022\n"},
        {"", "it's", block(R"('it'\''s')")},
    };
    for (const auto& c : cases) {
        std::string out = with_block(c.before, c.value);
        EXPECT_EQ(out, c.after) << c.before;
        auto back = parse_block(out, "f");
        ASSERT_TRUE(back);
        // A block that was taken out parses as nullopt, hence the fallback to an empty string.
        EXPECT_EQ(back->value_or(""), c.value);
    }
}

TEST(ProfileBlock, FileWritesKeepModeAndLinkAndTheSystemFileGoesWhenEmpty) {
    TempDir dir;
    fs::path real = dir.path / "dotfiles-profile";
    fs::path link = dir.path / ".profile";
    { std::ofstream(real) << "export A=1\n"; }
    ::chmod(real.c_str(), 0640);
    fs::create_symlink(real, link);

    // The fallback ? keeps a failed read apart from an empty value.
    EXPECT_EQ(read_path_value_at(link).value_or("?"), "");
    ASSERT_TRUE(write_path_value_at("/x/tavik", link, PathScope::User));
    // The new file is renamed over the link's target; done at the link's own path it would leave a
    // plain file there.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(slurp(real), "export A=1\n" + block("'/x/tavik'"));
    struct stat st {};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(read_path_value_at(link).value_or("?"), "/x/tavik");

    // A missing file reads as empty; writing creates it 0644; an empty value in the system
    // scope removes the file.
    fs::path sys = dir.path / "tavik.sh";
    EXPECT_EQ(read_path_value_at(sys).value_or("?"), "");
    ASSERT_TRUE(write_path_value_at("/x/tavik", sys, PathScope::System));
    ASSERT_EQ(::stat(sys.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // In the user scope the same call would leave the file in place without its block.
    ASSERT_TRUE(write_path_value_at("", sys, PathScope::System));
    EXPECT_FALSE(fs::exists(sys));
    // An empty user value on no file writes nothing.
    ASSERT_TRUE(write_path_value_at("", dir.path / "none", PathScope::User));
    EXPECT_FALSE(fs::exists(dir.path / "none"));
    // Nothing but the target is left in the folder (no temporary files).
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 2);
}

TEST(ProfileBlock, FailureTextsByScope) {
    TempDir dir;
    fs::path file = dir.path / "plain";
    std::ofstream(file) << "x";
    // Only a refused permission speaks of admin rights; other failures are plain write failures.
    for (PathScope scope : {PathScope::User, PathScope::System}) {
        // A regular file used as a folder fails with ENOTDIR even for root, and refused() does not
        // count that error.
        auto r = write_path_value_at("/a", file / "tavik.sh", scope);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "write Path failed: Not a directory (os error 20)");
    }
    auto read = read_path_value_at(file / "tavik.sh");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "read Path failed: Not a directory (os error 20)");
    if (::geteuid() == 0) return;  // root may write anywhere; the e2e tests refuse it as another user
    fs::path locked = dir.path / "locked";
    fs::create_directory(locked);
    ::chmod(locked.c_str(), 0555);
    // Mode 0555 still allows lookup, so the missing file reads as absent and only creating the new
    // one is refused.
    auto sys = write_path_value_at("/a", locked / "tavik.sh", PathScope::System);
    ASSERT_FALSE(sys);
    EXPECT_EQ(sys.error().message(),
              "writing system PATH requires admin privileges; please re-run as administrator "
              "(Permission denied (os error 13))");
}

}  // namespace
}  // namespace tavik::pathenv
