#pragma once
// `tavik app list` (the store's apps beside the locally synced ones, both asked for at once) and
// `tavik app show` (one app of the store).

#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavik/cli/records.hpp"
#include "tavik/error.hpp"
#include "tavik/json/value.hpp"

namespace tavik::dispatch {

// The "appId" texts of the items.
std::set<std::string> collect_app_id_set(const std::vector<json::Value>& items);

// The two blocks of the listing from the remote and the local reply values (null for none).
std::string render_app_list(const json::Value& remote, const json::Value& local);
// The lines of `app show` from the detail (and a version number looked up separately).
std::string render_app_detail(const json::Value& detail, const std::optional<std::string>& looked_up_version_no);

boost::asio::awaitable<Result<void>> run_app_list(cli::app_command::List args);
boost::asio::awaitable<Result<void>> run_app_show(cli::app_command::Show args);

}  // namespace tavik::dispatch
