#pragma once
// Runs the parsed command to its end: exactly one handler per command, whose result is returned
// unchanged (the program entry prints a failure and sets the exit status).

#include <string>

#include <boost/asio/awaitable.hpp>

#include "tavik/cli/records.hpp"
#include "tavik/error.hpp"

namespace tavik::dispatch {

boost::asio::awaitable<Result<void>> dispatch_command(cli::Cli cli);

// The command words as typed ("status", "app list", "config add-to-path").
std::string command_words(const cli::CliCommand& command);

}  // namespace tavik::dispatch
