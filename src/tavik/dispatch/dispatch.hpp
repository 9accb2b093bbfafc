#pragma once
// Runs the parsed command to its end: exactly one handler per command, whose result is returned
// unchanged (the program entry prints a failure and sets the exit status). A success carries the
// exit status: 0, or the status a command chose after printing its own last word (a failed
// generation ends with 1 and no error report).

#include <boost/asio/awaitable.hpp>

#include "tavik/cli/records.hpp"
#include "tavik/error.hpp"

namespace tavik::dispatch {

boost::asio::awaitable<Result<int>> dispatch_command(cli::Cli cli);

}  // namespace tavik::dispatch
