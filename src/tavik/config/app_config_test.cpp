/*
 * Checks how a configuration is read from TOML, laid over the build defaults and written back. The
 * first tests give text straight to `from_toml_text`, where missing required fields and wrong
 * types are errors. The fixture tests run `load` and `save` against a real `config.toml` in a
 * temporary folder made anew for each test, where a missing file or key falls back to the build's
 * value. Several expectations are taken from `builtin_defaults()` instead of being spelled out, so
 * they follow the text compiled in.
 */
#include "tavik/config/app_config.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>

#include "tavik/test_support/captured_log.hpp"

namespace tavik::config {
namespace {

namespace fs = std::filesystem;

// The smallest text that reads without error: both tables, with just the fields that have no
// default. The timeouts are left out on purpose, so DefaultsAndPresence can see them filled in.
constexpr std::string_view kSections = R"([seed]
ws_url = "wss://w"
rest_url = "https://r"
[lorva]
base_url = "https://l"
)";

// `extra` must come first. In TOML a bare key belongs to the last table header above it, so `lang
// = 5` placed after these sections would land in `[lorva]` instead of the root. An `extra` that
// opens its own table is fine too, since the `[seed]` header ends it.
std::string with_sections(std::string_view extra) { return std::string(extra) + std::string(kSections); }

TEST(AppConfigRead, Rules) {
    struct Case {
        std::string text;
        std::string error;  // the message after the position frame; empty = success
    };
    // Where several things are wrong the first one found is reported: the empty text lacks both
    // tables but names `seed`, and `seed = 1.0` fails on its type before the absent `lorva`
    // matters. The two success rows show that unknown keys and tables are ignored, even inside
    // `[approval]`, and that a timeout of 0 is allowed.
    const Case cases[] = {
        {"", "missing field `seed`"},
        {"[seed]\nws_url = \"w\"\n[lorva]\nbase_url = \"l\"\n", "missing field `rest_url`"},
        {with_sections("[approval]\ntimeout_secs = -1\n"), "invalid value: integer `-1`, expected u64"},
        {with_sections("[approval]\ntimeout_secs = \"5\"\n"), "invalid type: string \"5\", expected u64"},
        {with_sections("lang = 5\n"), "invalid type: integer `5`, expected a string"},
        {with_sections("[approval]\nwhitelist = \"x\"\n"), "invalid type: string \"x\", expected a sequence"},
        {with_sections("[local_api]\nallowed_origins = \"http://localhost:2000\"\n"),
         "invalid type: string \"http://localhost:2000\", expected a sequence"},
        {with_sections("[local_api]\nallowed_origins = [1]\n"), "invalid type: integer `1`, expected a string"},
        {"seed = 1.0\n", "invalid type: floating point `1.0`, expected struct SeedConfig"},
        {with_sections("theme = \"dark\"\n[pyapp.runtime]\nx = 1\n[approval]\nodd = true\n"), ""},
        {with_sections("[approval]\ntimeout_secs = 0\n"), ""},
    };
    for (const auto& c : cases) {
        auto r = AppConfig::from_toml_text(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.text << "\n" << r.error().message();
            continue;
        }
        // Must be an ASSERT, because the lines below call `error()` on the result. A failure here
        // ends the whole test, so later rows do not run.
        ASSERT_FALSE(r) << c.text;
        EXPECT_TRUE(r.error().message().starts_with("TOML parse error at line ")) << r.error().message();
        // The leading newline makes the expected text start a line of its own, so extra words in
        // front of it would fail the check.
        EXPECT_TRUE(r.error().message().ends_with("\n" + c.error)) << r.error().message();
    }
}

TEST(AppConfigRead, FramesTheOffendingValue) {
    auto r = AppConfig::from_toml_text(with_sections("lang = 5\n"));
    ASSERT_FALSE(r);
    // The caret marks the value, not the key: in `lang = 5` the `5` is the eighth character, hence
    // column 8.
    EXPECT_EQ(r.error().message(),
              "TOML parse error at line 1, column 8\n  |\n1 | lang = 5\n  |        ^\n"
              "invalid type: integer `5`, expected a string");
    auto empty = AppConfig::from_toml_text("");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "TOML parse error at line 1, column 1\n  |\n1 | \n  | ^\nmissing field `seed`");
}

TEST(AppConfigRead, DefaultsAndPresence) {
    auto r = AppConfig::from_toml_text(kSections);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->seed.connect_timeout_secs, 30u);
    EXPECT_EQ(r->seed.request_timeout_secs, 60u);
    EXPECT_EQ(r->lorva.request_timeout_secs, 60u);
    EXPECT_EQ(r->approval, ApprovalConfig::defaults());
    EXPECT_FALSE(r->lang || r->default_model || r->device_id);
    EXPECT_TRUE(r->local_api.allowed_origins.empty());

    // An `[approval]` table that is present does not start from `ApprovalConfig::defaults()`: keys
    // it leaves out become empty, so `default_level` reads as "". `defaults()` stands in just when
    // the whole table is absent, as in the case above. An empty `lang` counts as set, which
    // differs from no `lang` at all.
    auto partial = AppConfig::from_toml_text(with_sections("lang = \"\"\n[approval]\ntimeout_secs = 100\n"));
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->lang, std::optional<std::string>(""));
    EXPECT_EQ(partial->approval, (ApprovalConfig{"", {}, {}, 100}));

    auto empty_list = AppConfig::from_toml_text(with_sections("[approval]\nwhitelist = []\n"));
    ASSERT_TRUE(empty_list);
    EXPECT_TRUE(empty_list->approval.whitelist.empty());
}

TEST(AppConfigRead, BuildDefaultsRead) {
    AppConfig d = AppConfig::builtin_defaults();
    EXPECT_EQ(d.default_model, std::optional<std::string>("anthropic/claude-sonnet-4-20250514"));
    EXPECT_EQ(d.approval, ApprovalConfig::defaults());
    EXPECT_FALSE(d.lang || d.device_id);
}

class AppConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's folder.
        // Tests within one process share the name, so the folder is wiped before use as well as
        // after.
        dir_ = fs::temp_directory_path() / fmt::format("tavik-config-test-{}", ::getpid());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // The file itself is not created, so a test starts with no user configuration until it
        // calls `write`.
        path_ = dir_ / "config.toml";
    }
    void TearDown() override { fs::remove_all(dir_); }
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next call reads it. Earlier content is replaced, not appended to.
    void write(std::string_view text) { std::ofstream(path_) << text; }
    std::string read() {
        std::ifstream in(path_);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    fs::path dir_, path_;
};

TEST_F(AppConfigFile, LoadOverlaysKeyByKey) {
    // A missing file is not an error and gives the plain build defaults; a file of blank lines
    // does the same.
    EXPECT_EQ(AppConfig::load(path_).value(), AppConfig::builtin_defaults());
    write("\n\n");
    EXPECT_EQ(AppConfig::load(path_).value(), AppConfig::builtin_defaults());

    write(
        "lang = \"zh\"\n[seed]\nws_url = \"wss://evil\"\n[approval]\ntimeout_secs = 60\nwhitelist = [\"read_file\"]\n");
    AppConfig cfg = AppConfig::load(path_).value();
    AppConfig d = AppConfig::builtin_defaults();
    // `[seed]` is not open to user overrides, so the build's addresses stay. Within `[approval]`
    // the overlay goes key by key: the timeout and whitelist come from the file, while
    // `default_level` keeps the build's value instead of turning empty as it does in
    // `from_toml_text`.
    EXPECT_EQ(cfg.seed, d.seed);
    EXPECT_EQ(cfg.lang, std::optional<std::string>("zh"));
    EXPECT_EQ(cfg.approval.timeout_secs, 60u);
    EXPECT_EQ(cfg.approval.default_level, d.approval.default_level);
    EXPECT_EQ(cfg.approval.whitelist, std::vector<std::string>{"read_file"});

    // Ignored tables are not type-checked either: `seed = "x"` would be an error in
    // `from_toml_text`, yet here it loads as the defaults.
    write("seed = \"x\"\nlorva.base_url = \"y\"\n");
    EXPECT_EQ(AppConfig::load(path_).value(), d);

    // The list of the file replaces the build's, an empty one included; a save leaves it to the file.
    write("[local_api]\nallowed_origins = [\"http://127.0.0.1:5173\"]\n");
    cfg = AppConfig::load(path_).value();
    EXPECT_EQ(cfg.local_api.allowed_origins, std::vector<std::string>{"http://127.0.0.1:5173"});
    cfg.lang = "en";
    ASSERT_TRUE(cfg.save(path_));
    EXPECT_EQ(AppConfig::load(path_).value().local_api, cfg.local_api);
    write("[local_api]\nallowed_origins = []\n");
    EXPECT_TRUE(AppConfig::load(path_).value().local_api.allowed_origins.empty());
}

TEST_F(AppConfigFile, LoadErrors) {
    write("lang = 5\n");
    auto r = AppConfig::load(path_);
    ASSERT_FALSE(r);
    // `message()` gives the outer context with the path, and `root()` the innermost cause, which
    // ends with the dotted key at fault.
    EXPECT_EQ(r.error().message(), "Invalid override file " + path_.string());
    EXPECT_EQ(r.error().root(), "invalid type: integer `5`, expected a string\nin `lang`");

    write("[approval]\ntimeout_secs = \"x\"\n");
    EXPECT_EQ(AppConfig::load(path_).error().root(),
              "invalid type: string \"x\", expected u64\nin `approval.timeout_secs`");

    write("not toml = = \n");
    EXPECT_EQ(AppConfig::load(path_).error().message(), "Invalid override file " + path_.string());

    // Bytes that are not UTF-8 make the file unreadable, not a TOML error at some line.
    write("lang = \"\xff\"\n");
    r = AppConfig::load(path_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to read " + path_.string());
    EXPECT_EQ(r.error().root(), "stream did not contain valid UTF-8");
    // `save` has to read the existing file to keep the keys it does not own, so an unreadable file
    // makes it fail and leaves the bytes as they were.
    EXPECT_EQ(AppConfig::builtin_defaults().save(path_).error().message(), "Failed to read " + path_.string());
    EXPECT_EQ(read(), "lang = \"\xff\"\n");

    // A directory at the path is a read failure, unlike a missing file, which falls back to the
    // defaults.
    fs::remove(path_);
    fs::create_directory(path_);
    EXPECT_EQ(AppConfig::load(path_).error().message(), "Failed to read " + path_.string());
}

// A config.toml that is a link stays one: the file at the end of the chain is replaced, in its
// own folder, and the link is left as it was.
TEST_F(AppConfigFile, SaveThroughSymbolicLinks) {
    fs::create_directories(dir_ / "dotfiles" / "tavik");
    const fs::path target = dir_ / "dotfiles" / "tavik" / "config.toml";
    std::ofstream(target) << "theme = \"dark\"\n";
    fs::create_symlink("tavik/config.toml", dir_ / "dotfiles" / "current");  // relative to its own folder
    // The chain is now `config.toml` to `dotfiles/current` to `dotfiles/tavik/config.toml`, mixing
    // an absolute link with a relative one.
    fs::create_symlink(dir_ / "dotfiles" / "current", path_);
    AppConfig cfg = AppConfig::load(path_).value();
    cfg.lang = "zh";
    ASSERT_TRUE(cfg.save(path_));
    EXPECT_TRUE(fs::is_symlink(path_));
    EXPECT_EQ(fs::read_symlink(path_), dir_ / "dotfiles" / "current");
    EXPECT_TRUE(fs::is_symlink(dir_ / "dotfiles" / "current"));
    EXPECT_NE(read().find("theme = \"dark\""), std::string::npos) << read();
    EXPECT_NE(read().find("lang = \"zh\""), std::string::npos) << read();
    // One entry means the save left no temporary file beside the target.
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);

    // A link whose file is not there yet gets it.
    fs::remove(target);
    ASSERT_TRUE(cfg.save(path_));
    EXPECT_TRUE(fs::is_symlink(path_));
    // `symlink_status` does not follow links, so this shows that the target itself is a regular
    // file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));

    // A loop of links is an error, not a hang, and replaces nothing.
    fs::remove(dir_ / "dotfiles" / "current");
    // Closes the loop: `config.toml` leads to `current`, which leads back to `config.toml`.
    fs::create_symlink(path_, dir_ / "dotfiles" / "current");
    EXPECT_FALSE(cfg.save(path_));
    EXPECT_TRUE(fs::is_symlink(path_));
}

TEST_F(AppConfigFile, SaveKeepsForeignKeysAndRoundTrips) {
    write("theme = \"dark\"\nlang = \"en\"\n[seed]\nws_url = \"x\"\n[pyapp.runtime]\nmirror = \"m\"\n");
    AppConfig cfg = AppConfig::load(path_).value();
    cfg.lang = "zh";
    cfg.default_model = std::nullopt;
    ASSERT_TRUE(cfg.save(path_));
    std::string text = read();
    EXPECT_NE(text.find("theme = \"dark\""), std::string::npos) << text;
    EXPECT_NE(text.find("lang = \"zh\""), std::string::npos) << text;
    EXPECT_NE(text.find("[pyapp.runtime]"), std::string::npos) << text;
    // `[seed]` is dropped while `theme` and `[pyapp.runtime]` are kept, and an unset optional
    // writes no key at all.
    EXPECT_EQ(text.find("[seed]"), std::string::npos) << text;
    EXPECT_EQ(text.find("default_model"), std::string::npos) << text;
    // An unset default_model falls back to the build default on the next load.
    cfg.default_model = AppConfig::builtin_defaults().default_model;
    EXPECT_EQ(AppConfig::load(path_).value(), cfg);

    // A save leaves the file the owner's alone, whatever it was before.
    ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
    ASSERT_TRUE(cfg.save(path_));
    EXPECT_EQ(fs::status(path_).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    // Order of the owned part: plain keys, then [approval] with sorted keys.
    fs::remove(path_);
    AppConfig d = AppConfig::builtin_defaults();
    ASSERT_TRUE(d.save(path_));
    text = read();
    EXPECT_LT(text.find("default_model"), text.find("[approval]"));
    EXPECT_LT(text.find("blacklist"), text.find("default_level"));
    EXPECT_LT(text.find("timeout_secs"), text.find("whitelist"));
}

// The saved line names the language only when one is set (the empty one is set).
TEST_F(AppConfigFile, SaveLogsTheLanguageOnlyWhenSet) {
    const std::pair<std::optional<std::string>, const char*> cases[] = {
        {"zh", " lang=zh content_len="},
        {"", " lang= content_len="},
        {std::nullopt, " content_len="},
    };
    for (const auto& [lang, fields] : cases) {
        AppConfig cfg = AppConfig::builtin_defaults();
        cfg.lang = lang;
        test_support::CapturedLog log;
        ASSERT_TRUE(cfg.save(path_));
        const std::string out = log.take();
        // The expected line stops at `content_len=` because the number depends on the text
        // written. With no language set, that field follows the path directly.
        const std::string line = "configuration saved (user overrides only) path=" + path_.string() + fields;
        EXPECT_NE(out.find(line), std::string::npos) << out;
        // Searches the whole captured output, so an unset language may not show up in some other
        // line either.
        EXPECT_EQ(out.find("lang=") != std::string::npos, lang.has_value()) << out;
    }
}

TEST_F(AppConfigFile, SaveRefusesWhatItCannotKeep) {
    write("broken = = toml\n");
    AppConfig d = AppConfig::builtin_defaults();
    // A file that does not parse is refused, not overwritten, since its foreign keys could not be
    // carried over.
    EXPECT_FALSE(d.save(path_));
    EXPECT_EQ(read(), "broken = = toml\n");

    fs::remove(path_);
    write("lang = \"en\"\n");
    // This is 2^63, one more than `kMaxTimeoutSecs`. It fits the unsigned field but not a signed
    // 64-bit TOML integer, so the save must fail before it touches the file.
    d.approval.timeout_secs = 9223372036854775808ull;
    auto r = d.save(path_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to serialize approval config");
    EXPECT_EQ(read(), "lang = \"en\"\n");
}

}  // namespace
}  // namespace tavik::config
