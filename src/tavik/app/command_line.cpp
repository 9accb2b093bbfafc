/*
 * Both tests inspect the command variant; for `start`, `detach` decides which holds.
 */
#include "tavik/app/command_line.hpp"

namespace tavik::app {

namespace command = cli::command;

bool is_daemon_mode(const Cli& cli) {
    const auto* s = std::get_if<command::Start>(&cli.command);
    // Null for other commands, so `detach` is not read.
    return s && !s->detach;
}

bool skips_update_check(const Cli& cli) {
    if (std::holds_alternative<command::Update>(cli.command)) return true;
    const auto* s = std::get_if<command::Start>(&cli.command);
    return s && s->detach;
}

}  // namespace tavik::app
