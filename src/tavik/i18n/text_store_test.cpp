/*
 * Checks the embedded table from three sides: the index the build compiled in against the reader,
 * the reader against a general TOML parser, and the texts themselves against rules for keys,
 * counts, placeholders and layout in both languages. The fixture parses the embedded table once
 * and its tests share the result read-only. The two reader tests at the end use small tables of
 * their own, one for the accepted forms of a text and one for the errors. Adding or rewording a
 * message can require changes to the counts and expected texts here.
 */
#include "tavik/i18n/text_store.hpp"

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <toml++/toml.h>

namespace tavik::i18n {
namespace {

using Texts = std::map<std::string_view, std::string_view>;

// Collects one locale's rows into a map so tests can look up and compare by key; an unknown locale
// gives an empty map. The views still point into the table text, not into the store.
Texts rows_of(const TextStore& store, std::string_view locale) {
    Texts out;
    for (const auto& l : store.locales())
        if (l.code == locale)
            for (const auto& [k, v] : l.rows) out.emplace(k, v);
    return out;
}

// Sorted, so a translation may put the placeholders in another order, but duplicates stay: a name
// used twice in one language must be used twice in the other.
std::vector<std::string> placeholders(std::string_view text) {
    static const std::regex re(R"(%\{([a-z0-9_]+)\})");
    std::vector<std::string> names;
    // The regex iterators keep pointing into this string, so it must be a named object that lives
    // through the loop.
    std::string s(text);
    for (auto it = std::sregex_iterator(s.begin(), s.end(), re); it != std::sregex_iterator(); ++it)
        names.push_back((*it)[1]);
    std::sort(names.begin(), names.end());
    return names;
}

// The leading spaces of every line: the same list means the same line breaks and indents.
std::vector<size_t> line_indents(std::string_view text) {
    std::vector<size_t> out;
    size_t start = 0;
    while (true) {
        size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
        // A line that is empty or all spaces gives npos, and min turns that into its length. For a
        // text of a, a line break and two spaces before b, the list is 0 and 2.
        out.push_back(std::min(line.find_first_not_of(' '), line.size()));
        // A text ending in a line break adds a last entry of 0, so a lost final break shows as a
        // shorter list.
        if (end == std::string_view::npos) return out;
        start = end + 1;
    }
}

// The store is parsed before the first test of the suite and deleted after the last; in between
// the tests only read it, so their order does not matter.
class TextTable : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto parsed = parse_text_table(detail::kTextTable);
        // A failed assertion returns here, so store_ stays null and the next line never reads an
        // absent value.
        ASSERT_TRUE(parsed) << parsed.error().message();
        store_ = new TextStore(std::move(*parsed));
    }
    static void TearDownTestSuite() {
        delete store_;
        store_ = nullptr;
    }
    static TextStore* store_;
};
TextStore* TextTable::store_ = nullptr;

// The program serves the store the build's index describes; it must be what the reader makes of
// the embedded table, row for row, in the reader's order, and point into that table.
TEST_F(TextTable, TheCompiledInIndexIsWhatTheReaderFinds) {
    const TextStore& served = text_store();
    ASSERT_EQ(served.locales().size(), store_->locales().size());
    const char* begin = detail::kTextTable.data();
    const char* end = begin + detail::kTextTable.size();
    for (std::size_t i = 0; i < served.locales().size(); ++i) {
        const auto& got = served.locales()[i];
        const auto& want = store_->locales()[i];
        EXPECT_EQ(got.code, want.code);
        // Compares the characters of keys and texts in sequence, so a different row order fails as
        // well.
        EXPECT_EQ(got.rows, want.rows) << want.code;
        for (const auto& [key, text] : got.rows) {
            // Equal contents alone would also pass for a copy; the addresses show that the views
            // lie within the embedded bytes.
            EXPECT_TRUE(key.data() >= begin && key.data() + key.size() <= end) << key;
            EXPECT_TRUE(text.data() >= begin && text.data() + text.size() <= end) << key;
        }
    }
}

TEST_F(TextTable, BothLocalesHoldTheSameWellFormedKeys) {
    ASSERT_EQ(store_->locales().size(), 2u);
    Texts en = rows_of(*store_, "en"), zh = rows_of(*store_, "zh");
    // Exact counts make an added or removed key show up here, and the group counts further down
    // add up to the same 448.
    EXPECT_EQ(en.size(), 448u);
    EXPECT_EQ(zh.size(), 448u);
    // Three or four parts joined by dots, in lower case, digits and underscores: cli.update.hint
    // fits, cli.update does not.
    static const std::regex key_re(R"([a-z0-9_]+(\.[a-z0-9_]+){2,3})");
    for (const auto& [key, text] : en) {
        EXPECT_TRUE(zh.contains(key)) << "no Chinese text for " << key;
        EXPECT_TRUE(std::regex_match(std::string(key), key_re)) << key;
        EXPECT_LE(key.size(), 45u) << key;
    }
    for (const auto& [key, text] : zh) EXPECT_TRUE(en.contains(key)) << "no English text for " << key;

    std::map<std::string, int> groups;
    for (const auto& [key, text] : en) {
        std::string k(key);
        // Keys under cli are grouped by their first two parts and the others by the first:
        // cli.stop.signal_failed counts for cli.stop, pyapp.http.run_not_found for pyapp.
        // Searching from 4 skips the dot after cli.
        groups[k.starts_with("cli.") ? k.substr(0, k.find('.', 4)) : k.substr(0, k.find('.'))]++;
    }
    const std::map<std::string, int> expected{
        {"cli.help", 152}, {"cli.app", 81},  {"cli.do", 18},    {"cli.chat", 76},  {"cli.config", 29},
        {"cli.auth", 18},  {"cli.stop", 11}, {"cli.update", 9}, {"cli.daemon", 6}, {"cli.restart", 4},
        {"cli.status", 4}, {"cli.chats", 3}, {"cli.models", 3}, {"cli.tools", 3},  {"cli.error", 2},
        {"pyapp", 26},     {"apps", 3}};
    EXPECT_EQ(groups, expected);
}

TEST_F(TextTable, ChineseKeepsPlaceholdersLayoutAndMarks) {
    Texts en = rows_of(*store_, "en"), zh = rows_of(*store_, "zh");
    // A leading mark of the English text stays; the arrow "->" is written "→" in Chinese.
    const std::vector<std::pair<std::string_view, std::string_view>> marks{{"✓ ", "✓ "},
                                                                           {"✗ ", "✗ "},
                                                                           {"⚠ ", "⚠ "},
                                                                           {"⏳ ", "⏳ "},
                                                                           {"· ", "· "},
                                                                           {"→ ", "→ "},
                                                                           {"-> ", "→ "},
                                                                           {"+ ", "+ "},
                                                                           {"- ", "- "},
                                                                           {"− ", "− "},
                                                                           {"⇄ ", "⇄ "},
                                                                           {"■ ", "■ "},
                                                                           {"▶ ", "▶ "},
                                                                           {"📡 ", "📡 "},
                                                                           {"📱 ", "📱 "},
                                                                           {"⚙ ", "⚙ "},
                                                                           {"[dry-run] ", "[dry-run] "}};
    // Applied after well-formed placeholders are removed, so a percent sign or brace that is left
    // is taken for a mistyped placeholder such as %{App}; a plain 50% would fail too.
    static const std::regex stray(R"([%{}])");
    static const std::regex placeholder(R"(%\{[a-z0-9_]+\})");
    for (const auto& [key, e] : en) {
        auto it = zh.find(key);
        if (it == zh.end()) continue;
        std::string_view z = it->second;
        // Names must agree because localize fills the same args into whichever language is
        // current; a renamed placeholder would be shown unfilled.
        EXPECT_EQ(placeholders(e), placeholders(z)) << key;
        EXPECT_EQ(line_indents(e), line_indents(z)) << key;
        for (std::string_view text : {e, z}) {
            std::string bare = std::regex_replace(std::string(text), placeholder, "");
            EXPECT_FALSE(std::regex_search(bare, stray)) << "stray %, { or } in " << key;
            // Inside a multi-line text the reader keeps carriage returns, so a table with such
            // line ends would carry them into the messages.
            EXPECT_EQ(text.find('\r'), std::string_view::npos) << key;
        }
        for (const auto& [en_mark, zh_mark] : marks)
            if (e.starts_with(en_mark)) {
                // An English text starting with -> must start with → in Chinese; the other marks
                // are the same in both. The first mark that fits decides.
                EXPECT_TRUE(z.starts_with(zh_mark)) << key;
                break;
            }
    }
}

TEST_F(TextTable, RowsTheSurroundingCodeReliesOn) {
    Texts en = rows_of(*store_, "en"), zh = rows_of(*store_, "zh");
    EXPECT_EQ(std::count(en["pyapp.runtime.download_failed"].begin(), en["pyapp.runtime.download_failed"].end(), '\n'),
              7);
    EXPECT_EQ(en["cli.chat.interactive.params_listed"], "· params:\n%{body}");
    EXPECT_EQ(en["cli.update.hint"],
              "A new version is available: %{latest} (current: %{current}). Run `tavik update` to upgrade.");
    // The v stands in the Chinese text itself, so a value that already had one would show it
    // twice.
    EXPECT_EQ(zh["cli.update.hint"], "发现新版本：v%{latest}（当前：v%{current}）。运行 `tavik update` 进行升级。");
    EXPECT_EQ(en["cli.app.uninstall_all_confirm"].back(), ' ');  // prompts keep their trailing space
    EXPECT_EQ(en["cli.do.miss_model_prompt"],
              "No matching script. Will generate one using model: %{model}\n"
              "Press Enter to continue, or type a model name to switch: ");
    for (std::string_view key :
         {"cli.do.high_candidates_prompt", "cli.do.miss_model_prompt", "cli.do.miss_model_prompt_unknown"})
        EXPECT_TRUE(zh[key].ends_with("：")) << key;
    EXPECT_TRUE(en["cli.app.gen_started"].starts_with("-> "));
    // Both languages name the same log-filter variable.
    EXPECT_NE(en["cli.help.log_level_arg"].find("Overrides TAVIK_LOG and"), std::string_view::npos);
    EXPECT_NE(zh["cli.help.log_level_arg"].find("TAVIK_LOG"), std::string_view::npos);
}

// The Python app texts, word for word in both languages; an empty Chinese cell is a text whose
// Chinese wording is ours to choose (the placeholder test above still holds it to the English).
TEST_F(TextTable, PythonAppTextsInBothLanguages) {
    Texts en = rows_of(*store_, "en"), zh = rows_of(*store_, "zh");
    struct Row {
        std::string_view key, en, zh;
    };
    const Row rows[] = {
        {"pyapp.error.manifest_invalid",
         "PyApp `%{app_id}` script manifest validation failed; check the @tavik.script decorator and syntax (see "
         "details)",
         ""},
        {"pyapp.http.app_not_found",
         "PyApp not found: appId=%{app_id} (run POST /api/py-app/sync first to sync source)",
         "PyApp 不存在：appId=%{app_id}（请先 POST /api/py-app/sync 同步源码）"},
        {"pyapp.http.audit_invalid_kind",
         "Invalid audit kind `%{kind}`; supported: run_started / run_finished / run_failed / approve_standalone", ""},
        {"pyapp.http.host_not_allowed", "Host `%{host}` is not in the allowed hosts list of this PyApp", ""},
        {"pyapp.http.install_not_ready", "PyApp `%{app_id}` venv is not installed yet; complete the first sync first",
         ""},
        {"pyapp.http.internal_not_implemented",
         "Internal endpoint `%{api}` is not implemented in this milestone (planned for the next milestone)", ""},
        {"pyapp.http.internal_unauthorized",
         "Internal endpoint unauthorized (missing or mismatched X-Tavik-Run-Id / X-Tavik-Run-Token, or non-loopback "
         "caller)",
         "内部端点鉴权失败（缺少或不匹配 X-Tavik-Run-Id / X-Tavik-Run-Token，或非 loopback 调用）"},
        {"pyapp.http.invalid_mode", "Invalid run mode `%{mode}`; only desktop_foreground / headless are supported", ""},
        {"pyapp.http.no_entry_hook", "PyApp `%{app_id}` defines no entry hook (on_message / main / etc.)", ""},
        {"pyapp.http.not_standalone",
         "PyApp `%{app_id}` is not declared standalone=true; local direct-run is not allowed", ""},
        {"pyapp.http.run_not_found", "Run instance not found or already finished: runId=%{run_id}", ""},
        {"pyapp.manifest.compile_failed", "Python script compile failed: %{detail}",
         "Python 脚本语法校验失败：%{detail}"},
        {"pyapp.manifest.invalid_json", "Python introspect returned non-JSON: %{stdout}",
         "Python 脚本元信息解析返回非 JSON：%{stdout}"},
        {"pyapp.manifest.parse_failed", "Failed to parse Python script manifest: %{detail}",
         "Python 脚本元信息解析失败：%{detail}"},
        {"pyapp.runner.python_missing", "Python executable missing inside venv: %{path}", ""},
        {"pyapp.runner.script_path_invalid", "Script path invalid; unable to locate venv root: %{path}", ""},
        {"pyapp.runner.stdin_closed", "Subprocess stdin is already closed; cannot send new input",
         "子进程 stdin 已关闭，无法发送新输入"},
        {"pyapp.runtime.archive_layout", "Unexpected Python runtime archive layout: %{count} top-level directories",
         ""},
        {"pyapp.runtime.checksum_mismatch", "Python runtime SHA256 mismatch: expected %{expected}, got %{actual}", ""},
        {"pyapp.runtime.download_failed",
         "Python runtime download failed: all mirror sources exhausted.\nTried URLs: %{tried}\nLast error: "
         "%{last_error}\n\nManual download instructions:\n  1. Download the file from an accessible channel: "
         "%{filename}\n  2. Place it in the local fallback directory: %{dir}\n  3. Or add [pyapp.runtime] "
         "mirror_urls to ~/.tavik/config.toml to customize mirrors",
         "Python 运行时下载失败：所有镜像源已尝试完毕。\n尝试过的 URL：%{tried}\n最近一次错误：%{last_error}\n\n"
         "手动下载指引：\n  1. 从可访问的渠道下载文件：%{filename}\n  2. 放到本地兜底目录：%{dir}\n  3. 或在 "
         "~/.tavik/config.toml 添加 [pyapp.runtime] mirror_urls 自定义镜像源"},
        {"pyapp.runtime.executable_missing", "Python executable not found after unpack", ""},
        {"pyapp.runtime.executable_missing_at",
         "Python runtime executable not found at `%{path}`. The runtime may have been deleted or the installation is "
         "incomplete. Please re-run the app to trigger a fresh install, or manually place the runtime archive in the "
         "fallback directory (see config).",
         ""},
        {"pyapp.runtime.python_home_no_parent", "Invalid Python install path: parent directory missing", ""},
        {"pyapp.runtime.unsupported_target", "Unsupported target platform `%{triple}`", ""},
        {"pyapp.venv.dep_blacklisted", "Dependency `%{name}` is blacklisted and refused",
         "依赖 `%{name}` 在黑名单中，已拒绝安装"},
        {"pyapp.venv.pip_missing", "pip executable not found in venv: %{path}",
         "venv 内未生成 pip 可执行文件：%{path}"},
    };
    // Counted before the lookups below, because operator[] adds an entry for a key that is missing
    // and would raise the number.
    std::size_t pyapp_keys = 0;
    for (const auto& [key, text] : en) pyapp_keys += key.starts_with("pyapp.");
    // The count catches a new key that is not in the list; a wrong key in the list keeps the count
    // but fails on its text below.
    EXPECT_EQ(pyapp_keys, std::size(rows)) << "every Python app text is in the list";
    for (const Row& row : rows) {
        EXPECT_EQ(en[row.key], row.en) << row.key;
        if (!row.zh.empty()) {
            EXPECT_EQ(zh[row.key], row.zh) << row.key;
        }
    }
}

// The one-pass reader must read the file exactly as a TOML parser does.
TEST_F(TextTable, ReaderAgreesWithTomlParser) {
    toml::table doc;
    try {
        // parse throws on bad input; FAIL then ends the test with its reason before doc is used.
        doc = toml::parse(detail::kTextTable);
    } catch (const toml::parse_error& e) {
        FAIL() << "texts.toml is not valid TOML: " << e.description();
    }
    size_t locales = 0;
    for (const auto& [code, node] : doc) {
        ++locales;
        const toml::table* table = node.as_table();
        ASSERT_NE(table, nullptr) << code.str();
        Texts mine = rows_of(*store_, code.str());
        // A quoted key is one key in TOML even with dots in it, so each locale table is flat and
        // its size equals the number of rows. With equal sizes, finding each parsed key below
        // proves both sides hold the same keys.
        EXPECT_EQ(mine.size(), table->size()) << code.str();
        for (const auto& [key, value] : *table) {
            ASSERT_TRUE(value.is_string()) << key.str();
            auto it = mine.find(key.str());
            ASSERT_NE(it, mine.end()) << key.str();
            EXPECT_EQ(it->second, value.as_string()->get()) << key.str();
        }
    }
    // Catches a locale that only the reader produced, since the loop walks the parser's tables.
    EXPECT_EQ(locales, store_->locales().size());
}

TEST(TextTableReader, LiteralForms) {
    // The rows cover a hash mark after a text, a quote inside triple quotes, a line break after
    // the opening quotes, and one or two quotes right before the closing three.
    const std::string_view text =
        "# comment\n"
        "[en]\n"
        "\"a.b.plain\" = '  two spaces, \"quoted\"'  # trailing comment\n"
        "\"a.b.quote\" = '''it's'''\n"
        "\"a.b.lines\" = '''\n"
        "first\n"
        "  second'''\n"
        "\"a.b.ends\" = '''say 'hi''''\n"
        "\"a.b.ends2\" = '''say ''hi'''''\n"
        "\n"
        "[zh]\n"
        "\"a.b.plain\" = ''\n";
    auto store = parse_text_table(text);
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ(store->find("en", "a.b.plain"), "  two spaces, \"quoted\"");
    EXPECT_EQ(store->find("en", "a.b.quote"), "it's");
    EXPECT_EQ(store->find("en", "a.b.lines"), "first\n  second");
    EXPECT_EQ(store->find("en", "a.b.ends"), "say 'hi'");
    EXPECT_EQ(store->find("en", "a.b.ends2"), "say ''hi''");
    // An empty text is a hit and differs from nullopt, which stands for a key or locale that is
    // not there.
    EXPECT_EQ(store->find("zh", "a.b.plain"), "");
    EXPECT_EQ(store->find("zh", "a.b.quote"), std::nullopt);
    EXPECT_EQ(store->find("fr", "a.b.plain"), std::nullopt);
}

TEST(TextTableReader, RejectsWhatItCannotServe) {
    const std::vector<std::pair<std::string_view, std::string_view>> cases{
        {"\"a.b.c\" = 'x'\n", "line 1: row outside a locale table"},
        {"[en]\n\"a.b.c\" = 'x'\n\"a.b.c\" = 'y'\n", "key 'a.b.c' twice in [en]"},
        {"[en]\n\"a.b.c\" = \"basic\"\n", "line 2: expected a literal string"},
        {"[en]\n\"a.b.c\" = 'open\n", "line 2: unterminated text"},
        {"[en]\n\"a.b.c\" = '''open\n", "line 2: unterminated multi-line text"},
        {"[en]\n\"a.b.c\" = 'x' 'y'\n", "line 2: unexpected text after the value"},
        {"[en]\n[en]\n", "line 2: table defined twice"},
        {"[en]\na.b.c = 'x'\n", "line 2: unexpected character"},
    };
    for (const auto& [text, message] : cases) {
        auto store = parse_text_table(text);
        // error() below may only be called on a failed result, so a table that parses has to end
        // the test here.
        ASSERT_FALSE(store) << text;
        EXPECT_NE(store.error().message().find(message), std::string::npos) << store.error().message();
    }
}

}  // namespace
}  // namespace tavik::i18n
