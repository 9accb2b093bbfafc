#pragma once
// `tavik app create`: a new app in the user's store (POST /api/apps), with the values the command
// line left out asked for.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tavik/cli/records.hpp"
#include "tavik/error.hpp"
#include "tavik/json/value.hpp"

namespace tavik::dispatch {

// {"name", "description" when given, "folderId" (as text) when given}.
json::Value app_create_body(const std::string& name, const std::optional<std::string>& description,
                            const std::optional<std::string>& folder);

boost::asio::awaitable<Result<void>> run_app_create(cli::app_command::Create args);

}  // namespace tavik::dispatch
