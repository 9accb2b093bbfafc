#pragma once
// "git": a fixed set of git commands in a repository. git runs with standard input on /dev/null,
// GIT_TERMINAL_PROMPT=0, GIT_EDITOR=true and in a session of its own, so neither git nor ssh can
// prompt on a terminal and no editor is waited for: a credential prompt fails, and a commit
// without a message is refused, instead of holding the call forever. There is no time limit.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavik/registry/registry.hpp"

namespace tavik::tools {

class GitTool final : public registry::Tool {
public:
    GitTool();
    registry::ToolDefinition definition() const override { return definition_; }
    // A non-zero exit is a result with "success": false; an unknown action is a result that
    // starts nothing; a child that cannot be started (no git, no such directory) is an error.
    boost::asio::awaitable<Result<json::Value>> execute(json::Value arguments) const override;

private:
    registry::ToolDefinition definition_;
};

// git's arguments for `action`, or nothing for an action outside the fixed set. Only "add" and
// "commit" pass on the string elements of `args`.
std::optional<std::vector<std::string>> git_arguments(const std::string& action, const json::Value& args);

}  // namespace tavik::tools
