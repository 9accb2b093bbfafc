/*
 * Builds the argument definitions of a command tree, looks names up in it and works out what the
 * parser adds on its own. Definitions are made with the builders and adjusted through the lookups
 * that return references, then readers such as the help renderer ask `effective_args` and
 * `has_auto_help_subcommand`. These compute the automatic parts on each call, so the stored tree
 * holds just what was declared.
 */
#include "tavik/cli/command.hpp"

#include <cstdio>
#include <cstdlib>

namespace tavik::cli {

namespace {

// Never returning lets `find_subcommand` and `find_arg` end without a value after their loops. The
// flush comes first because abort need not flush open streams.
[[noreturn]] void definition_fault(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace

// The id gives both names: `dry_run` becomes the long name `dry-run` and the value name `DRY_RUN`.
Arg Arg::option(std::string id, ValueKind kind) {
    Arg a;
    a.long_name = id;
    for (char& c : a.long_name) {
        if (c == '_') c = '-';
    }
    a.value_name = id;
    for (char& c : a.value_name) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    // Moved last, since both names above are copied from `id`.
    a.id = std::move(id);
    a.kind = kind;
    a.action = ArgAction::Set;
    return a;
}

Arg Arg::flag(std::string id) {
    Arg a = option(std::move(id), ValueKind::Bool);
    a.action = ArgAction::SetTrue;
    return a;
}

Arg Arg::positional_arg(std::string id) {
    Arg a = option(std::move(id), ValueKind::Text);
    a.long_name.clear();
    a.positional = true;
    return a;
}

// The reference points into `subcommands`, so adding a sibling command may invalidate it.
Command& Command::find_subcommand(std::string_view n) {
    for (auto& c : subcommands) {
        if (c.name == n) return c;
    }
    definition_fault("Command `" + std::string(n) + "` is undefined");
}

Arg& Command::find_arg(std::string_view id) {
    for (auto& a : args) {
        if (a.id == id) return a;
    }
    definition_fault("Argument `" + std::string(id) + "` is undefined");
}

const Command* Command::subcommand_named(std::string_view n) const {
    for (const auto& c : subcommands) {
        if (c.name == n) return &c;
    }
    return nullptr;
}

void Command::disable_help_flag_recursive() {
    auto_help_flag = false;
    for (auto& c : subcommands) c.disable_help_flag_recursive();
}

void Command::disable_help_subcommand_recursive() {
    auto_help_subcommand = false;
    for (auto& c : subcommands) c.disable_help_subcommand_recursive();
}

void Command::disable_version_flag_recursive() {
    auto_version_flag = false;
    for (auto& c : subcommands) c.disable_version_flag_recursive();
}

namespace {

// -h/--help and -V/--version: the id is the long name.
Arg built_in_flag_arg(const char* name, char short_name, const char* help, ArgAction action) {
    Arg a;
    a.id = name;
    a.short_name = short_name;
    a.long_name = name;
    a.help = help;
    a.action = action;
    return a;
}

}  // namespace

std::vector<Arg> effective_args(const Command& cmd) {
    std::vector<Arg> out = cmd.args;
    if (cmd.auto_help_flag) out.push_back(built_in_flag_arg("help", 'h', "Print help", ArgAction::Help));
    if (cmd.version && cmd.auto_version_flag)
        out.push_back(built_in_flag_arg("version", 'V', "Print version", ArgAction::Version));
    return out;
}

bool has_auto_help_subcommand(const Command& cmd) {
    // A declared `help` replaces the automatic one, and a command without subcommands gets none.
    return cmd.auto_help_subcommand && !cmd.subcommands.empty() && cmd.subcommand_named("help") == nullptr;
}

std::string arg_display(const Arg& a) {
    if (a.positional) return (a.multiple ? "[" + a.value_name + "]..." : "[" + a.value_name + "]");
    // The explicit string matters: adding a char to a bare literal would move a pointer instead.
    std::string s = a.long_name.empty() ? std::string("-") + a.short_name : "--" + a.long_name;
    if (a.takes_value()) s += " <" + a.value_name + ">";
    return s;
}

}  // namespace tavik::cli
