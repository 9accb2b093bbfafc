#pragma once
// "file_tool": read, write, list and search one directory level. Paths go to the OS as given
// (absolute, or relative to the daemon's working directory): no "~", no normalising. Write creates
// no directory; list and search never descend, so a linked directory is listed but never walked.

#include <boost/asio/awaitable.hpp>

#include "tavik/registry/registry.hpp"

namespace tavik::tools {

class FileTool final : public registry::Tool {
public:
    FileTool();
    registry::ToolDefinition definition() const override { return definition_; }
    // The file system work runs on the blocking pool. A failed read, write or list (or a failed
    // directory read in search) is an error with the OS text; an unknown action is a result.
    boost::asio::awaitable<Result<json::Value>> execute(json::Value arguments) const override;

private:
    registry::ToolDefinition definition_;
};

}  // namespace tavik::tools
