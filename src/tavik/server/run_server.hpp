#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tavik/error.hpp"

namespace tavik::server {

// The daemon: refuses to start next to a live daemon, builds the shared state, binds, writes
// daemon.lock, serves until SIGINT/SIGTERM, then removes daemon.lock. Runs on the caller's executor.
boost::asio::awaitable<Result<void>> run_server(std::string host, std::uint16_t port);

}  // namespace tavik::server
