#pragma once
// The command tree of the `tavik` program with its built-in texts (Chinese, apart from the two
// English texts of `update`). Help screens normally show the localised copy instead.

#include <span>
#include <string>
#include <string_view>

#include "tavik/cli/command.hpp"

namespace tavik::cli {

// The standard log-filter environment variable, named in the help of `--log-level`; its text,
// when set, is the whole filter directive.
inline constexpr char kLogFilterEnvVar[] = "TAVIK_LOG";

// The root's name, shown in usage lines and in front of the version.
inline constexpr char kProgramName[] = "tavik";

// What `--version` prints: the parser's "<name> <version>" line of this tree's root.
std::string version_text();

// Each call builds a fresh tree; nothing is shared between calls.
Command build_command_tree();
// The tree a parse of `words` needs: the top-level commands they name in full, the others by
// name only. A parse descends only into a command named on its line, and building the whole tree
// costs more than the parse itself. Not for help screens, which show every command.
Command build_command_tree_for(std::span<const std::string> words);

// The parts, also used by the localisation tests.
void add_top_level_commands(Command& root);
Command add_app_commands(Command app);

}  // namespace tavik::cli
