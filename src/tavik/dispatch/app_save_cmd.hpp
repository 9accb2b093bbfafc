#pragma once
// `tavik app save`: a local script (or standard input) as the app's new version. The daemon
// checks the script before the store keeps it; its findings are shown as a list.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavik/cli/records.hpp"
#include "tavik/error.hpp"
#include "tavik/json/value.hpp"

namespace tavik::dispatch {

// The messages of a refused save's findings: the array "errors", else "details"; each element's
// string "message", other elements skipped.
std::vector<std::string> manifest_findings(const json::Value& reply);

// The version id of a saved version: "versionId", else "id", of the reply's "version" (else
// "data", else the reply itself); "" for none.
std::string saved_version_id(const json::Value& reply);

// The exit status: 0, or 1 after the findings of a refused script were printed.
boost::asio::awaitable<Result<int>> run_app_save(cli::app_command::Save args);

}  // namespace tavik::dispatch
