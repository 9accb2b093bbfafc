/*
 * Turns a command definition into the text of its usage line and help screen. Both renderers take
 * the same merged argument list from `listed_args`, so the usage line and the sections below it
 * agree on what the command accepts. Rows are collected as pairs of left and right text first,
 * because `write_section` needs the widest left text before it can align a section.
 */
#include "tavik/cli/help.hpp"

#include <algorithm>
#include <utility>

namespace tavik::cli {

namespace {

constexpr std::string_view kAutoHelpSubcommandText = "Print this message or the help of the given subcommand(s)";

// The arguments shown for `cmd`: its own, then the global options (not repeated on the root),
// then the help and version flags, so that -h/--help always closes the list.
std::vector<Arg> listed_args(const Command& cmd, const std::vector<Arg>& globals) {
    std::vector<Arg> all = effective_args(cmd);
    std::vector<Arg> own, tail;
    for (auto& a : all) {
        // Sorted by action and not by position, so a help flag declared in the middle of a
        // command's arguments still ends up in the tail.
        if (a.action == ArgAction::Help || a.action == ArgAction::Version)
            tail.push_back(std::move(a));
        else
            own.push_back(std::move(a));
    }
    for (const auto& g : globals) {
        // On the root the globals are already among its own arguments. An argument that merely
        // shares the id without being global does not count as present.
        bool present = std::any_of(own.begin(), own.end(), [&](const Arg& a) { return a.id == g.id && a.global; });
        if (!present) own.push_back(g);
    }
    for (auto& a : tail) own.push_back(std::move(a));
    return own;
}

std::string join_path(std::span<const std::string> path) {
    std::string s;
    for (const auto& p : path) {
        if (!s.empty()) s += ' ';
        s += p;
    }
    return s;
}

std::string option_column(const Arg& a) {
    std::string s;
    if (a.short_name) {
        s += '-';
        s += a.short_name;
        if (!a.long_name.empty()) s += ", ";
    } else {
        // Four spaces, the width of `-p, `, keep the long names in one column.
        s += "    ";
    }
    if (!a.long_name.empty()) s += "--" + a.long_name;
    if (a.takes_value()) s += " <" + a.value_name + ">";
    return s;
}

std::string help_column(const Arg& a) {
    std::string s = a.help;
    // A default is shown only for arguments that take a value: help `Listen port` with default
    // `80` gives `Listen port [default: 80]`.
    if (a.takes_value() && a.default_value) {
        if (!s.empty()) s += ' ';
        s += "[default: " + *a.default_value + "]";
    }
    return s;
}

// Pads the left texts to the widest one plus two spaces: beside `-p, --port <PORT>` (17), `-h,
// --help` (10) gets 9 spaces. Without rows nothing is written, not even the heading.
void write_section(std::string& out, std::string_view heading,
                   const std::vector<std::pair<std::string, std::string>>& rows) {
    if (rows.empty()) return;
    std::size_t width = 0;
    for (const auto& r : rows) width = std::max(width, r.first.size());
    out += '\n';
    out += heading;
    out += ":\n";
    for (const auto& [left, right] : rows) {
        out += "  ";
        out += left;
        if (!right.empty()) {
            out.append(width - left.size() + 2, ' ');
            out += right;
        }
        out += '\n';
    }
}

}  // namespace

// Reads the declared arguments only; the automatic help and version flags are added per command by
// `effective_args`.
std::vector<Arg> global_args(const Command& root) {
    std::vector<Arg> g;
    for (const auto& a : root.args) {
        if (a.global) g.push_back(a);
    }
    return g;
}

std::string render_usage(const Command& cmd, std::span<const std::string> path, const std::vector<Arg>& globals) {
    std::string s = join_path(path);
    auto args = listed_args(cmd, globals);
    if (std::any_of(args.begin(), args.end(), [](const Arg& a) { return !a.positional; })) s += " [OPTIONS]";
    for (const auto& a : args) {
        if (a.positional) s += " " + arg_display(a);
    }
    // Looks at declared subcommands only; the automatic `help` exists only beside these, so it
    // never changes the result.
    if (!cmd.subcommands.empty()) s += cmd.subcommand_required ? " <COMMAND>" : " [COMMAND]";
    return s;
}

std::string render_help(const Command& cmd, std::span<const std::string> path, const std::vector<Arg>& globals) {
    std::string out;
    if (!cmd.about.empty()) {
        out += cmd.about;
        out += "\n\n";
    }
    out += "Usage: " + render_usage(cmd, path, globals) + "\n";

    std::vector<std::pair<std::string, std::string>> commands;
    for (const auto& c : cmd.subcommands) commands.emplace_back(c.name, c.about);
    if (has_auto_help_subcommand(cmd)) commands.emplace_back("help", std::string(kAutoHelpSubcommandText));
    write_section(out, "Commands", commands);

    auto args = listed_args(cmd, globals);
    std::vector<std::pair<std::string, std::string>> positionals, options;
    for (const auto& a : args) {
        if (a.positional)
            positionals.emplace_back(arg_display(a), help_column(a));
        else
            options.emplace_back(option_column(a), help_column(a));
    }
    write_section(out, "Arguments", positionals);
    write_section(out, "Options", options);
    return out;
}

}  // namespace tavik::cli
