#pragma once
// `tavik do "<intent>"`: one of the user's Python apps runs for an intention stated in plain
// words. The daemon is asked first how it would route the intent; when several apps match well
// the user picks one, and when a new app would be generated the user may switch the model. Then
// the run's stream is shown and its script's exit code becomes the process's exit status.

#include <boost/asio/awaitable.hpp>

#include "tavik/cli/records.hpp"
#include "tavik/error.hpp"

namespace tavik::dispatch {

// The exit status of the process: the script's (through the shared exit-code mapping), 1 after a
// failed run, 0 after a dry run. Errors are reported by the program entry.
boost::asio::awaitable<Result<int>> run_do_command(cli::DoArgs args);

}  // namespace tavik::dispatch
