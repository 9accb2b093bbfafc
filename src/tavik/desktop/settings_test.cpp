/*
 * Runs the settings functions against real files, each test in its own temporary home folder.
 * Tests seed config.toml with write or leave it absent, make the call, and compare the returned
 * value with the file's exact bytes and, where a Lines object is the sink, the exact diagnostic
 * lines. Exact comparison pins the text itself, so a change of wording, key order or quoting in
 * the implementation shows up here.
 */
#include "tavik/desktop/settings.hpp"

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "tavik/test_support/temp_dir.hpp"

namespace tavik::desktop {
namespace {
namespace fs = std::filesystem;
using test_support::TempDir;

// Binary mode keeps the bytes as stored. A file that cannot be opened reads as an empty string.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// An ofstream creates no folders, so the parent comes first. The stream is a temporary that closes
// at the end of its statement, so the text is on file before the next call reads it.
void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// The sink captures `this`, so the object must stay in place and outlive the sink it handed out.
struct Lines {
    std::vector<std::string> lines;
    DiagSink sink() {
        return [this](const std::string& l) { lines.push_back(l); };
    }
};

TEST(DesktopSettings, ThemeWriteCreatesFolderAndFile) {
    TempDir home;
    const fs::path file = home.path / ".tavik" / "config.toml";
    Lines diag;
    ASSERT_TRUE(persist_theme(file, "dark", diag.sink()));
    EXPECT_EQ(read(file), "theme = \"dark\"\n");
    // Masking with perms::all and comparing for equality demands exactly 0700; an extra group or
    // other bit fails too.
    EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(diag.lines, std::vector<std::string>{"[theme] persisted theme=dark to " + file.string()});
    EXPECT_EQ(read_config_theme(file), "dark");
}

TEST(DesktopSettings, WriteKeepsOtherEntriesInKeyOrderAndTheFileMode) {
    TempDir home;
    const fs::path file = home.path / ".tavik" / "config.toml";
    write(file, "# mine\nlang = \"zh\"\n[approval]\nmode = 'ask'\nlimit = 0x10\n");
    ::chmod(file.c_str(), 0640);
    Lines diag;
    // The value holds an apostrophe and a real line break, so the writer has to choose quoting and
    // escape the break.
    ASSERT_TRUE(persist_theme(file, "it's\nx", diag.sink()));
    // The parsed table is written out again, not the text patched: the comment goes, keys come out
    // in order (limit before mode) and 'ask' gains double quotes, while 0x10 stays hexadecimal.
    EXPECT_EQ(read(file), "lang = \"zh\"\ntheme = \"it's\\nx\"\n\n[approval]\nlimit = 0x10\nmode = \"ask\"\n");
    // The rename puts a new file in place of the old one, so 0640 survives only if the write
    // carries the mode over.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(read_config_theme(file), "it's\nx");
}

TEST(DesktopSettings, UnparsableFileIsRefusedAndLeftAlone) {
    TempDir home;
    const fs::path file = home.path / ".tavik" / "config.toml";
    // The unclosed table header makes the whole file invalid, although its first line alone would
    // parse.
    const std::string broken = "lang = \"zh\"\n[approval\n";
    write(file, broken);
    Lines diag;
    auto written = persist_theme(file, "dark", diag.sink());
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().message().starts_with("config.toml is not valid TOML: ")) << written.error().message();
    EXPECT_EQ(read(file), broken);
    // A refused write must not report that something was persisted.
    EXPECT_TRUE(diag.lines.empty());
    // No temporary file is left beside it either.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(DesktopSettings, LangIsNormalisedAndWithoutPathNothingIsWritten) {
    TempDir home;
    const fs::path file = home.path / ".tavik" / "config.toml";
    // All three passes write to the same file, so the second and third also show that an existing
    // value is replaced, not added to.
    for (auto [given, stored] : {std::pair{"zh-CN", "zh"}, {"fr", "en"}, {"", "en"}}) {
        Lines diag;
        ASSERT_TRUE(persist_lang(file, given, diag.sink()));
        EXPECT_EQ(read(file), std::string("lang = \"") + stored + "\"\n");
        EXPECT_EQ(diag.lines,
                  std::vector<std::string>{std::string("[i18n] persisted lang=") + stored + " to " + file.string()});
    }
    auto none = persist_lang(std::nullopt, "zh");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "无法获取配置路径");
}

TEST(DesktopSettings, ThemeReadIsNoneForAnythingButAString) {
    TempDir home;
    const fs::path file = home.path / "config.toml";
    // The file does not exist yet here; a missing file and a missing path both read as none.
    EXPECT_EQ(read_config_theme(file), std::nullopt);
    EXPECT_EQ(read_config_theme(std::nullopt), std::nullopt);
    // In turn: a value of the wrong type, a file that does not parse, and a table that happens to
    // be called theme.
    for (const char* text : {"theme = 5\n", "theme = [\n", "[theme]\nx = 1\n"}) {
        write(file, text);
        EXPECT_EQ(read_config_theme(file), std::nullopt) << text;
    }
    // The string comes back as stored, with its capital letter; reading does not normalise it.
    write(file, "theme = 'Dark'\n");
    EXPECT_EQ(read_config_theme(file), "Dark");
}

TEST(DesktopSettings, UiLocaleSourcesInOrder) {
    TempDir home;
    const fs::path file = home.path / ".tavik" / "config.toml";
    const std::string at = file.string();
    // One row is one start of the shell: the environment, the text of config.toml (nullopt means
    // no file), the expected locale and the lines expected in order.
    const struct {
        std::map<std::string, std::string> env;
        std::optional<std::string> config;
        std::string locale;
        std::vector<std::string> lines;
    } cases[] = {
        {{{"TAVIK_LANG", "zh"}}, "lang = 'en'", "zh", {"[i18n] resolved from TAVIK_LANG env: zh"}},
        {{{"TAVIK_LANG", "cmn-Hans"}}, std::nullopt, "zh", {"[i18n] resolved from TAVIK_LANG env: cmn-Hans"}},
        {{{"TAVIK_LANG", "  "}},
         "lang = \"zh\"",
         "zh",
         {"[i18n] read lang from config.toml: Some(\"zh\")", "[i18n] resolved from config.toml: zh"}},
        {{{"TAVIK_LANG", "  "}, {"LANG", "C"}},
         "lang = 5",
         "en",
         {"[i18n] read lang from config.toml: None", "[i18n] fallback to default: en"}},
        {{{"LANG", "zh_CN.UTF-8"}},
         "lang = ' '",
         "zh",
         {"[i18n] read lang from config.toml: Some(\" \")", "[i18n] resolved from OS locale: zh-CN"}},
        // Blank in any script: an ideographic space is skipped, a no-break space falls through.
        {{{"TAVIK_LANG", "\u3000"}},
         "lang = \"zh\"",
         "zh",
         {"[i18n] read lang from config.toml: Some(\"zh\")", "[i18n] resolved from config.toml: zh"}},
        {{{"LANG", "zh_CN.UTF-8"}},
         "lang = \"\\u00a0\"",
         "zh",
         {"[i18n] read lang from config.toml: Some(\"\\u{a0}\")", "[i18n] resolved from OS locale: zh-CN"}},
        {{{"LANG", "C"}},
         std::nullopt,
         "en",
         {"[i18n] config.toml not found at: " + at, "[i18n] fallback to default: en"}},
    };
    for (const auto& c : cases) {
        // Clears what the previous row left, so a row without config really meets a missing file.
        fs::remove_all(file.parent_path());
        if (c.config) write(file, *c.config);
        // Looks only in the row's map, so the real environment of the test run cannot leak in. A
        // name that is absent gives nullopt, which differs from one set to blanks.
        const i18n::EnvLookup env = [&](const char* name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        };
        Lines diag;
        EXPECT_EQ(resolve_ui_locale(env, file, diag.sink()), c.locale);
        EXPECT_EQ(diag.lines, c.lines);
    }
}

}  // namespace
}  // namespace tavik::desktop
