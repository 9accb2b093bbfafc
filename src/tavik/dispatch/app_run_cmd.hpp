#pragma once
// `tavik app stop` (close one running app instance) and `tavik app uninstall` (remove the local
// installation of one app, or with --all of every app, after a confirmation).

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "tavik/cli/records.hpp"
#include "tavik/daemon_client/client.hpp"
#include "tavik/error.hpp"
#include "tavik/json/value.hpp"

namespace tavik::dispatch {

// The reply's "exitCode" (else "exit_code", only when "exitCode" is absent) as a signed integer;
// 0 for anything else.
std::int64_t reply_exit_code(const json::Value& reply);

// DELETE /api/py-app/uninstall of one app's local installation.
boost::asio::awaitable<Result<daemon_client::Reply>> uninstall_request(std::uint16_t port, const std::string& app_id);

boost::asio::awaitable<Result<void>> run_app_stop(cli::app_command::Stop args);
boost::asio::awaitable<Result<void>> run_app_uninstall_command(cli::app_command::Uninstall args);
// The --all form: every locally installed app, one request at a time.
boost::asio::awaitable<Result<void>> run_app_uninstall(bool yes);

}  // namespace tavik::dispatch
