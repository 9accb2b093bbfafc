#pragma once
// The asynchronous runtime the command runs on: one thread per logical processor for the
// daemon, the calling thread alone for client commands.

#include "tavik/app/command_line.hpp"
#include "tavik/error.hpp"

namespace tavik::app {

// Runs `async_main` to its end, then stops the runtime (tasks still pending are dropped).
// The command's exit status on success.
Result<int> run_on_runtime(Cli cli, bool multi_threaded);

}  // namespace tavik::app
