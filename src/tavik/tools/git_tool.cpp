/*
 * Runs one of a fixed set of git actions as a child process and returns its exit code and output
 * as JSON. execute reads the arguments, and git_arguments turns the action into an argument list
 * or refuses it before anything is started. The child gets that list, the environment from
 * git_child_env and the repository as its working directory. A non-zero exit is still a result,
 * while an error from running the child goes up to the caller.
 */
#include "tavik/tools/git_tool.hpp"

#include <cstdint>

#include "tavik/log/log.hpp"
#include "tavik/proc/child.hpp"
#include "tavik/text/utf8.hpp"
#include "tavik/tools/builtin.hpp"

namespace tavik::tools {

namespace asio = boost::asio;

namespace {

// The enum repeats the actions that git_arguments accepts, so a new action has to be added in both
// places.
registry::ToolDefinition git_tool_definition() {
    json::Value action = detail::typed_property("string", "Git action to perform");
    action["enum"] = {"status", "log", "diff", "add", "commit", "push", "pull", "branch"};
    json::Value args = detail::typed_property("array", "Additional arguments");
    args["items"] = {{"type", "string"}};
    json::Value props = json::Value::object();
    props["action"] = std::move(action);
    props["repo_path"] = detail::typed_property("string", "Repository path");
    props["args"] = std::move(args);
    return {"git", "Git operations: status, log, diff, add, commit, push, pull",
            detail::object_schema(std::move(props), {"action", "repo_path"})};
}

// Elements of another type are dropped without an error: ["a.txt", 5, "b.txt"] gives a.txt and
// b.txt.
std::vector<std::string> string_elements(const json::Value& args) {
    std::vector<std::string> out;
    for (const auto& e : args)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

// Whatever the user's settings, git finds no one to ask: no terminal prompt, and an editor that
// leaves the message as it is, so a commit without a message is refused at once.
std::vector<std::string> git_child_env() {
    std::vector<std::string> env = tool_child_env();
    // Inherited entries go first: with a name present twice, a lookup could find the user's value
    // instead of ours.
    std::erase_if(env, [](const std::string& e) {
        return e.starts_with("GIT_TERMINAL_PROMPT=") || e.starts_with("GIT_EDITOR=");
    });
    env.emplace_back("GIT_TERMINAL_PROMPT=0");
    env.emplace_back("GIT_EDITOR=true");
    return env;
}

}  // namespace

// The spelling has to match exactly, so "Status" gives nullopt.
std::optional<std::vector<std::string>> git_arguments(const std::string& action, const json::Value& args) {
    const bool has_args = args.is_array();
    std::vector<std::string> argv;
    if (action == "status") return std::vector<std::string>{"status", "--porcelain"};
    if (action == "log") return std::vector<std::string>{"log", "--oneline", "-n", "20"};
    if (action == "diff" || action == "push" || action == "pull" || action == "branch")
        return std::vector<std::string>{action};
    if (action == "add" || action == "commit") {
        argv.push_back(action);
        // An args that is not an array counts as absent, and add then takes the whole directory
        // with ".". An empty array is different: it gives a bare add without any path.
        if (has_args) {
            for (auto& a : string_elements(args)) argv.push_back(std::move(a));
        } else if (action == "add") {
            argv.emplace_back(".");
        }
        return argv;
    }
    return std::nullopt;
}

GitTool::GitTool() : definition_(git_tool_definition()) {}

asio::awaitable<Result<json::Value>> GitTool::execute(json::Value arguments) const {
    const std::string action = json::json_get_string(arguments, "action");
    const std::string repo_path = json::json_get_string(arguments, "repo_path");
    static const json::Value kNoArgs;
    // Refers into arguments, which the coroutine holds by value, or to the static null, so it
    // stays valid throughout the call.
    const json::Value& args = arguments.is_object() && arguments.contains("args") ? arguments.at("args") : kNoArgs;
    TLOG_DEBUG(kLogTarget, "git tool invoked", {"tool", "git"}, {"action", action}, {"repo_path", repo_path},
               {"args_count", args.is_array() ? args.size() : std::size_t{0}});

    json::Value result = json::Value::object();
    auto argv = git_arguments(action, args);
    if (!argv) {
        TLOG_WARN(kLogTarget, "unknown git action", {"tool", "git"}, {"action", action});
        result["error"] = "Unknown git action: " + action;
        result["success"] = false;
        TLOG_DEBUG(kLogTarget, "git tool completed", {"tool", "git"}, {"action", action}, {"success", false});
        co_return result;
    }

    proc::ChildSpec spec;
    spec.exe = "git";
    spec.search_path = true;
    spec.args = std::move(*argv);
    spec.env = git_child_env();
    spec.cwd = repo_path;  // the empty text too: the start then fails with the OS's text
    // ssh asks for a password on the controlling terminal, which the two git variables do not
    // prevent; a new session has none.
    spec.new_session = true;
    auto run = proc::run_captured(std::move(spec));
    // An error ends the coroutine here, so the lines below can count on an exit status.
    CO_TRY_LET(proc::ChildOutput out, co_await std::move(run));

    const std::int32_t exit_code = out.status;
    result["action"] = action;
    result["repo_path"] = repo_path;
    result["exit_code"] = exit_code;
    // File contents in a diff can be in any encoding, but JSON text has to be UTF-8, so bad bytes
    // are replaced instead of failing the call.
    result["stdout"] = text::decode_utf8_lossy(out.out);
    result["stderr"] = text::decode_utf8_lossy(out.err);
    result["success"] = exit_code == 0;
    TLOG_DEBUG(kLogTarget, "git tool completed", {"tool", "git"}, {"action", action}, {"exit_code", exit_code},
               {"success", exit_code == 0});
    co_return result;
}

}  // namespace tavik::tools
