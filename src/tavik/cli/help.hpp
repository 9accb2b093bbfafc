#pragma once
// The help screens and usage lines of a command tree.

#include <span>
#include <string>
#include <vector>

#include "tavik/cli/command.hpp"

namespace tavik::cli {

// `path` names the command from the program down, e.g. {"tavik", "app", "list"}; `globals` are
// the root's global options, listed in every command's help after its own options.
std::string render_usage(const Command& cmd, std::span<const std::string> path, const std::vector<Arg>& globals);
std::string render_help(const Command& cmd, std::span<const std::string> path, const std::vector<Arg>& globals);

std::vector<Arg> global_args(const Command& root);

}  // namespace tavik::cli
