#pragma once
// The engine: matches a list of words against a command tree. It knows the syntax only —
// `--opt v`, `--opt=v`, `-p 3000`, `-p3000`, `-p=3000`, short clusters (`-yf`), `--` ending the
// options — and each value's type; what a value means is left to the command handlers.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavik/cli/command.hpp"
#include "tavik/cli/values.hpp"

namespace tavik::cli {

enum class ErrorKind {
    DisplayHelp,                               // -h/--help or a `help` subcommand: stdout, status 0
    DisplayVersion,                            // -V/--version: stdout, status 0
    DisplayHelpOnMissingArgumentOrSubcommand,  // a bare command that shows its help instead
    MissingSubcommand,
    InvalidSubcommand,  // a word where a subcommand was expected, or an unknown name at extraction
    UnknownArgument,    // an option the command does not define, or a surplus positional
    InvalidValue,       // a value its type rejects
    MissingValue,       // an option without its value
    UnexpectedValue,    // a value given to a flag
    ArgumentUsedTwice,
    MissingRequiredArgument,
};

struct ParseError {
    ErrorKind kind;
    std::string message;  // the error itself, without decoration ("invalid value 'x' for ...")
    std::string text;     // the whole output as printed, ending in a line feed

    bool to_stdout() const { return kind == ErrorKind::DisplayHelp || kind == ErrorKind::DisplayVersion; }
    int exit_status() const { return to_stdout() ? 0 : 2; }
};

// Prints the error in the parser's standard form (help and version on stdout, everything else
// on stderr; a failed write is ignored) and returns the exit status it stands for.
int print_parse_error(const ParseError& error);

// The parse result of one command level. Values are taken out as they are read, so each
// argument is read exactly once.
class Matches {
public:
    struct Entry {
        std::vector<Value> values;
    };

    bool contains(std::string_view id) const { return args_.find(id) != args_.end(); }
    const Entry* find(std::string_view id) const;

    // The single value of `id`, if any; a stored type other than T is a definition fault.
    template <class T>
    std::optional<T> take_one(std::string_view id);
    template <class T>
    std::vector<T> take_many(std::string_view id);

    std::string_view subcommand_name() const { return sub_name_; }
    Matches* subcommand_matches() { return sub_.get(); }
    // The chosen subcommand and its own matches, moved out.
    std::optional<std::pair<std::string, Matches>> take_subcommand();

    // Engine side.
    Entry& entry(const std::string& id) { return args_[id]; }
    void set_subcommand(std::string name, std::unique_ptr<Matches> m) {
        sub_name_ = std::move(name);
        sub_ = std::move(m);
    }

private:
    std::map<std::string, Entry, std::less<>> args_;
    std::string sub_name_;
    std::unique_ptr<Matches> sub_;
};

// A typed read whose type differs from what the argument's parser stores: a fault of the
// definitions, never of the input. Stops the program.
[[noreturn]] void definition_mismatch(std::string_view id, std::string_view detail);

template <class T>
std::optional<T> Matches::take_one(std::string_view id) {
    auto it = args_.find(id);
    if (it == args_.end() || it->second.values.empty()) return std::nullopt;
    Value v = std::move(it->second.values.front());
    args_.erase(it);
    if (auto* p = std::get_if<T>(&v)) return std::move(*p);
    definition_mismatch(id, "Could not downcast to the type asked for");
}

template <class T>
std::vector<T> Matches::take_many(std::string_view id) {
    std::vector<T> out;
    auto it = args_.find(id);
    if (it == args_.end()) return out;
    for (auto& v : it->second.values) {
        auto* p = std::get_if<T>(&v);
        if (!p) definition_mismatch(id, "Could not downcast to the type asked for");
        out.push_back(std::move(*p));
    }
    args_.erase(it);
    return out;
}

// Parses `args` (the first element is the program path, which only names the program in usage
// lines) against `root`.
std::expected<Matches, ParseError> parse_args(const Command& root, std::span<const std::string> args);

// The decorated text of a usage error as it is printed: "error: <message>", the usage line of
// the command the error belongs to, and the hint to ask for help when that command has a help flag.
std::string format_usage_error(std::string_view message, const std::string& usage, bool has_help_flag);

}  // namespace tavik::cli
