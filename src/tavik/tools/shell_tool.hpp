#pragma once
// "shell": one command line through `/bin/sh -c <command>`, with an optional working directory
// and a time limit (30 s unless `timeout_secs` is a JSON integer from 0 to 2^64-1). The command
// runs with standard input on /dev/null, in a session of its own, and without the daemon's
// credentials. When the limit runs out, the command's whole process group is killed and reaped
// in the background; what it wrote until then is not reported.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tavik/registry/registry.hpp"

namespace tavik::tools {

inline constexpr std::uint64_t kDefaultShellTimeoutSecs = 30;

class ShellTool final : public registry::Tool {
public:
    ShellTool();
    registry::ToolDefinition definition() const override { return definition_; }
    // Never an error: a failed start and a time-out are results too.
    boost::asio::awaitable<Result<json::Value>> execute(json::Value arguments) const override;

private:
    registry::ToolDefinition definition_;
};

// The limit in force for these arguments.
std::uint64_t shell_timeout_secs(const json::Value& arguments);

}  // namespace tavik::tools
