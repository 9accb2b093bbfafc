#pragma once
// The commands that manage the daemon process itself: start --detach, stop, restart, status.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tavik/error.hpp"

namespace tavik::dispatch {

boost::asio::awaitable<Result<void>> run_start_detached(std::string host, std::uint16_t port);
boost::asio::awaitable<Result<void>> run_stop_command(bool force, bool all);
boost::asio::awaitable<Result<void>> run_restart_command(bool force);
boost::asio::awaitable<Result<void>> run_status_command();

}  // namespace tavik::dispatch
