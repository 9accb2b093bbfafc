/*
 * Runs a command line through /bin/sh under a time limit and reports the outcome as a JSON object.
 * execute reads the arguments, shell_timeout_secs settles the limit, and shell_deadline turns it
 * into a point on the steady clock for the captured run. That run ends as an error, a time-out or
 * an exit, and each becomes a result told apart by its members.
 */
#include "tavik/tools/shell_tool.hpp"

#include <chrono>
#include <limits>

#include "tavik/log/log.hpp"
#include "tavik/proc/child.hpp"
#include "tavik/redact/redact.hpp"
#include "tavik/text/utf8.hpp"
#include "tavik/tools/builtin.hpp"

namespace tavik::tools {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

registry::ToolDefinition shell_tool_definition() {
    json::Value props = json::Value::object();
    props["command"] = detail::typed_property("string", "Shell command to execute");
    props["working_dir"] = detail::typed_property("string", "Working directory for the command");
    props["timeout_secs"] = detail::typed_property("number", "Command timeout in seconds");
    return {"shell", "Execute shell commands", detail::object_schema(std::move(props), {"command"})};
}

// None when the deadline lies beyond what the clock can hold: no limit then.
std::optional<Clock::time_point> shell_deadline(Clock::time_point start, std::uint64_t secs) {
    using Seconds = std::chrono::duration<std::int64_t>;
    // Whole seconds left before the clock's last value. Comparing first keeps the addition from
    // overflowing and the signed cast in range: 30 gives start plus 30 s, while 2^64-1 exceeds the
    // room and gives no deadline.
    const auto room = std::chrono::duration_cast<Seconds>(Clock::time_point::max() - start).count();
    if (secs > static_cast<std::uint64_t>(room)) return std::nullopt;
    return start + Seconds(static_cast<std::int64_t>(secs));
}

}  // namespace

// An unusable value means the default, not an error: 60.0, 60.5, -5, "x" and null all give 30.
// Zero is kept as a limit of 0 s and does not mean "no limit".
std::uint64_t shell_timeout_secs(const json::Value& arguments) {
    if (!arguments.is_object()) return kDefaultShellTimeoutSecs;
    auto it = arguments.find("timeout_secs");
    if (it == arguments.end()) return kDefaultShellTimeoutSecs;
    // Needed for values above 2^63-1, which the signed branch below could not hold.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    // Values built in code rather than parsed may hold a non-negative integer as signed.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return kDefaultShellTimeoutSecs;
}

ShellTool::ShellTool() : definition_(shell_tool_definition()) {}

asio::awaitable<Result<json::Value>> ShellTool::execute(json::Value arguments) const {
    const std::string command = json::json_get_string(arguments, "command");
    // Set only when the key holds a string. An empty string counts as set and makes the start
    // fail, while a missing key leaves the child's cwd alone.
    std::optional<std::string> working_dir;
    if (arguments.is_object()) {
        auto it = arguments.find("working_dir");
        if (it != arguments.end() && it->is_string()) working_dir = it->get<std::string>();
    }
    const std::uint64_t timeout_secs = shell_timeout_secs(arguments);
    TLOG_DEBUG(kLogTarget, "shell command invoked", {"tool", "shell"}, {"command", redact::redact_text(command)},
               {"working_dir", working_dir ? *working_dir : std::string("None")}, {"timeout_secs", timeout_secs});

    proc::ChildSpec spec;
    spec.exe = "/bin/sh";
    // The whole command is a single argument, so splitting and quoting are left to the shell. An
    // empty command exits with 0.
    spec.args = {"-c", command};
    spec.env = tool_child_env();
    if (working_dir) spec.cwd = *working_dir;
    spec.new_session = true;  // no terminal to reach, and one group to kill on a time-out
    // The limit is counted from here, so the time spent on starting the child is part of it.
    auto run = proc::run_captured_until(std::move(spec), shell_deadline(Clock::now(), timeout_secs));
    auto ran = co_await std::move(run);

    json::Value result = json::Value::object();
    result["command"] = command;
    // Two layers: the outer one holds an error if the run failed, the inner one is empty if the
    // deadline came first.
    if (!ran) {
        result["error"] = "Failed to execute: " + ran.error().chain_text();
        result["success"] = false;
    } else if (!*ran) {
        result["error"] = fmt::format("Command timed out after {}s", timeout_secs);
        result["success"] = false;
        result["timed_out"] = true;
    } else {
        const proc::ChildOutput& out = **ran;
        const std::int32_t exit_code = out.status;
        result["exit_code"] = exit_code;
        result["stdout"] = text::decode_utf8_lossy(out.out);
        result["stderr"] = text::decode_utf8_lossy(out.err);
        result["success"] = exit_code == 0;
        // The limit that was applied, so a caller whose value was not usable sees 30 here.
        result["timeout_secs"] = timeout_secs;
    }
    // Set only in the branch for a finished child, so its presence tells an exit from the other
    // two outcomes.
    if (result.contains("exit_code"))
        TLOG_DEBUG(kLogTarget, "shell command completed", {"tool", "shell"},
                   {"exit_code", result["exit_code"].get<std::int32_t>()}, {"success", result["success"].get<bool>()});
    else
        TLOG_DEBUG(kLogTarget, "shell command completed", {"tool", "shell"}, {"success", false});
    co_return result;
}

}  // namespace tavik::tools
