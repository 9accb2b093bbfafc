#pragma once
// `tavik models` and `tavik tools`: the chat models (one page, filters on the daemon's side) and
// the chat tools (the keyword filtered here), as a list or as JSON.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavik/cli/records.hpp"
#include "tavik/error.hpp"
#include "tavik/json/value.hpp"

namespace tavik::dispatch {

// The query of GET /api/models/list: q, free, inputModalities, outputModalities when given, then
// page (at least 1) and size (1 to 200, 0 giving 1).
std::vector<std::pair<std::string, std::string>> models_query(const cli::command::Models& args);

// The lines of one page of models, the page line included.
std::string render_model_list(const json::Value& reply);
// The tools that hold `keyword` (already trimmed, not empty), in the given order.
std::vector<json::Value> filter_tools_by_keyword(const std::vector<json::Value>& tools, std::string_view keyword);
// One line per tool and the count line; "  (empty)" alone for none.
std::string render_tool_list(const std::vector<json::Value>& tools);

boost::asio::awaitable<Result<void>> run_models_command(cli::command::Models args);
boost::asio::awaitable<Result<void>> run_tools_command(cli::command::Tools args);

}  // namespace tavik::dispatch
