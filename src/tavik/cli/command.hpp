#pragma once
// The definition side of our command-line parser: a tree of commands, each with its arguments
// and subcommands, held as plain data so that the same engine parses both the built-in tree and
// the localised copy whose texts have been swapped.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::cli {

// What an argument does when it is met on the command line.
enum class ArgAction {
    Set,      // takes one value, at most once
    Append,   // takes one value per occurrence, values kept in order
    SetTrue,  // a flag: no value; true when given
    Help,     // shows the help of the command it belongs to
    Version,  // shows "<name> <version>"
};

// The type a value is converted to; the parser checks only the type's own syntax and range.
enum class ValueKind { Text, Bool, U16, U32, I64, F32 };

struct Arg {
    std::string id;
    char short_name = 0;     // 0: none
    std::string long_name;   // empty: positional (when `positional`) or short only
    std::string value_name;  // shown as <VALUE_NAME>
    std::string help;
    ArgAction action = ArgAction::Set;
    ValueKind kind = ValueKind::Text;
    std::optional<std::string> default_value;  // text, converted like a given value
    bool positional = false;
    bool multiple = false;  // a positional that takes all remaining words
    bool global = false;    // defined on the root, accepted at every depth

    bool takes_value() const { return action == ArgAction::Set || action == ArgAction::Append; }

    // Builders keep the tree definitions short and readable.
    static Arg option(std::string id, ValueKind kind = ValueKind::Text);
    static Arg flag(std::string id);
    static Arg positional_arg(std::string id);
    Arg& short_flag(char c) {
        short_name = c;
        return *this;
    }
    Arg& value(std::string name) {
        value_name = std::move(name);
        return *this;
    }
    Arg& with_help(std::string text) {
        help = std::move(text);
        return *this;
    }
    Arg& with_default(std::string text) {
        default_value = std::move(text);
        return *this;
    }
    Arg& repeatable() {
        action = ArgAction::Append;
        return *this;
    }
    Arg& make_global() {
        global = true;
        return *this;
    }
};

struct Command {
    std::string name;
    std::string about;
    std::vector<Arg> args;
    std::vector<Command> subcommands;
    std::optional<std::string> version;
    bool subcommand_required = false;
    bool help_when_bare = false;  // no words at this level: show the help instead of an error
    // The parser's own help flag (-h/--help), `help` subcommand and version flag (-V/--version,
    // only where `version` is set). The localised tree switches them off and adds its own.
    bool auto_help_flag = true;
    bool auto_help_subcommand = true;
    bool auto_version_flag = true;

    explicit Command(std::string n = {}) : name(std::move(n)) {}

    Command& arg(Arg a) {
        args.push_back(std::move(a));
        return *this;
    }
    Command& subcommand(Command c) {
        subcommands.push_back(std::move(c));
        return *this;
    }
    Command& with_about(std::string text) {
        about = std::move(text);
        return *this;
    }

    // Lookups used by the localisers: a missing name or id is a fault of the definitions and
    // stops the program ("Command `x` is undefined", "Argument `x` is undefined").
    Command& find_subcommand(std::string_view name);
    Arg& find_arg(std::string_view id);
    const Command* subcommand_named(std::string_view name) const;

    void disable_help_flag_recursive();
    void disable_help_subcommand_recursive();
    void disable_version_flag_recursive();
};

// The arguments the engine actually sees on a command: the declared ones followed by the
// parser's automatic help and version flags where they are switched on.
std::vector<Arg> effective_args(const Command& cmd);
// The declared subcommands, plus the parser's automatic `help` subcommand where it applies.
bool has_auto_help_subcommand(const Command& cmd);

// The usage form of an argument as error messages and help show it: "--size <SIZE>", "-y",
// "[TARGET]".
std::string arg_display(const Arg& a);

}  // namespace tavik::cli
