/*
 * Carries out the calls a page makes to the shell by name. dispatch_command looks the name up in
 * the command table, wraps the JSON arguments in an ArgReader and lets run_command check them and
 * call ShellOps. A command either returns its answer, which dispatch_command passes to the reply,
 * or hands the reply on to a ShellOps callback and returns nothing, so a command must not do both.
 * Success carries compact JSON and failure a plain message.
 */
#include "tavik/desktop/commands.hpp"

#include <array>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "tavik/desktop/app_info.hpp"
#include "tavik/desktop/settings.hpp"
#include "tavik/desktop/texts.hpp"
#include "tavik/json/value.hpp"
#include "tavik/json/writer.hpp"

namespace tavik::desktop {
namespace {

struct CommandRow {
    std::string_view name;
    CommandRuns runs;
};

// The list of commands that exist: a name without a row is refused before run_command sees it. A
// new row also needs its own branch in run_command, whose last step takes whatever name is left to
// be install_update. Now does not promise an immediate answer; both notification commands are
// marked so and still answer through a callback.
constexpr std::array kCommands{
    CommandRow{"get_daemon_status", CommandRuns::Now},
    CommandRow{"get_daemon_url", CommandRuns::Now},
    CommandRow{"get_ws_url", CommandRuns::Now},
    CommandRow{"get_app_version", CommandRuns::Now},
    CommandRow{"set_theme", CommandRuns::Now},
    CommandRow{"set_window_title", CommandRuns::Now},
    CommandRow{"duplicate_window", CommandRuns::Now},
    CommandRow{"frontend_ready", CommandRuns::Now},
    CommandRow{"set_locale", CommandRuns::Now},
    CommandRow{"send_notification", CommandRuns::Now},
    CommandRow{"send_approval_notification", CommandRuns::Now},
    CommandRow{"open_file_dialog", CommandRuns::AsTask},
    CommandRow{"open_directory_dialog", CommandRuns::AsTask},
    CommandRow{"check_update", CommandRuns::AsTask},
    CommandRow{"install_update", CommandRuns::AsTask},
};

// How the JSON reader names a value it did not expect.
std::string found_text(const json::Value& v) {
    switch (v.type()) {
    case json::Value::value_t::null:
        return "null";
    case json::Value::value_t::boolean:
        return fmt::format("boolean `{}`", v.get<bool>());
    case json::Value::value_t::number_unsigned:
        return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::Value::value_t::number_integer:
        return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::Value::value_t::number_float:
        return fmt::format("floating point `{}`", json::write_compact(v));
    case json::Value::value_t::string:
        // Written as JSON, so the quotes come with the value and special characters are escaped.
        return fmt::format("string {}", json::write_compact(v));
    case json::Value::value_t::array:
        return "sequence";
    default:
        return "map";
    }
}

// The page arguments of one call, read key by key in the table's order.
class ArgReader {
public:
    // Text that does not parse, or is not an object, is treated as an empty object. The caller
    // then sees a missing required key rather than a parse error, and a command without required
    // arguments still runs. The command name is kept as a view and must outlive the reader.
    ArgReader(std::string_view command, std::string_view args_json) : command_(command) {
        if (auto parsed = json::parse_value(args_json); parsed && parsed->is_object())
            args_ = std::move(*parsed);
        else
            args_ = json::Value::object();
    }

    // Null is not accepted here. For set_theme, {"theme":5} fails with "invalid args `theme` for
    // command `set_theme`: invalid type: integer `5`, expected a string".
    Result<std::string> string(std::string_view key) const {
        auto it = args_.find(key);
        if (it == args_.end()) return error(key, fmt::format("command {} missing required key {}", command_, key));
        if (!it->is_string()) return error(key, invalid(*it, "a string"));
        return it->get<std::string>();
    }

    // A missing key and an explicit null both mean "not given"; a value of another type is an
    // error, not ignored.
    Result<std::optional<std::string>> optional_string(std::string_view key) const {
        auto it = args_.find(key);
        if (it == args_.end() || it->is_null()) return std::optional<std::string>{};
        if (!it->is_string()) return error(key, invalid(*it, "a string"));
        return std::optional<std::string>(it->get<std::string>());
    }

    Result<std::optional<bool>> optional_bool(std::string_view key) const {
        auto it = args_.find(key);
        if (it == args_.end() || it->is_null()) return std::optional<bool>{};
        if (!it->is_boolean()) return error(key, invalid(*it, "a boolean"));
        return std::optional<bool>(it->get<bool>());
    }

    // A list of {name, extensions} objects, in order.
    Result<std::vector<DialogFilter>> optional_filters(std::string_view key) const {
        std::vector<DialogFilter> out;
        auto it = args_.find(key);
        if (it == args_.end() || it->is_null()) return out;
        if (!it->is_array()) return error(key, invalid(*it, "a sequence"));
        // The first bad entry fails the whole list, and the message names the outer key, not the
        // entry's position. The name is checked before the extensions, so a filter lacking both is
        // reported for its name. Other members are ignored.
        for (const auto& filter : *it) {
            if (!filter.is_object()) return error(key, invalid(filter, "struct DialogFilter"));
            auto name = filter.find("name");
            if (name == filter.end()) return error(key, "missing field `name`");
            if (!name->is_string()) return error(key, invalid(*name, "a string"));
            auto extensions = filter.find("extensions");
            if (extensions == filter.end()) return error(key, "missing field `extensions`");
            if (!extensions->is_array()) return error(key, invalid(*extensions, "a sequence"));
            DialogFilter entry{name->get<std::string>(), {}};
            for (const auto& e : *extensions) {
                if (!e.is_string()) return error(key, invalid(e, "a string"));
                entry.extensions.push_back(e.get<std::string>());
            }
            out.push_back(std::move(entry));
        }
        return out;
    }

private:
    static std::string invalid(const json::Value& v, std::string_view expected) {
        return fmt::format("invalid type: {}, expected {}", found_text(v), expected);
    }
    // Returned as a bare unexpected so that it converts to the Result of whichever reader method
    // calls it.
    std::unexpected<Error> error(std::string_view key, std::string reason) const {
        return fail(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason));
    }

    std::string_view command_;
    json::Value args_;
};

CommandAnswer answer(const json::Value& v) { return {true, json::write_compact(v)}; }
CommandAnswer failed(const Error& e) { return {false, e.message()}; }
// A command with no value to give answers JSON null on success.
CommandAnswer null_or(const Result<void>& r) { return r ? answer(nullptr) : failed(r.error()); }

// The approval notice's body: "%{tool}" and "%{description}" replaced in one pass from the left,
// so neither replacement is read again and any other placeholder stays as it is.
std::string approval_body(std::string_view pattern, std::string_view tool, std::string_view description) {
    std::string out;
    // With the pattern "%{tool}: %{description}", the tool "sh" and the description "ls %{tool}",
    // the result is "sh: ls %{tool}". The 7 and 14 removed below are the placeholders' lengths and
    // must change with them.
    while (!pattern.empty()) {
        if (pattern.starts_with("%{tool}")) {
            out += tool;
            pattern.remove_prefix(7);
        } else if (pattern.starts_with("%{description}")) {
            out += description;
            pattern.remove_prefix(14);
        } else {
            out += pattern.front();
            pattern.remove_prefix(1);
        }
    }
    return out;
}

// The callback owns its reply, so it can be called after the command has returned.
std::function<void(Result<void>)> null_or_later(CommandReply reply) {
    return [reply = std::move(reply)](Result<void> r) { reply(null_or(r)); };
}

// Declares var in the caller's scope and returns from the enclosing function on a bad argument. It
// expands to several statements, so it cannot be the body of an unbraced if. The variable is the
// Result itself, hence the `*` at each use.
#define ARG_OR_ANSWER(var, expr) \
    auto var = (expr);           \
    if (!var) return failed(var.error())

// The answer of a command that answers at once; nothing for one that has handed `reply` on.
std::optional<CommandAnswer> run_command(std::string_view name, const ArgReader& args, ShellOps& ops,
                                         const CommandReply& reply) {
    if (name == "get_daemon_status") {
        // Asked once, so the two members agree: a daemon on port 8080 gives running true and port
        // 8080, none gives false and null.
        auto port = ops.daemon_port();
        json::Value v = json::Value::object();
        v["running"] = port.has_value();
        v["port"] = port ? json::Value(*port) : json::Value(nullptr);
        return answer(v);
    }
    if (name == "get_daemon_url") {
        auto port = ops.daemon_port();
        // No daemon is not a failure here: the answer is an empty string.
        return answer(port ? fmt::format("http://127.0.0.1:{}", *port) : std::string());
    }
    if (name == "get_ws_url") {
        auto port = ops.daemon_port();
        return answer(port ? fmt::format("ws://127.0.0.1:{}/ws", *port) : std::string());
    }
    if (name == "get_app_version") return answer(std::string(kAppVersion));
    if (name == "set_theme") {
        ARG_OR_ANSWER(theme, args.string("theme"));
        // Applied before it is stored, so a theme the shell rejects never reaches the config file.
        // If storing fails, the page gets a failure although the theme is already applied.
        if (auto applied = ops.apply_theme(*theme); !applied) return failed(applied.error());
        return null_or(persist_theme(ops.config_path(), *theme));
    }
    if (name == "set_window_title") {
        ARG_OR_ANSWER(title, args.string("title"));
        return null_or(ops.set_title(*title));
    }
    if (name == "duplicate_window") {
        auto label = ops.duplicate_window();
        return label ? answer(*label) : failed(label.error());
    }
    if (name == "frontend_ready") return null_or(ops.frontend_ready());
    if (name == "set_locale") {
        ARG_OR_ANSWER(lang, args.string("lang"));
        return null_or(persist_lang(ops.config_path(), *lang));
    }
    if (name == "send_notification") {
        ARG_OR_ANSWER(title, args.string("title"));
        ARG_OR_ANSWER(body, args.string("body"));
        ops.show_notification(std::move(*title), std::move(*body), null_or_later(reply));
        // Tells dispatch_command not to answer, since the callback does that.
        return std::nullopt;
    }
    if (name == "send_approval_notification") {
        ARG_OR_ANSWER(id, args.string("approvalId"));
        ARG_OR_ANSWER(tool, args.string("tool"));
        ARG_OR_ANSWER(description, args.string("description"));
        // When a translation is missing, its key is shown in its place, so the notice still
        // appears.
        auto title = translate(active_locale(), "shell.notify.approval.title");
        auto pattern = translate(active_locale(), "shell.notify.approval.body");
        std::string body = approval_body(pattern.value_or("shell.notify.approval.body"), *tool, *description);
        ops.show_notification(std::string(title.value_or("shell.notify.approval.title")), std::move(body),
                              null_or_later(reply));
        return std::nullopt;
    }
    if (name == "open_file_dialog") {
        ARG_OR_ANSWER(title, args.optional_string("title"));
        ARG_OR_ANSWER(filters, args.optional_filters("filters"));
        ARG_OR_ANSWER(multiple, args.optional_bool("multiple"));
        // A missing or null `multiple` means a single choice.
        FileDialogRequest request{std::move(*title), std::move(*filters), multiple->value_or(false)};
        // The reply is copied into the callback because the parameter refers to an object in
        // dispatch_command that is gone once the call returns, while the dialog may finish later.
        ops.open_file_dialog(std::move(request), [reply](std::vector<std::string> paths) {
            json::Value list = json::Value::array();
            for (auto& p : paths) list.push_back(std::move(p));
            reply(answer(list));
        });
        return std::nullopt;
    }
    if (name == "open_directory_dialog") {
        ARG_OR_ANSWER(title, args.optional_string("title"));
        ops.open_directory_dialog(std::move(*title), [reply](std::optional<std::string> path) {
            // No chosen folder is a successful answer of null, not a failure.
            reply(answer(path ? json::Value(std::move(*path)) : json::Value(nullptr)));
        });
        return std::nullopt;
    }
    if (name == "check_update") {
        // Three results stay distinct: a failed check is a failure, a check that found nothing
        // answers null, and otherwise the found text is the answer.
        ops.check_update([reply](Result<std::optional<std::string>> found) {
            if (!found) return reply(failed(found.error()));
            reply(answer(*found ? json::Value(**found) : json::Value(nullptr)));
        });
        return std::nullopt;
    }
    // No name check is needed: dispatch_command admits only names from the table, and the others
    // have returned above.
    ops.install_update(null_or_later(reply));  // install_update
    return std::nullopt;
}

#undef ARG_OR_ANSWER

}  // namespace

std::optional<CommandRuns> command_runs(std::string_view name) {
    for (const auto& row : kCommands)
        if (row.name == name) return row.runs;
    return std::nullopt;
}

// False means the name is unknown and reply was not called. True means the command was taken on,
// bad arguments included, and its answer goes through reply, possibly after this returns.
bool dispatch_command(std::string_view name, std::string_view args_json, ShellOps& ops, CommandReply reply) {
    if (!command_runs(name)) return false;
    ArgReader args(name, args_json);
    if (auto now = run_command(name, args, ops, reply)) reply(std::move(*now));
    return true;
}

std::optional<CommandAnswer> invoke_command(std::string_view name, std::string_view args_json, ShellOps& ops) {
    // Shared with the callback, so an answer that arrives after this function has returned still
    // has somewhere to go. Such an answer is not seen by the caller, who gets nothing, just as for
    // an unknown command.
    auto box = std::make_shared<std::optional<CommandAnswer>>();
    if (!dispatch_command(name, args_json, ops, [box](CommandAnswer a) { *box = std::move(a); })) return std::nullopt;
    return *box;
}

// By default a later answer is that the facility is not there.
void ShellOps::show_notification(std::string, std::string, std::function<void(Result<void>)> done) {
    done(fail("notifications are not available"));
}
// The dialog callbacks carry no error, so these two defaults reach the page as [] and null instead
// of a failure.
void ShellOps::open_file_dialog(FileDialogRequest, std::function<void(std::vector<std::string>)> done) { done({}); }
void ShellOps::open_directory_dialog(std::optional<std::string>, std::function<void(std::optional<std::string>)> done) {
    done(std::nullopt);
}
void ShellOps::check_update(std::function<void(Result<std::optional<std::string>>)> done) {
    done(fail("updater init failed: no updater in this program"));
}
void ShellOps::install_update(std::function<void(Result<void>)> done) {
    done(fail("updater init failed: no updater in this program"));
}

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

}  // namespace tavik::desktop
