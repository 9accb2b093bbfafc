#pragma once
// The shell's own page commands: the fixed table, argument reading and dispatch. The window work
// itself is the shell's (ShellOps); this module decides which command runs, reads its arguments
// by the table, and shapes the one answer every call gets.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavik/error.hpp"

namespace tavik::desktop {

// What a command may ask of the window that called it and of the program.
class ShellOps {
public:
    virtual ~ShellOps() = default;
    virtual std::optional<std::uint16_t> daemon_port() = 0;
    virtual std::optional<std::filesystem::path> config_path() = 0;
    virtual Result<void> apply_theme(const std::string& theme) = 0;
    virtual Result<void> set_title(const std::string& title) = 0;
    virtual Result<std::string> duplicate_window() = 0;  // the new window's label
    virtual Result<void> frontend_ready() = 0;
};

// One answer: a JSON text on success, the error text otherwise.
struct CommandAnswer {
    bool ok = true;
    std::string text;
};

enum class CommandRuns { Now, AsTask };

// Whether `name` is one of the shell's commands (exactly, case-sensitively), and where it runs.
std::optional<CommandRuns> command_runs(std::string_view name);

// Runs the command `name` with the JSON text of its arguments; nothing when the name is not one
// of the shell's. Task commands call no ShellOps, so they may run on any thread.
std::optional<CommandAnswer> invoke_command(std::string_view name, std::string_view args_json, ShellOps& ops);

// "Command <name> not found", the answer to any other name.
std::string command_not_found(std::string_view name);

}  // namespace tavik::desktop
