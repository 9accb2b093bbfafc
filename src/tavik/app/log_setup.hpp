#pragma once
// Choosing the log filter and installing the logging pipeline for the process's mode.

#include <optional>
#include <string>
#include <string_view>

#include "tavik/error.hpp"
#include "tavik/log/file_writer.hpp"

namespace tavik::app {

// `--log-level` (any case) over TAVIK_LOG (cli::kLogFilterEnvVar) over the build profile's
// default level, as a directive.
Result<std::string> log_filter_directive(const std::optional<std::string>& log_level);
// The program's own form: "tavik={level},kelm_pc_core={level}".
std::string own_directive(std::string_view level);

// Client commands: the console on standard error, so that standard output holds only what a
// command prints for its caller (a reply, --json output, a dry-run report).
void setup_client_logging(const std::string& directive);
// The daemon: the console on standard error and the daily file under `logs` in the data
// directory. The guard writes out the file's queue when released.
Result<log::WriterGuard> setup_daemon_logging(const std::string& directive);

}  // namespace tavik::app
