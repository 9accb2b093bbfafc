/*
 * Registers the three local tools and holds what they share: the environment for child processes
 * and the builders for parameter schemas.
 */
#include "tavik/tools/builtin.hpp"

#include <memory>

#include "tavik/proc/child.hpp"
#include "tavik/tools/file_tool.hpp"
#include "tavik/tools/git_tool.hpp"
#include "tavik/tools/shell_tool.hpp"

namespace tavik::tools {

void register_builtin_tools(registry::ToolRegistry& registry) {
    registry.register_tool(std::make_unique<FileTool>());
    registry.register_tool(std::make_unique<ShellTool>());
    registry.register_tool(std::make_unique<GitTool>());
}

// A further credential variable that the children must not see has to be named here.
std::vector<std::string> tool_child_env() { return proc::environment_without({"SEED_TOKEN", "TAVIK_RUN_TOKEN"}); }

namespace detail {

json::Value typed_property(std::string_view type, std::string_view description) {
    json::Value p = json::Value::object();
    p["type"] = type;
    p["description"] = description;
    return p;
}

// The caller must see to it that each required name is also in properties, as nothing here
// compares the two.
json::Value object_schema(json::Value properties, std::vector<std::string> required) {
    json::Value s = json::Value::object();
    s["type"] = "object";
    s["properties"] = std::move(properties);
    s["required"] = std::move(required);
    return s;
}

}  // namespace detail

}  // namespace tavik::tools
