#include "tavik/app/command_line.hpp"

#include <array>
#include <string_view>

namespace tavik::app {

namespace command = cli::command;

bool is_daemon_mode(const Cli& cli) {
    const auto* s = std::get_if<command::Start>(&cli.command);
    return s && !s->detach;
}

bool skips_update_check(const Cli& cli) {
    if (std::holds_alternative<command::Update>(cli.command)) return true;
    const auto* s = std::get_if<command::Start>(&cli.command);
    return s && s->detach;
}

std::string command_name(const Cli& cli) {
    // In the order of the alternatives of `CliCommand`.
    static constexpr std::array<std::string_view, 15> kNames = {
        "start", "chat", "login", "logout", "whoami", "status", "chats", "stop",
        "restart", "models", "tools", "app", "do", "config", "update"};
    static_assert(std::variant_size_v<cli::CliCommand::variant> == kNames.size());
    return std::string(kNames.at(cli.command.index()));
}

}  // namespace tavik::app
