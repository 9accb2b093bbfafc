#pragma once
// What the program entry calls to turn the process arguments into a `Cli`, choosing between the
// built-in tree and the localised one, and printing help, version and usage errors.

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "tavik/cli/parser.hpp"
#include "tavik/cli/records.hpp"

namespace tavik::cli {

// The process arguments as texts, program path first.
std::vector<std::string> args_from_argv(int argc, char** argv);

// The ordinary parse: the built-in tree, then the records. The error's kind tells a missing
// subcommand, a help or version request, or a usage error; `print_parse_error` prints it in the
// parser's standard form and returns the exit status.
std::expected<Cli, ParseError> parse_command_line(std::span<const std::string> args);

// The localised path of a help, version or incomplete command line: parse against the
// localised tree. The result is either the `Cli`, or the exit status after everything due has
// been printed (help of a `help` path, the localised help of an incomplete command line, the
// parser's help/version/usage error).
std::expected<Cli, int> parse_with_localized_tree(std::span<const std::string> args);

// `-V` or `--version` alone: the version line, the same in every language.
bool asks_for_version(std::span<const std::string> args);

// The whole front half of the program entry, after the UI language has been resolved:
// pre-scan, the matching parse, and every help, version and usage-error path. On success the
// parsed command line; otherwise the exit status (0 after help or version, 2 after a usage error)
// with the output already written.
std::expected<Cli, int> resolve_command_line(std::span<const std::string> args);

}  // namespace tavik::cli
