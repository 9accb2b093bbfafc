// The localised tree: pre-scan, help layout, `help` paths and the keys it looks up.

#include "tavik/cli/localized.hpp"

#include <gtest/gtest.h>

#include "tavik/cli/entry.hpp"
#include "tavik/cli/help.hpp"
#include "tavik/cli/tree.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/i18n/text_store.hpp"

namespace tavik::cli {
namespace {

using Words = std::vector<std::string>;

// Callers list just what a user types. The path goes in front because the parser starts at index 1
// and takes index 0 only for the program name, so without it the first real word would be dropped.
Words argv_of(Words words) {
    words.insert(words.begin(), "/usr/local/bin/tavik");
    return words;
}

// Runs the tests in one UI language and puts the previous one back.
class LocaleGuard {
public:
    // The old locale is copied in the initialiser, before the body switches languages; the other
    // way round the destructor would restore the new one.
    explicit LocaleGuard(std::string_view locale) : saved_(i18n::current_ui_locale()) { i18n::set_ui_locale(locale); }
    // Runs on every way out of a test, also when a failed ASSERT returns early, so the next test
    // doesn't inherit the language.
    ~LocaleGuard() { i18n::set_ui_locale(saved_); }

private:
    std::string saved_;
};

// A missing needle is a non-fatal failure and gives npos, the largest offset. A bare call
// therefore serves as a check for presence, and order checks can use the result directly.
std::size_t pos_of(const std::string& text, std::string_view needle) {
    auto p = text.find(needle);
    EXPECT_NE(p, std::string::npos) << "missing: " << needle << "\n" << text;
    return p;
}

TEST(CliPreScan, DecidesWhichTreeParses) {
    struct Case {
        Words words;
        bool localised;
    };
    // Trigger words count only as whole arguments, so `-dh` and `--help=x` don't trigger. In
    // `--log-level start` the word `start` is the option's value and no command, hence true. `chat
    // help` is true although `help` is a chat message there: the scan looks at words, not at their
    // role. `Help` is neither trigger nor command, and `status` after it makes the result false.
    const std::vector<Case> cases = {
        {{}, true},
        {{"-h"}, true},
        {{"chats", "--help"}, true},
        {{"-V"}, true},
        {{"status", "--version"}, true},
        {{"chat", "help"}, true},
        {{"--log-level", "debug"}, true},
        {{"--lang", "zh"}, true},
        {{"--log-level", "start"}, true},
        {{"bogus"}, true},
        {{"status"}, false},
        {{"--lang", "zh", "status"}, false},
        {{"config"}, false},
        {{"start", "-dh"}, false},
        {{"app", "uninstall", "demo", "-yh"}, false},
        {{"status", "--help=x"}, false},
        {{"Help", "status"}, false},
        {{"--lang"}, true},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& w : c.words) line += w + " ";
        EXPECT_EQ(wants_localized_help(argv_of(c.words)), c.localised) << line;
    }
}

TEST(CliLocalisedHelp, EveryKeyHasAnEnglishAndAChineseText) {
    const auto& store = i18n::text_store();
    auto keys = localized_help_keys();
    // Without a lower bound an empty key list would skip the loop and let the test pass.
    EXPECT_GT(keys.size(), 140u);
    for (const auto& k : keys) {
        EXPECT_TRUE(store.find("en", k).has_value()) << k;
        EXPECT_TRUE(store.find("zh", k).has_value()) << k;
    }
}

TEST(CliLocalisedHelp, RootHelpListsCommandsInOrderWithHelpLast) {
    LocaleGuard en("en");
    // The guard has to be in place before this call, since the texts are put into the tree in the
    // language current at that moment.
    Command tree = localize_command_tree();
    std::string help = subcommand_path_help(tree, {});
    EXPECT_TRUE(
        help.starts_with("Tavik CLI daemon — AI assistant in your terminal\n\nUsage: tavik [OPTIONS] <COMMAND>\n"))
        << help;
    // The search bound starts at the heading, and each command found becomes the bound for the
    // next one, so a swapped pair fails.
    std::size_t last = pos_of(help, "Commands:");
    for (auto name : {"start ", "chat ", "login ", "logout ", "whoami ", "status ", "chats ", "stop ", "restart ",
                      "models ", "tools ", "app ", "do ", "config ", "update ", "help "}) {
        // The line feed and indent tie the match to the start of a list row, and the space ending
        // each name keeps `chat ` from matching the `chats` row.
        auto p = pos_of(help, std::string("\n  ") + name);
        EXPECT_GT(p, last) << name;
        last = p;
    }
    EXPECT_LT(pos_of(help, "--lang <LANG>"), pos_of(help, "--log-level <LEVEL>"));
    // The run of spaces is part of the needle, so this also pins the column where the descriptions
    // start.
    EXPECT_LT(pos_of(help, "--log-level <LEVEL>"), pos_of(help, "-h, --help               Print help information"));
    pos_of(help, "-V, --version            Print version information");
    pos_of(help, "  help     Print this message or the help of the given subcommand(s)\n");
    // The help ends in one line feed and an empty line follows it, which gives two at the end.
    EXPECT_TRUE(help.ends_with("\n\n"));
}

TEST(CliLocalisedHelp, ChineseRootHelp) {
    LocaleGuard zh("zh");
    Command tree = localize_command_tree();
    std::string help = subcommand_path_help(tree, {});
    EXPECT_TRUE(help.starts_with("Tavik CLI daemon — 终端里的 AI 助手\n")) << help;
    pos_of(help, "显示帮助信息");
}

TEST(CliLocalisedHelp, CommandHelpShowsItsTextsDefaultsAndHelpFlagLast) {
    LocaleGuard en("en");
    Command tree = localize_command_tree();
    std::string chats = subcommand_path_help(tree, Words{"chats"});
    pos_of(chats, "List / search the current user's chats and folders\n\nUsage: tavik chats [OPTIONS]\n");
    pos_of(chats, "--size <SIZE>            Page size, 1~200 [default: 50]");
    pos_of(chats, "--folder-id <FOLDER_ID>  Parent folder ID; 0 means root [default: 0]");
    // Ending on this text shows that the help flag is the last row, after the global options as
    // well.
    EXPECT_TRUE(chats.ends_with("Print help for this subcommand\n\n")) << chats;
    EXPECT_LT(pos_of(chats, "--log-level <LEVEL>"), pos_of(chats, "  -h, --help"));

    std::string models = subcommand_path_help(tree, Words{"models"});
    // The default appears twice: once in the description text, once in the suffix built from the
    // argument's default value.
    pos_of(models, "Page size, 1~200 (default 30) [default: 30]");

    // `--folder-id` keeps its declared place after `--branch-id` in the chat help.
    std::string chat = subcommand_path_help(tree, Words{"chat"});
    EXPECT_LT(pos_of(chat, "--branch-id"), pos_of(chat, "--folder-id"));
    EXPECT_LT(pos_of(chat, "--folder-id"), pos_of(chat, "--tool"));
    pos_of(chat, "Arguments:\n  [MESSAGE]  Initial message;");
}

TEST(CliLocalisedHelp, GroupsHaveTheirOwnHelpCommand) {
    LocaleGuard en("en");
    Command tree = localize_command_tree();
    for (auto group : {"config", "app"}) {
        const Command& g = *tree.subcommand_named(group);
        // Fatal on purpose: calling back() on an empty vector is undefined.
        ASSERT_FALSE(g.subcommands.empty());
        const Command& help = g.subcommands.back();
        EXPECT_EQ(help.name, "help");
        EXPECT_EQ(help.about, "Print this message or the help of the given subcommand(s)");
        // The size is tested first so that index 0 is read only when it exists. One argument in
        // total also means that `help` carries no help flag of its own.
        EXPECT_TRUE(effective_args(help).size() == 1 && effective_args(help)[0].id == "subcommand") << group;
        for (const auto& sub : g.subcommands) {
            // `help` has only its positional, so the check for a closing help flag would fail on
            // it.
            if (sub.name == "help") continue;
            auto args = effective_args(sub);
            ASSERT_FALSE(args.empty());
            EXPECT_EQ(args.back().id, "help_flag") << sub.name;
            EXPECT_EQ(args.back().help, "Print help for this subcommand") << sub.name;
        }
    }
    std::string show = subcommand_path_help(tree, Words{"app", "show"});
    pos_of(show, "  [TARGET]\n");  // no text for the target of `show`
    std::string add = subcommand_path_help(tree, Words{"config", "add-to-path"});
    pos_of(add, "Preview changes only; do not write registry / rc file");
    std::string set_lang = subcommand_path_help(tree, Words{"config", "set-lang"});
    pos_of(set_lang, "[LANG]  Language code: en or zh");
}

TEST(CliLocalisedHelp, PathWalkStopsAtTheDeepestMatch) {
    LocaleGuard en("en");
    Command tree = localize_command_tree();
    EXPECT_EQ(subcommand_path_help(tree, Words{"app", "nonsense"}), subcommand_path_help(tree, Words{"app"}));
    // The walk ends at the first word that doesn't match. `chats` after `nonsense` is not looked
    // at, though it names a command, and the root help comes out.
    EXPECT_EQ(subcommand_path_help(tree, Words{"nonsense", "chats"}), subcommand_path_help(tree, {}));
    // `chats` has no subcommand `more`, so the extra word changes nothing.
    EXPECT_EQ(subcommand_path_help(tree, Words{"chats", "more"}), subcommand_path_help(tree, Words{"chats"}));
    pos_of(subcommand_path_help(tree, Words{"config", "get-lang"}), "Usage: tavik config get-lang [OPTIONS]\n");
}

TEST(CliLocalisedHelpDeathTest, AMissingNameStopsTheWalk) {
    Command tree = build_command_tree();
    // The statement runs in a child process, which has to die with this text on stderr. `config`
    // and `clear-path` must exist for the walk to reach the missing argument.
    EXPECT_DEATH(tree.find_subcommand("config").find_subcommand("clear-path").find_arg("remove"),
                 "Argument `remove` is undefined");
    EXPECT_DEATH(tree.find_subcommand("config").find_subcommand("get-paths"), "Command `get-paths` is undefined");
}

// The whole front half of the program entry: what is printed and the status.
struct EntryCase {
    Words words;
    int status;
    std::string stdout_start;  // empty: nothing on stdout
    std::string stderr_part;   // empty: nothing on stderr
};

TEST(CliEntry, HelpVersionAndUsageErrorPaths) {
    LocaleGuard en("en");
    const std::string root = "Tavik CLI daemon — AI assistant in your terminal\n\nUsage: tavik [OPTIONS] <COMMAND>\n";
    // Rows differ by the tree that answers. `-yh` is no whole trigger word, so the built-in tree
    // answers in its own Chinese text although the UI language is English. `start -V` does pick
    // the localised tree but fails with 2, as `start` has no such flag. `help nonsense` still
    // gives the root help and 0, while `bogus` alone is a usage error.
    const std::vector<EntryCase> cases = {
        {{}, 0, root, ""},
        {{"--lang", "zh"}, 0, root, ""},
        {{"--log-level", "start"}, 0, root, ""},
        {{"help"}, 0, root, ""},
        {{"help", "nonsense"}, 0, root, ""},
        {{"-h"}, 0, root, ""},
        {{"-V"}, 0, "tavik 0.2.0\n", ""},
        {{"--version"}, 0, "tavik 0.2.0\n", ""},
        {{"start", "-V"}, 2, "", "error: unexpected argument '-V' found"},
        {{"bogus"}, 2, "", "unrecognized subcommand 'bogus'"},
        {{"config"}, 0, "Global configuration (language, PATH", ""},
        {{"app"}, 0, "Manage Python apps (CLI mode)", ""},
        {{"help", "chats"}, 0, "List / search the current user's chats", ""},
        {{"chats", "--help"}, 0, "List / search the current user's chats", ""},
        {{"chats", "-h"}, 0, "List / search the current user's chats", ""},
        {{"config", "help", "get-lang"}, 0, "Show current language setting", ""},
        {{"config", "help"}, 0, "Global configuration (language, PATH", ""},
        {{"app", "help", "run"}, 0, "Run a PYTHON app locally", ""},
        {{"app", "uninstall", "demo", "-yh"}, 0, "卸载本地已安装的 Python App", ""},
        {{"start", "-dh"}, 0, "Usage: tavik start [OPTIONS]\n", ""},
        {{"chats", "--size", "ten"}, 2, "", "invalid value 'ten' for '--size <SIZE>'"},
        {{"config", "set-lang", "en", "zh"}, 2, "", "unexpected argument 'zh' found"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& w : c.words) line += w + " ";
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        auto got = resolve_command_line(argv_of(c.words));
        // Both captures are ended before the first ASSERT; an early return would otherwise leave
        // one open for the next test.
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        // Each row is a line that ends in output, so a record coming back is a failure, and
        // error() may be read only without one.
        ASSERT_FALSE(got.has_value()) << line;
        EXPECT_EQ(got.error(), c.status) << line;
        // Every string starts with the empty string, so starts_with would accept stray output
        // here; silence needs its own comparison.
        if (c.stdout_start.empty())
            EXPECT_EQ(out, "") << line;
        else
            EXPECT_TRUE(out.starts_with(c.stdout_start)) << line << "\n" << out;
        // The same holds for stderr: find of an empty string succeeds at offset 0.
        if (c.stderr_part.empty())
            EXPECT_EQ(err, "") << line;
        else
            EXPECT_NE(err.find(c.stderr_part), std::string::npos) << line << "\n" << err;
    }
}

// A lone version flag is answered without a tree; what it prints must stay what both trees'
// parsers print for it, in either language.
TEST(CliEntry, ALoneVersionFlagPrintsWhatTheParsersPrint) {
    for (const char* locale : {"en", "zh"}) {
        LocaleGuard guard(locale);
        for (const char* flag : {"-V", "--version"}) {
            const Words args = argv_of({flag});
            auto built_in = parse_args(build_command_tree(), args);
            auto localised = parse_args(localize_command_tree(), args);
            // Fatal checks, because error() on a result that holds a value is undefined.
            ASSERT_FALSE(built_in.has_value());
            ASSERT_FALSE(localised.has_value());
            EXPECT_EQ(built_in.error().kind, ErrorKind::DisplayVersion);
            EXPECT_EQ(localised.error().kind, ErrorKind::DisplayVersion);
            // parse_args hands its text back, whereas resolve_command_line prints it, so only the
            // latter needs a capture.
            testing::internal::CaptureStdout();
            auto got = resolve_command_line(args);
            const std::string out = testing::internal::GetCapturedStdout();
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), 0);
            EXPECT_EQ(out, built_in.error().text) << locale << " " << flag;
            EXPECT_EQ(out, localised.error().text) << locale << " " << flag;
        }
    }
}

TEST(CliEntry, RunnableCommandLinesComeBackAsRecords) {
    testing::internal::CaptureStdout();
    // `--version` as a whole word selects the localised tree, yet after `rollback` it is an option
    // that takes a value, so `3` has to arrive as its text and nothing may be printed.
    auto rollback = resolve_command_line(argv_of({"app", "rollback", "demo", "--version", "3", "-y"}));
    // `chat` has no `help` subcommand, so the word fills its message argument.
    auto chat = resolve_command_line(argv_of({"chat", "help"}));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(rollback.has_value());
    EXPECT_EQ(rollback->command, CliCommand(command::App{AppCommand(app_command::Rollback{"demo", "3", true})}));
    ASSERT_TRUE(chat.has_value());
    EXPECT_EQ(std::get<command::Chat>(chat->command).args.message, "help");
}

}  // namespace
}  // namespace tavik::cli
