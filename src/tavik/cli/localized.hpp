#pragma once
// The localised command tree: the same tree with every visible text replaced by the text of its
// `cli.help.*` key in the current UI language, and the parser's automatic help flag, version flag
// and `help` subcommands replaced by our own with localised texts.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavik/cli/command.hpp"

namespace tavik::cli {

// True when the localised tree is to be used: no arguments, a trigger word ("-h", "-V", "help",
// "--help", "--version" as a whole argument), or no top-level command word at all (the values
// after "--lang" and "--log-level" skipped). `args` starts with the program path.
bool wants_localized_help(std::span<const std::string> args);

// The localised `help` command: name "help", the given description, and the positional
// `subcommand` (COMMAND, any number of values).
Command build_help_command(std::string description);

Command localize_command_tree();
Command localize_chat_command(Command chat, std::string_view help_flag_text);
Command localize_config_commands(Command config, std::string_view help_flag_text);
Command localize_app_commands(Command app, std::string_view help_flag_text);

// The help of the command that `path` names (as far as it matches), rendered as printed by
// `find_subcommand_path`: the help followed by one empty line.
std::string subcommand_path_help(const Command& tree, std::span<const std::string> path);
// Prints that text to standard output; a failed write is ignored.
void find_subcommand_path(Command tree, std::span<const std::string> path);

// Re-parses `args` with "--help" appended against the localised tree and prints what the
// parser answers (the help on stdout). Does not end the process.
void print_localized_help(std::span<const std::string> args);

// Every `cli.help.*` key the localisers look up, in the order they are set (for the tests that
// check the text table).
std::vector<std::string> localized_help_keys();

}  // namespace tavik::cli
