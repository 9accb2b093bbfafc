#pragma once
// The daemon's built-in local tools and what they share.
//
//     registry::ToolRegistry tools;
//     tools::register_builtin_tools(tools);   // file_tool, shell, git
//
// The tools check no permission and confine no path: whoever calls `execute` has already decided
// that the call may run. Arguments are read member by member; a missing member, or one of another
// JSON type, takes the tool's default, and nothing is checked against the schema.

#include <string>
#include <string_view>
#include <vector>

#include "tavik/json/value.hpp"
#include "tavik/registry/registry.hpp"

namespace tavik::tools {

inline constexpr std::string_view kLogTarget = "tavik::tools";

// Registers the file tool, the shell tool and the git tool, in that order; a tool registered
// earlier under one of their names is replaced.
void register_builtin_tools(registry::ToolRegistry& registry);

// The environment of the shell and git children: the daemon's own without the credentials that
// no such child needs.
std::vector<std::string> tool_child_env();

namespace detail {

// {"type": "string"} and friends with a description, as the schemas list them.
json::Value typed_property(std::string_view type, std::string_view description);
// {"type": "object", "properties": ..., "required": [...]}.
json::Value object_schema(json::Value properties, std::vector<std::string> required);

}  // namespace detail

}  // namespace tavik::tools
