// Command lines of the built-in tree and the records (or error kinds) they give.

#include "tavik/cli/records.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <variant>

#include <gtest/gtest.h>

#include "tavik/cli/entry.hpp"
#include "tavik/cli/localized.hpp"
#include "tavik/cli/tree.hpp"

namespace tavik::cli {
namespace {

using Words = std::vector<std::string>;

// Puts the program name in front, so the tables below list just the words after it.
std::expected<Cli, ParseError> parse(Words words) {
    words.insert(words.begin(), "tavik");
    return parse_command_line(words);
}

// Wraps a command in a full Cli. Without the last two arguments the root options are expected to
// be absent.
Cli cli_of(CliCommand c, OptText lang = std::nullopt, OptText log_level = std::nullopt) {
    return Cli{std::move(lang), std::move(log_level), std::move(c)};
}

// Starts from the record's defaults and changes what the callback sets, so a case names just the
// fields that differ. R can't be deduced from a lambda, hence the explicit edited<a::Generate>.
template <class R>
R edited(std::function<void(R&)> f) {
    R r{};
    f(r);
    return r;
}

// These helpers wrap a record in as many layers as the parser's result has, so that the expected
// and actual values compare as whole Cli objects.
CliCommand chat(std::function<void(ChatArgs&)> f) { return command::Chat{edited<ChatArgs>(f)}; }
CliCommand chats(std::function<void(command::Chats&)> f) { return edited<command::Chats>(f); }
CliCommand models(std::function<void(command::Models&)> f) { return edited<command::Models>(f); }
CliCommand app(AppCommand a) { return command::App{std::move(a)}; }
CliCommand cfg(ConfigCommand c) { return command::Config{std::move(c)}; }
// The underscore is needed because `do` is a keyword.
CliCommand do_(std::function<void(DoArgs&)> f) { return command::Do{edited<DoArgs>(f)}; }

// One accepted line and the complete record it must give; a field set by mistake fails the case
// too.
struct Ok {
    Words words;
    Cli expected;
};

// Runs the whole path from words to record. The expected values rely on the records' defaults, so
// the table also checks that those agree with the tree's: `models` must give page 1 and size 30.
TEST(CliRecords, CommandLinesGiveTheirRecords) {
    namespace a = app_command;
    namespace c = config_command;
    // The numeric cases sit at the edges of their types. "010" is read as decimal 10, not octal 8,
    // and "+65535" shows that a leading plus sign is accepted at the 16-bit maximum.
    const std::vector<Ok> cases = {
        // start: defaults, short and attached forms
        {{"start"}, cli_of(command::Start{3000, "127.0.0.1", false})},
        {{"start", "-p", "0"}, cli_of(command::Start{0, "127.0.0.1", false})},
        {{"start", "-p3000", "-d"}, cli_of(command::Start{3000, "127.0.0.1", true})},
        {{"start", "-p=8080", "--host=0.0.0.0"}, cli_of(command::Start{8080, "0.0.0.0", false})},
        {{"start", "--port", "010", "--detach"}, cli_of(command::Start{10, "127.0.0.1", true})},
        {{"start", "--port=+65535"}, cli_of(command::Start{65535, "127.0.0.1", false})},
        // chat
        {{"chat"}, cli_of(chat([](ChatArgs&) {}))},
        {{"chat", "--oneshot"}, cli_of(chat([](ChatArgs& x) { x.oneshot = true; }))},
        {{"chat", "two words"}, cli_of(chat([](ChatArgs& x) { x.message = "two words"; }))},
        {{"chat", "help"}, cli_of(chat([](ChatArgs& x) { x.message = "help"; }))},
        {{"chat", "--", "-5"}, cli_of(chat([](ChatArgs& x) { x.message = "-5"; }))},
        {{"chat", "-m", "a", "--model", "b"}, cli_of(chat([](ChatArgs& x) {
             // The short and long spellings append to one list, in the order typed.
             x.model = {"a", "b"};
         }))},
        {{"chat", "-ma", "-m=b"}, cli_of(chat([](ChatArgs& x) {
             // With a short option the value may be attached directly or after an equals sign,
             // which isn't part of the value: "-m=b" gives "b".
             x.model = {"a", "b"};
         }))},
        {{"chat", "--tool", "a", "--tool", "b,c", "--user-file", "-"}, cli_of(chat([](ChatArgs& x) {
             // Lists grow by repeating the option. A comma doesn't split a value, so "b,c" remains
             // one entry.
             x.tool = {"a", "b,c"};
             // A lone dash counts as a value and not as an option.
             x.user_file = {"-"};
         }))},
        {{"chat", "--temperature=-0.5", "--nucleus-sampling", "1e-2", "--presence-penalty=inf", "--frequency-penalty",
          ".5"},
         cli_of(chat([](ChatArgs& x) {
             // The negative number is attached with an equals sign; as a separate word it would be
             // taken for an option, which the error table below checks.
             x.temperature = -0.5f;
             x.nucleus_sampling = 0.01f;
             // The words for infinity are valid floats here, so code that uses the value can't
             // assume it is finite.
             x.presence_penalty = std::numeric_limits<float>::infinity();
             x.frequency_penalty = 0.5f;
         }))},
        {{"chat", "--chat-id=-9223372036854775808", "--branch-id", "9223372036854775807", "--folder-id", "7"},
         cli_of(chat([](ChatArgs& x) {
             // The lowest 64-bit value shows that the sign is parsed together with the digits; the
             // digits without the sign would be one above the maximum.
             x.chat_id = std::numeric_limits<std::int64_t>::min();
             x.branch_id = std::numeric_limits<std::int64_t>::max();
             x.folder_id = 7;
         }))},
        {{"chat", "--video-generate-audio", "false", "--video-duration", "4294967295", "--maximum-token-count", "0"},
         cli_of(chat([](ChatArgs& x) {
             // An explicit false must arrive as a filled optional, which isn't equal to an absent
             // one.
             x.video_generate_audio = false;
             // The largest 32-bit unsigned value, 2^32 - 1.
             x.video_duration = 4294967295u;
             // Zero counts as given, so the optional is filled.
             x.maximum_token_count = 0u;
         }))},
        {{"chat", "--reasoning-effort", "whatever", "--image-size", "", "--plain", "--no-color", "--use-knowledge"},
         cli_of(chat([](ChatArgs& x) {
             // The effort is free text at this stage; an unknown word is stored and not refused.
             x.reasoning_effort = "whatever";
             // An empty word is a given value, so the field holds an empty string and not nullopt.
             x.image_size = "";
             x.plain = x.no_color = x.use_knowledge = true;
         }))},
        // account, chat list, daemon control
        {{"login", "--code", "123"}, cli_of(command::Login{LoginArgs{std::nullopt, "123", std::nullopt}})},
        {{"logout", "--all"}, cli_of(command::Logout{true})},
        {{"whoami"}, cli_of(command::Whoami{})},
        {{"chats"}, cli_of(command::Chats{})},
        {{"chats", "--size", "500", "--page", "0", "--order", "EARLIEST", "--folder-id=-3"},
         cli_of(chats([](command::Chats& x) {
             // Neither the large size nor page 0 is limited here; just the range of the type
             // applies.
             x.size = 500;
             x.page = 0;
             x.order = "EARLIEST";
             // Folder ids are signed, and the negative one again needs the attached form.
             x.folder_id = -3;
         }))},
        {{"chats", "--name", "x", "--pinned", "--json"}, cli_of(chats([](command::Chats& x) {
             x.name = "x";
             x.pinned = x.json = true;
         }))},
        {{"stop", "-f", "--all"}, cli_of(command::Stop{true, true})},
        {{"stop", "--all"}, cli_of(command::Stop{false, true})},
        {{"restart", "-f"}, cli_of(command::Restart{true})},
        // catalogue
        {{"models"}, cli_of(command::Models{})},
        {{"models", "--page", "0", "--size", "500", "--input-modalities", "text,image", "--free"},
         cli_of(models([](command::Models& x) {
             // Page 0 is stored as typed, not raised to the default of 1.
             x.page = 0;
             x.size = 500;
             // The comma-separated modalities stay a single string; splitting them is left to the
             // reader of the record.
             x.input_modalities = "text,image";
             x.free = true;
         }))},
        {{"tools", "--json", "--keyword", "git"}, cli_of(command::Tools{"git", true})},
        {{"tools", "--keyword", "git", "--json"}, cli_of(command::Tools{"git", true})},
        // do
        {{"do"}, cli_of(do_([](DoArgs&) {}))},
        {{"do", "find process on port 3000", "--dry-run", "--no-create", "--model", "m", "--name", "n"},
         cli_of(do_([](DoArgs& x) {
             // The intent is one word of the command line, spaces included. Two separate words
             // would be an error, as `do a b` shows below.
             x.intent = "find process on port 3000";
             x.dry_run = x.no_create = true;
             x.model = "m";
             x.name = "n";
         }))},
        // update
        {{"update"}, cli_of(command::Update{false})},
        {{"update", "--check"}, cli_of(command::Update{true})},
        // app
        {{"app", "list"}, cli_of(app(a::List{}))},
        {{"app", "list", "--size", "0", "--statuses", "DRAFT,ACTIVE"},
         cli_of(app(a::List{"DRAFT,ACTIVE", std::nullopt, 1, 0, false}))},
        {{"app", "create", "--name", "n", "--description", "", "--folder", "3"}, cli_of(app(a::Create{"n", "", "3"}))},
        {{"app", "show", "demo", "--json"}, cli_of(app(a::Show{"demo", true}))},
        {{"app", "save", "demo", "--file", "-", "--change-summary="}, cli_of(app(a::Save{"demo", "-", ""}))},
        {{"app", "versions"}, cli_of(app(a::Versions{}))},
        {{"app", "version-show", "v1"}, cli_of(app(a::VersionShow{"v1", false}))},
        {{"app", "rollback", "demo", "--version", "3", "-y"}, cli_of(app(a::Rollback{"demo", "3", true}))},
        {{"app", "generate", "demo"}, cli_of(app(edited<a::Generate>([](a::Generate& g) { g.target = "demo"; })))},
        {{"app", "generate", "--include-current", "--mode", "weird", "--tool", "a", "--tool", "a,b",
          "--temperature=-0.5", "--max-tokens", "7", "--message-window", "0"},
         cli_of(app(edited<a::Generate>([](a::Generate& g) {
             // include_current isn't set here although the option is on the line, because the
             // record already starts as true.
             g.mode = "weird";
             g.tool = {"a", "a,b"};
             g.temperature = -0.5f;
             g.max_tokens = 7u;
             // A window of 0 has to stay distinct from no window at all.
             g.message_window = 0u;
         })))},
        {{"app", "discuss", "demo"}, cli_of(app(edited<a::Discuss>([](a::Discuss& d) { d.target = "demo"; })))},
        {{"app", "discuss", "--effort", "high", "--user-file", "f"}, cli_of(app(edited<a::Discuss>([](a::Discuss& d) {
             // Mode stays empty, since `discuss` has no default to fill in.
             d.effort = "high";
             d.user_file = {"f"};
         })))},
        {{"app", "run", "demo", "--input", "{\"a\":1}"}, cli_of(app(a::Run{"demo", "{\"a\":1}"}))},
        {{"app", "stop"}, cli_of(app(a::Stop{}))},
        {{"app", "uninstall", "--all", "-y"}, cli_of(app(a::Uninstall{std::nullopt, true, true}))},
        {{"app", "uninstall", "demo", "-y"}, cli_of(app(a::Uninstall{"demo", true, false}))},
        // config
        {{"config", "get-lang"}, cli_of(cfg(c::GetLang{}))},
        {{"config", "set-lang"}, cli_of(cfg(c::SetLang{}))},
        {{"config", "set-lang", "EN"}, cli_of(cfg(c::SetLang{"EN"}))},
        {{"config", "set-default-model", "anthropic/claude-sonnet-4-20250514"},
         cli_of(cfg(c::SetDefaultModel{"anthropic/claude-sonnet-4-20250514"}))},
        {{"config", "unset-default-model"}, cli_of(cfg(c::UnsetDefaultModel{}))},
        {{"config", "add-to-path", "--remove", "--system", "--dry-run"}, cli_of(cfg(c::AddToPath{true, true, true}))},
        {{"config", "get-path", "--system"}, cli_of(cfg(c::GetPath{true}))},
        {{"config", "clear-path", "--dry-run"}, cli_of(cfg(c::ClearPath{false, true}))},
        // global options at any depth, values unchecked
        {{"status", "--lang", "zh"}, cli_of(command::Status{}, "zh")},
        {{"--lang", "zh", "status"}, cli_of(command::Status{}, "zh")},
        {{"--lang=fr", "--log-level", "loud", "status"}, cli_of(command::Status{}, "fr", "loud")},
        {{"app", "list", "--lang", "zh"}, cli_of(app(a::List{}), "zh")},
        {{"config", "get-path", "--log-level=debug"}, cli_of(cfg(c::GetPath{}), std::nullopt, "debug")},
    };
    // One test covers the table, so each message carries the command line to show which case
    // failed.
    for (const auto& c : cases) {
        auto got = parse(c.words);
        std::string line;
        for (const auto& w : c.words) line += w + " ";
        // An assertion, because reading *got after a failed parse would be undefined. It ends the
        // test at that case, so later cases don't run; the error text is streamed on failure
        // alone.
        ASSERT_TRUE(got.has_value()) << line << "\n" << got.error().text;
        EXPECT_EQ(*got, c.expected) << line;
    }
}

// A temperature of 9, a window of 500 and a duration of 0 pass unchanged, so limits on such values
// have to be applied after parsing.
TEST(CliRecords, NoRangeBeyondTheTypeIsApplied) {
    auto got = parse({"chat", "--temperature", "9", "--message-window-size", "500", "--video-duration", "0"});
    ASSERT_TRUE(got.has_value());
    // A reference into `got`, valid as long as `got` lives. std::get throws if another command was
    // produced, which also fails the test.
    const auto& a = std::get<command::Chat>(got->command).args;
    // Comparing an optional with a plain value is false when it is empty, so this checks presence
    // and value together.
    EXPECT_EQ(a.temperature, 9.0f);
    EXPECT_EQ(a.message_window_size, 500u);
    EXPECT_EQ(a.video_duration, 0u);
}

// Separate from the table because NaN isn't equal to itself, so comparing whole records would fail
// even for a correct parse.
TEST(CliRecords, NanIsAcceptedForFloats) {
    auto got = parse({"app", "generate", "--nucleus-sampling", "NaN"});
    ASSERT_TRUE(got.has_value());
    // Two steps lead to the record: the outer variant gives App, and its command gives Generate.
    auto& g = std::get<app_command::Generate>(std::get<command::App>(got->command).command);
    // Presence is asserted first, since the next line dereferences the optional.
    ASSERT_TRUE(g.nucleus_sampling.has_value());
    EXPECT_TRUE(std::isnan(*g.nucleus_sampling));
}

// One refused line. An empty phrase means that just the kind and the exit status are checked.
struct Bad {
    Words words;
    ErrorKind kind;
    std::string phrase;  // a part of the message, when the wording is fixed
};

// Covers lines that end without a record, which includes help and version requests besides real
// mistakes.
TEST(CliRecords, UsageErrorsHaveTheirKind) {
    using E = ErrorKind;
    // A negative number changes its error with its form: in `--port -1` the second word looks like
    // an option, so the value is missing, while `--port=-1` reaches the conversion and is invalid.
    // Range cases lie one past the type's limit, such as 65536 for 16 bits and 4294967296 for 32
    // bits. An option repeated before and after the subcommand counts as used twice, because it is
    // the same root option.
    const std::vector<Bad> cases = {
        {{"start", "-V"}, E::UnknownArgument, "unexpected argument '-V' found"},
        {{"status", "-V"}, E::UnknownArgument, ""},
        {{"start", "--port", "65536"}, E::InvalidValue, "invalid value '65536' for '--port <PORT>'"},
        {{"start", "--port", "-1"}, E::MissingValue, ""},
        {{"start", "--port=-1"}, E::InvalidValue, ""},
        {{"start", "--port"}, E::MissingValue, "a value is required for '--port <PORT>'"},
        {{"chats", "--size", "ten"}, E::InvalidValue, "invalid value 'ten' for '--size <SIZE>'"},
        {{"chats", "--size", "4294967296"}, E::InvalidValue, ""},
        {{"chats", "--size="}, E::InvalidValue, "invalid value '' for '--size <SIZE>'"},
        {{"chats", "--size", "1.5"}, E::InvalidValue, ""},
        {{"chats", "--size", " 5"}, E::InvalidValue, ""},
        {{"models", "--page", "-1"}, E::MissingValue, ""},
        {{"models", "--size", "4294967296"}, E::InvalidValue, ""},
        {{"models", "--free=true"}, E::UnexpectedValue, ""},
        {{"app", "list", "--json", "--json"},
         E::ArgumentUsedTwice,
         "the argument '--json' cannot be used multiple times"},
        {{"app", "list", "--size=-1"}, E::InvalidValue, ""},
        {{"app", "show", "a", "b"}, E::UnknownArgument, ""},
        {{"app", "generate", "demo", "free prompt", "x"}, E::UnknownArgument, ""},
        {{"app", "nope"}, E::InvalidSubcommand, ""},
        {{"chat", "--temperature", "-0.5"}, E::MissingValue, ""},
        {{"chat", "--temperature", "0x10"}, E::InvalidValue, ""},
        {{"chat", "--temperature", "1 "}, E::InvalidValue, ""},
        {{"chat", "--chat-id", "1", "--chat-id", "2"}, E::ArgumentUsedTwice, ""},
        {{"chat", "--chat-id", "-9223372036854775808"}, E::MissingValue, ""},
        {{"chat", "--chat-id=9223372036854775808"}, E::InvalidValue, ""},
        {{"chat", "--video-generate-audio"}, E::MissingValue, ""},
        {{"chat", "--video-generate-audio", "yes"}, E::InvalidValue, ""},
        {{"chat", "--video-generate-audio", "True"}, E::InvalidValue, ""},
        {{"chat", "two", "words"}, E::UnknownArgument, ""},
        {{"chat", "-5"}, E::UnknownArgument, ""},
        {{"chat", "--Model", "x"}, E::UnknownArgument, ""},
        {{"do", "a", "b"}, E::UnknownArgument, ""},
        {{"do", "-m", "x"}, E::UnknownArgument, ""},
        {{"whoami", "--all"}, E::UnknownArgument, ""},
        {{"config", "set-lang", "en", "zh"}, E::UnknownArgument, ""},
        {{"config", "get-lang", "extra"}, E::UnknownArgument, ""},
        {{"config", "get-path", "--dry-run"}, E::UnknownArgument, ""},
        {{"config", "clear-path", "--remove"}, E::UnknownArgument, ""},
        {{"config", "add-to-path", "--system", "--system"}, E::ArgumentUsedTwice, ""},
        {{"--lang", "zh", "--lang", "en", "status"}, E::ArgumentUsedTwice, ""},
        {{"--lang", "zh", "status", "--lang", "en"}, E::ArgumentUsedTwice, ""},
        {{"Status"}, E::InvalidSubcommand, "unrecognized subcommand 'Status'"},
        {{"--nope", "status"}, E::UnknownArgument, ""},
        {{"--lang"}, E::MissingValue, ""},
        // incomplete command lines: the entry shows the localised help for these
        {{}, E::DisplayHelpOnMissingArgumentOrSubcommand, ""},
        {{"--lang", "zh"}, E::MissingSubcommand, ""},
        {{"app"}, E::DisplayHelpOnMissingArgumentOrSubcommand, ""},
        {{"config"}, E::DisplayHelpOnMissingArgumentOrSubcommand, ""},
        // the parser's own help and version
        {{"-V"}, E::DisplayVersion, ""},
        {{"--version"}, E::DisplayVersion, ""},
        {{"app", "uninstall", "demo", "-yh"}, E::DisplayHelp, ""},
        {{"start", "-dh"}, E::DisplayHelp, ""},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& w : c.words) line += w + " ";
        auto got = parse(c.words);
        // The error may be read just when there is no value, so a line that parses by mistake ends
        // the test here.
        ASSERT_FALSE(got.has_value()) << line;
        EXPECT_EQ(got.error().kind, c.kind) << line << "\n" << got.error().text;
        // The condition covers both comparisons: plain help and version exit with 0, the rest with
        // 2. Help shown because a subcommand is missing has a kind of its own and counts among the
        // failures.
        EXPECT_EQ(got.error().exit_status(), c.kind == E::DisplayHelp || c.kind == E::DisplayVersion ? 0 : 2) << line;
        if (!c.phrase.empty()) {
            // Searches the full text instead of the bare message, so the phrase may stand anywhere
            // in what the user sees.
            EXPECT_NE(got.error().text.find(c.phrase), std::string::npos) << line << "\n" << got.error().text;
        }
    }
}

// Version output travels as an error value, so a caller must look at the kind before treating a
// missing record as a failure.
TEST(CliRecords, VersionIsNameAndNumber) {
    auto got = parse({"-V"});
    ASSERT_FALSE(got.has_value());
    // Compared in full, with the final newline, so a new version number has to be entered here as
    // well.
    EXPECT_EQ(got.error().text, "tavik 0.2.0\n");
    EXPECT_TRUE(got.error().to_stdout());
}

// Fixes the layout exactly: the message, a blank line, the usage, a blank line and the hint. The
// usage names `chats`, the command where the parser failed, while errors raised during extraction
// show the root's usage.
TEST(CliRecords, UsageErrorTextCarriesUsageAndHint) {
    auto got = parse({"chats", "--size", "ten"});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text,
              "error: invalid value 'ten' for '--size <SIZE>': invalid digit found in string\n\n"
              "Usage: tavik chats [OPTIONS]\n\n"
              "For more information, try '--help'.\n");
}

// Reaches the error branches of records.cpp that a matching tree doesn't trigger, by giving the
// conversion matches that disagree with it. Each block has its own matches, since the conversion
// takes values out of them.
TEST(CliRecords, ExtractionErrorsOfAMismatchedDefinition) {
    Command tree = build_command_tree();
    {
        Words w{"tavik", "app", "list"};
        auto m = parse_args(tree, w);
        ASSERT_TRUE(m.has_value());
        // A definition without the default of `size` leaves the always-present field unfilled.
        m->subcommand_matches()->subcommand_matches()->take_one<std::uint32_t>("size");
        // The size was taken once above, so the read in the `list` branch finds nothing. The
        // record is still filled to its end, and finish then returns the stored error.
        auto cli = Cli::from_arg_matches(*m);
        ASSERT_FALSE(cli.has_value());
        EXPECT_EQ(cli.error().kind, ErrorKind::MissingRequiredArgument);
        // The message names the argument by its id, without the dashes of the option.
        EXPECT_EQ(cli.error().message, "the following required argument was not provided: size");
    }
    {
        // Default-built matches have no subcommand. The absent root options cause no error, so the
        // first failure comes from take_sub.
        Matches empty;
        auto cli = Cli::from_arg_matches(empty);
        ASSERT_FALSE(cli.has_value());
        EXPECT_EQ(cli.error().kind, ErrorKind::MissingSubcommand);
        EXPECT_EQ(cli.error().message, "a subcommand is required but one was not provided");
    }
    {
        // A tree with a command that no branch knows. The parser accepts the line, as it checks
        // against this tree and not the built-in one.
        Command odd("tavik");
        odd.subcommand(Command("frobnicate"));
        Words w{"tavik", "frobnicate"};
        auto m = parse_args(odd, w);
        ASSERT_TRUE(m.has_value());
        auto cli = Cli::from_arg_matches(*m);
        ASSERT_FALSE(cli.has_value());
        EXPECT_EQ(cli.error().kind, ErrorKind::InvalidSubcommand);
        // The wording differs from the parser's own "unrecognized subcommand", which tells the two
        // sources of this kind apart.
        EXPECT_EQ(cli.error().message, "the subcommand 'frobnicate' wasn't recognized");
    }
}

// A wrong type is a mistake in the program and not in the user's input, so it ends the process
// instead of giving a ParseError. GoogleTest runs suites whose name ends in DeathTest before the
// others.
TEST(CliRecordsDeathTest, TypedReadOfTheWrongTypeStops) {
    Command tree = build_command_tree();
    Words w{"tavik", "start"};
    auto m = parse_args(tree, w);
    ASSERT_TRUE(m.has_value());
    // The statement runs in a child process, and the pattern is matched against what that process
    // writes to standard error. Here `port` was stored as a 16-bit number and is asked for as a
    // string.
    EXPECT_DEATH(m->subcommand_matches()->take_one<std::string>("port"),
                 "Mismatch between definition and access of `port`");
}

// The localised tree accepts the same command lines and gives the same records.
TEST(CliRecords, LocalisedTreeGivesTheSameRecords) {
    // Built once and used for each line; parsing leaves the tree reusable.
    Command tree = localize_command_tree();
    // These lines include the program name because they go straight to the parser and not through
    // the helper above. In the `set-lang` line the id `lang` is read twice, from the command's own
    // matches and from the root.
    const std::vector<Words> lines = {
        {"tavik", "chats", "--size", "500"},
        {"tavik", "app", "rollback", "demo", "--version", "3", "-y"},
        {"tavik", "app", "generate", "demo", "--tool", "a"},
        {"tavik", "config", "set-lang", "zh", "--lang", "en"},
        {"tavik", "chat", "help"},
        {"tavik", "start", "-p", "0", "-d"},
    };
    for (const auto& l : lines) {
        auto lm = parse_args(tree, l);
        ASSERT_TRUE(lm.has_value()) << l[1];
        // The conversion goes through the same from_arg_matches, so a renamed id or a changed type
        // in the localised tree would show up here.
        auto localised = Cli::from_arg_matches(*lm);
        // The reference result comes from the normal entry point, so the expected records needn't
        // be written out again.
        auto plain = parse_command_line(l);
        ASSERT_TRUE(localised.has_value());
        ASSERT_TRUE(plain.has_value());
        EXPECT_EQ(*localised, *plain) << l[1];
    }
}

// The parse builds only the top-level commands its line names; every outcome, errors and help
// screens included, is the whole tree's.
TEST(CliRecords, ATreeOfTheNamedCommandsParsesAsTheWholeTree) {
    // Mixes good lines with mistakes, incomplete lines and help requests, since an error text or a
    // help screen could list commands that a partial tree lacks.
    const std::vector<Words> lines = {
        {"tavik", "--log-level", "info", "start", "--port", "0"},
        {"tavik", "start", "-d"},
        {"tavik", "status"},
        {"tavik", "logout", "--all"},
        {"tavik", "chat", "start", "--model", "m", "--model", "n"},  // a value that names a command
        {"tavik", "chats", "--size", "5"},
        {"tavik", "app", "run", "demo", "--input", "{}"},
        {"tavik", "config", "set-lang", "zh"},
        {"tavik", "update", "--check"},
        {"tavik", "Status"},
        {"tavik", "bogus", "start"},
        {"tavik", "start", "--port", "x"},
        {"tavik", "status", "--nope"},
        {"tavik", "--lang"},
        {"tavik", "--lang", "zh"},
        {"tavik"},
        {"tavik", "app"},
        {"tavik", "start", "-dh"},
        {"tavik", "app", "uninstall", "demo", "-yh"},
    };
    for (const auto& l : lines) {
        std::string line;
        for (const auto& w : l) line += w + " ";
        auto whole = parse_args(build_command_tree(), l);
        // Both arms become one expected value: a parser error is copied over as it is, and a
        // successful parse may still fail during extraction.
        auto expected = whole ? Cli::from_arg_matches(*whole) : std::unexpected(whole.error());
        auto got = parse_command_line(l);
        // The outcomes must agree before either side is read, because the branches below take a
        // value or an error from both.
        ASSERT_EQ(got.has_value(), expected.has_value()) << line;
        if (got) {
            EXPECT_EQ(*got, *expected) << line;
        } else {
            EXPECT_EQ(got.error().kind, expected.error().kind) << line;
            // Comparing the text covers the usage lines and help screens, which the kind alone
            // wouldn't tell apart.
            EXPECT_EQ(got.error().text, expected.error().text) << line;
        }
    }
}

}  // namespace
}  // namespace tavik::cli
