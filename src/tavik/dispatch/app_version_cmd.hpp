#pragma once
// `tavik app versions`, `app version-show` and `app rollback`: the saved versions of one app.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tavik/cli/records.hpp"
#include "tavik/error.hpp"
#include "tavik/json/value.hpp"

namespace tavik::dispatch {

// "changeSummary", else "message", else "description" (the first the record has) when it is text.
std::string version_summary_text(const json::Value& record);
// Milliseconds since the epoch in the local zone ("%Y-%m-%d %H:%M:%S"), a non-empty text as it
// is, "?" for anything else.
std::string format_local_timestamp(const json::Value* value);

std::string render_version_list(const std::string& app_id, const json::Value& selected);
std::string render_version_detail(const json::Value& version, const std::string& requested_id);

boost::asio::awaitable<Result<void>> run_app_versions(cli::app_command::Versions args);
boost::asio::awaitable<Result<void>> run_app_version_show(cli::app_command::VersionShow args);
boost::asio::awaitable<Result<void>> run_app_rollback(cli::app_command::Rollback args);

}  // namespace tavik::dispatch
