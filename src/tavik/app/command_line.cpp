#include "tavik/app/command_line.hpp"

#include <charconv>
#include <cstdio>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tavik/build_info.hpp"

namespace tavik::app {

namespace {

constexpr std::string_view kCommands[] = {"start", "chat",   "login", "logout", "whoami", "status", "chats", "stop",
                                          "restart", "models", "tools", "app",    "do",     "config", "update"};

constexpr const char* kUsage =
    "Usage: tavik [OPTIONS] <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  start    Start the local daemon\n"
    "\n"
    "Options:\n"
    "      --lang <LANG>            UI language (en or zh)\n"
    "      --log-level <LOG_LEVEL>  trace|debug|info|warn|error (default: TAVIK_LOG, else the build's level)\n"
    "  -h, --help                   Print help\n"
    "  -V, --version                Print version\n";

int usage_error(const std::string& message) {
    std::fprintf(stderr, "error: %s\n\nUsage: tavik [OPTIONS] <COMMAND>\n\nFor more information, try '--help'.\n",
                 message.c_str());
    return 2;
}

// `--name value` or `--name=value`; advances `i` past what it used.
bool take_value(const std::vector<std::string>& args, size_t& i, std::string_view name, std::string& out,
                bool& missing) {
    const std::string& a = args[i];
    std::string flag = "--" + std::string(name);
    if (a == flag) {
        if (i + 1 >= args.size()) {
            missing = true;
            return true;
        }
        out = args[++i];
        return true;
    }
    if (a.starts_with(flag + "=")) {
        out = a.substr(flag.size() + 1);
        return true;
    }
    return false;
}

}  // namespace

std::variant<Cli, int> read_command_line(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    Cli cli{std::nullopt, std::nullopt, cmd::Other{}};
    std::optional<std::string> command;
    cmd::Start start;
    cmd::Update update;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::string value;
        bool missing = false;
        if (a == "-h" || a == "--help" || (a == "help" && !command)) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "-V" || a == "--version") {
            std::printf("tavik %s\n", std::string(tavik::build::kVersion).c_str());
            return 0;
        }
        if (take_value(args, i, "lang", value, missing) || take_value(args, i, "log-level", value, missing)) {
            if (missing) return usage_error(fmt::format("a value is required for '{}' but none was supplied", a));
            (a.starts_with("--lang") ? cli.lang : cli.log_level) = value;
            continue;
        }
        if (!command) {
            bool known = false;
            for (auto c : kCommands) known = known || a == c;
            if (!known) return usage_error(fmt::format("unrecognized subcommand '{}'", a));
            command = a;
            continue;
        }
        if (*command == "start") {
            if (a == "--detach") {
                start.detach = true;
                continue;
            }
            if (take_value(args, i, "host", value, missing)) {
                if (missing) return usage_error("a value is required for '--host <HOST>' but none was supplied");
                start.host = value;
                continue;
            }
            bool is_port = take_value(args, i, "port", value, missing);
            if (!is_port && a == "-p") {
                is_port = true;
                if (i + 1 >= args.size())
                    missing = true;
                else
                    value = args[++i];
            }
            if (is_port) {
                if (missing) return usage_error("a value is required for '--port <PORT>' but none was supplied");
                std::uint16_t port = 0;
                auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
                if (ec != std::errc() || end != value.data() + value.size())
                    return usage_error(fmt::format("invalid value '{}' for '--port <PORT>'", value));
                start.port = port;
                continue;
            }
            return usage_error(fmt::format("unexpected argument '{}' found", a));
        }
        if (*command == "update" && a == "--check") {
            update.check = true;
            continue;
        }
        // Other commands' own arguments are left to them.
    }
    if (!command) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (*command == "start")
        cli.command = start;
    else if (*command == "update")
        cli.command = update;
    else
        cli.command = cmd::Other{*command};
    return cli;
}

bool is_daemon_mode(const Cli& cli) {
    const auto* s = std::get_if<cmd::Start>(&cli.command);
    return s && !s->detach;
}

bool skips_update_check(const Cli& cli) {
    if (std::holds_alternative<cmd::Update>(cli.command)) return true;
    const auto* s = std::get_if<cmd::Start>(&cli.command);
    return s && s->detach;
}

std::string command_name(const Cli& cli) {
    if (std::holds_alternative<cmd::Start>(cli.command)) return "start";
    if (std::holds_alternative<cmd::Update>(cli.command)) return "update";
    return std::get<cmd::Other>(cli.command).name;
}

}  // namespace tavik::app
