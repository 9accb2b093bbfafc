#pragma once
// Reading the command line for the program entry. Until the full command-line parser is wired
// in, a small reader understands the global options and `start [--host H] [--port P] [--detach]`
// and names every other command; the rest of the program sees only the `Cli` record.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tavik::app {

namespace cmd {
struct Start {
    std::uint16_t port = 3000;
    std::string host = "127.0.0.1";
    bool detach = false;
};
struct Update {
    bool check = false;
};
// A command this reader knows by name only.
struct Other {
    std::string name;
};
}  // namespace cmd

struct CliCommand : std::variant<cmd::Start, cmd::Update, cmd::Other> {
    using variant::variant;
};

struct Cli {
    std::optional<std::string> lang;
    std::optional<std::string> log_level;
    CliCommand command;
};

// Either the record to run, or the status to end the process with now (help, version, usage
// errors — already printed).
std::variant<Cli, int> read_command_line(int argc, char** argv);

// `start` without `--detach`: the daemon.
bool is_daemon_mode(const Cli& cli);
// `update` and `start --detach` do not run the silent update check.
bool skips_update_check(const Cli& cli);
// The command's word, as typed on the command line ("start", "status", ...).
std::string command_name(const Cli& cli);

}  // namespace tavik::app
