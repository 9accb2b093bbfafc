#pragma once
// The shell's own page commands: the fixed table, argument reading and dispatch. The window work
// itself is the shell's (ShellOps); this module decides which command runs, reads its arguments
// by the table, and shapes the one answer every call gets.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavik/error.hpp"

namespace tavik::desktop {

// One entry of a file dialog's type list.
struct DialogFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct FileDialogRequest {
    std::optional<std::string> title;
    std::vector<DialogFilter> filters;
    bool multiple = false;
};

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

    // The commands whose answer comes later: each `done` is called once, from any thread. By
    // default they answer that they are not there (an ops without a desktop behind it).
    virtual void show_notification(std::string title, std::string body, std::function<void(Result<void>)> done);
    virtual void open_file_dialog(FileDialogRequest request, std::function<void(std::vector<std::string>)> done);
    virtual void open_directory_dialog(std::optional<std::string> title,
                                       std::function<void(std::optional<std::string>)> done);
    virtual void check_update(std::function<void(Result<std::optional<std::string>>)> done);
    virtual void install_update(std::function<void(Result<void>)> done);
};

// One answer: a JSON text on success, the error text otherwise.
struct CommandAnswer {
    bool ok = true;
    std::string text;
};

enum class CommandRuns { Now, AsTask };

// Whether `name` is one of the shell's commands (exactly, case-sensitively), and where it runs.
std::optional<CommandRuns> command_runs(std::string_view name);

using CommandReply = std::function<void(CommandAnswer)>;

// Runs the command `name` with the JSON text of its arguments and hands its one answer to
// `reply`, at once or later from another thread (notifications, dialogs, updates); false, with
// `reply` never called, when the name is not one of the shell's.
bool dispatch_command(std::string_view name, std::string_view args_json, ShellOps& ops, CommandReply reply);

// dispatch_command for ops that answer at once: the answer, or nothing when the name is not one
// of the shell's (or when the answer did not come before the call returned).
std::optional<CommandAnswer> invoke_command(std::string_view name, std::string_view args_json, ShellOps& ops);

// "Command <name> not found", the answer to any other name.
std::string command_not_found(std::string_view name);

}  // namespace tavik::desktop
