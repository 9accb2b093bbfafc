#pragma once
// Runs the parsed command to its end.

#include <boost/asio/awaitable.hpp>

#include "tavik/app/command_line.hpp"
#include "tavik/error.hpp"

namespace tavik::dispatch {

boost::asio::awaitable<Result<void>> dispatch_command(app::Cli cli);

}  // namespace tavik::dispatch
