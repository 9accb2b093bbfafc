#pragma once
// What the program entry needs to know of the parsed command line.

#include "tavik/cli/records.hpp"

namespace tavik::app {

using cli::Cli;

// `start` without `--detach`: the daemon.
bool is_daemon_mode(const Cli& cli);
// `update` and `start --detach` do not run the silent update check.
bool skips_update_check(const Cli& cli);

}  // namespace tavik::app
