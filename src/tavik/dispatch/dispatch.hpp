#pragma once
// Runs the parsed command to its end.

#include <boost/asio/awaitable.hpp>

#include "tavik/cli/records.hpp"
#include "tavik/error.hpp"

namespace tavik::dispatch {

boost::asio::awaitable<Result<void>> dispatch_command(cli::Cli cli);

}  // namespace tavik::dispatch
