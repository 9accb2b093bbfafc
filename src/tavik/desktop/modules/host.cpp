/*
 * Turns a module key and its JSON arguments into a CommandAnswer. serve_module splits the key,
 * wraps the arguments in Args and picks a branch by module; a command that no branch answers falls
 * through to "not found" at the end. Window, clipboard and process commands go through the ops
 * pointer, so the caller consults module_runs first to choose the thread. serve_module_later takes
 * the pickers and the update check, validating arguments at once and shaping the answer in
 * callbacks. Errors travel as Result until HOST_ARG or host_done makes them a failed answer.
 */
#include "tavik/desktop/modules/host.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "tavik/desktop/app_info.hpp"
#include "tavik/desktop/modules/autostart.hpp"
#include "tavik/io/file.hpp"
#include "tavik/json/value.hpp"
#include "tavik/json/writer.hpp"
#include "tavik/text/base64.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::desktop::modules {
namespace {

namespace fs = std::filesystem;

CommandAnswer host_answer(const json::Value& v) { return {true, json::write_compact(v)}; }
CommandAnswer host_failed(std::string text) { return {false, std::move(text)}; }
// A command with nothing to return answers JSON null on success, so the page still gets valid
// JSON. Failed answers carry plain text instead.
CommandAnswer host_done(const Result<void>& r) { return r ? host_answer(nullptr) : host_failed(r.error().message()); }

// Typed access to one call's arguments. Text that doesn't parse, or parses to something other than
// an object, becomes an empty object, so such a call fails later with a missing key or runs on its
// defaults. The getters differ in how they treat null and wrong types, so choose one by what the
// command should tolerate.
class Args {
public:
    Args(std::string_view key, std::string_view json_text) : key_(key) {
        if (auto parsed = json::parse_value(json_text); parsed && parsed->is_object())
            v_ = std::move(*parsed);
        else
            v_ = json::Value::object();
    }
    // For required keys. An explicit null is present but no string, so it gives "expected a
    // string" rather than the missing-key message.
    Result<std::string> text(std::string_view name) const {
        auto it = v_.find(name);
        if (it == v_.end()) return bad(name, fmt::format("command {} missing required key {}", key_, name));
        if (!it->is_string()) return bad(name, "expected a string");
        return it->get<std::string>();
    }
    // The lenient getter: a wrong type reads the same as an absent key. Use maybe_text where a
    // wrong type has to be reported.
    std::optional<std::string> optional_text(std::string_view name) const {
        auto it = v_.find(name);
        if (it == v_.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    }
    // Absent and null both yield the default, but a string such as "yes" is an error, not a truth
    // value.
    Result<bool> flag(std::string_view name, bool otherwise) const {
        auto it = v_.find(name);
        if (it == v_.end() || it->is_null()) return otherwise;
        if (!it->is_boolean()) return bad(name, "expected a boolean");
        return it->get<bool>();
    }
    Result<int> integer(std::string_view name, int otherwise) const {
        auto it = v_.find(name);
        if (it == v_.end() || it->is_null()) return otherwise;
        if (!it->is_number_integer()) return bad(name, "expected an integer");
        return static_cast<int>(it->get<std::int64_t>());
    }
    Result<std::optional<std::string>> maybe_text(std::string_view name) const {
        auto it = v_.find(name);
        if (it == v_.end() || it->is_null()) return std::optional<std::string>{};
        if (!it->is_string()) return bad(name, "expected a string");
        return std::optional<std::string>(it->get<std::string>());
    }
    // A list of {name, extensions} objects, in order.
    Result<std::vector<DialogFilter>> filters(std::string_view name) const {
        std::vector<DialogFilter> out;
        auto it = v_.find(name);
        if (it == v_.end() || it->is_null()) return out;
        if (!it->is_array()) return bad(name, "expected an array");
        for (const auto& f : *it) {
            auto n = f.is_object() ? f.find("name") : f.end();
            auto e = f.is_object() ? f.find("extensions") : f.end();
            // The end checks come first in each pair, because n and e must not be dereferenced for
            // a non-object or a missing key. One bad element rejects the whole list.
            if (n == f.end() || !n->is_string() || e == f.end() || !e->is_array())
                return bad(name, "expected objects with a string `name` and an array `extensions`");
            DialogFilter entry{n->get<std::string>(), {}};
            for (const auto& ext : *e) {
                if (!ext.is_string()) return bad(name, "expected string extensions");
                entry.extensions.push_back(ext.get<std::string>());
            }
            out.push_back(std::move(entry));
        }
        return out;
    }

private:
    std::unexpected<Error> bad(std::string_view name, std::string reason) const {
        return fail(fmt::format("invalid args `{}` for command `{}`: {}", name, key_, reason));
    }
    // A view, not a copy: the key's text has to outlive this object, since bad() reads it when it
    // builds a message.
    std::string_view key_;
    json::Value v_;
};

// Declares `var` as a Result in the enclosing block and returns from the function on error, so
// later lines read it as *var. It expands to several statements and therefore can't be the
// unbraced body of an if, and it fits only functions that return a CommandAnswer.
#define HOST_ARG(var, expr) \
    auto var = (expr);      \
    if (!var) return host_failed(var.error().message())

Result<std::string> base64_decode(std::string_view text) {
    // The decoder works on whole groups of four characters, and this check also makes the output
    // size below exact: 8 characters give 6 bytes.
    if (text.size() % 4 != 0) return fail("data is not Base64");
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return fail("data is not Base64");
    std::size_t size = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts the padding as data. "AA==" returns 3, and the two '=' bring that
    // down to the single real byte.
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;  // padding decodes to zeros
    out.resize(size);
    return out;
}

// "plugin:fs|mkdir" sets module to "fs" and returns "mkdir". A key without a bar becomes the
// module as a whole, with an empty command. The module is a view into key, so it is valid only as
// long as the key's text.
std::string split_command(std::string_view key, std::string_view& module) {
    const auto bar = key.find('|');
    module = key.substr(0, bar);
    if (module.starts_with("plugin:")) module.remove_prefix(7);
    return bar == std::string_view::npos ? std::string() : std::string(key.substr(bar + 1));
}

CommandAnswer serve_window(std::string_view key, const std::string& command, const Args& args, std::string_view caller,
                           WindowModuleOps& ops) {
    // Without a label the command applies to the window that made the call.
    const std::string label = args.optional_text("label").value_or(std::string(caller));
    if (command == "internal_toggle_maximize") return host_done(ops.toggle_maximize(label));
    static const std::vector<std::string_view> kQueries = {"title",        "is_visible",   "is_focused",
                                                           "is_maximized", "is_minimized", "scale_factor",
                                                           "inner_size",   "outer_size",   "outer_position"};
    // The name is checked before the window is looked up, so an unknown command says "not found"
    // even when the label is wrong too. A new query needs an entry here as well as a branch below;
    // with the entry alone it would be answered as a position.
    if (std::find(kQueries.begin(), kQueries.end(), command) == kQueries.end())
        return host_failed(command_not_found(key));
    auto facts = ops.window(label);
    if (!facts) return host_failed(fmt::format("window not found: {}", label));
    auto size = [](int w, int h) {
        json::Value v = json::Value::object();
        v["width"] = w;
        v["height"] = h;
        return v;
    };
    if (command == "title") return host_answer(facts->title);
    if (command == "is_visible") return host_answer(facts->visible);
    if (command == "is_focused") return host_answer(facts->focused);
    if (command == "is_maximized") return host_answer(facts->maximized);
    if (command == "is_minimized") return host_answer(facts->minimized);
    if (command == "scale_factor") return host_answer(facts->scale_factor);
    if (command == "inner_size") return host_answer(size(facts->inner_width, facts->inner_height));
    if (command == "outer_size") return host_answer(size(facts->outer_width, facts->outer_height));
    // The other names in kQueries have returned by now, which leaves outer_position.
    json::Value position = json::Value::object();
    position["x"] = facts->x;
    position["y"] = facts->y;
    return host_answer(position);
}

CommandAnswer serve_fs(std::string_view key, const std::string& command, const Args& args,
                       const permissions::CallScopes& scopes, const HostSetup& setup) {
    static const std::vector<std::string_view> kServed = {"exists",    "mkdir",          "read_dir",
                                                          "read_file", "read_text_file", "write_file"};
    // Runs before the arguments are read, so an unserved command gets the same answer whatever its
    // path is.
    if (std::find(kServed.begin(), kServed.end(), command) == kServed.end()) return host_failed(command_not_found(key));
    HOST_ARG(given, args.text("path"));
    // Every served command passes this gate before it touches the disk. From here on the file
    // system sees the admitted path, while the messages written here quote the path as the page
    // gave it.
    auto admitted = setup.paths.admit(*given, scopes.allow_entries(), scopes.deny_entries());
    if (!admitted) return host_failed(admitted.error().message());
    const fs::path path = *admitted;
    std::error_code ec;
    // symlink_status doesn't follow the link, so a dangling symlink counts as existing. A status
    // error, such as a directory that can't be searched, answers false.
    if (command == "exists") return host_answer(fs::exists(fs::symlink_status(path, ec)));
    if (command == "mkdir") {
        HOST_ARG(recursive, args.flag("recursive", false));
        // Without `recursive` a missing parent is an error. A directory that is already there is
        // no error in either form.
        if (*recursive)
            fs::create_directories(path, ec);
        else
            fs::create_directory(path, ec);
        if (ec) return host_failed(fmt::format("cannot create {}: {}", *given, ec.message()));
        return host_answer(nullptr);
    }
    if (command == "write_file") {
        HOST_ARG(data, args.text("data"));
        // Decoded in full before the write, so bad data leaves an existing file as it was.
        HOST_ARG(bytes, base64_decode(*data));
        return host_done(io::write_file_atomic(path, *bytes));
    }
    if (command == "read_dir") {
        json::Value entries = json::Value::array();
        for (const auto& e : fs::directory_iterator(path, ec)) {
            json::Value item = json::Value::object();
            // File names are arbitrary bytes on Linux, but a JSON string needs valid UTF-8. A name
            // changed by the lossy decoding can't be used to open its file again.
            item["name"] = text::decode_utf8_lossy(e.path().filename().string());
            item["isDirectory"] = e.is_directory(ec);
            item["isFile"] = e.is_regular_file(ec);
            item["isSymlink"] = e.is_symlink(ec);
            entries.push_back(std::move(item));
        }
        if (ec) return host_failed(fmt::format("cannot read {}: {}", *given, ec.message()));
        return host_answer(entries);
    }
    // Reached by read_file and read_text_file alone. The first answers Base64 and keeps every
    // byte; the second answers text, where invalid UTF-8 doesn't survive.
    auto content = io::read_file(path);
    if (!content) return host_failed(content.error().message());
    if (command == "read_file") return host_answer(text::base64_encode(*content));
    return host_answer(text::decode_utf8_lossy(*content));
}

CommandAnswer open_external(const HostSetup& setup, const std::string& target) {
    if (!setup.opener) return host_failed("no opener");
    return host_done(setup.opener(target));
}

}  // namespace

std::string os_version_text() {
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("VERSION_ID=")) continue;
        std::string v = line.substr(11);
        // Strips one matching pair of quotes, so VERSION_ID="12" gives 12. The size check keeps a
        // lone quote character from counting as both ends.
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            v = v.substr(1, v.size() - 2);
        // An empty value doesn't end the search; when no line gives one, the kernel release below
        // is used.
        if (!v.empty()) return v;
    }
    struct utsname u {};
    return ::uname(&u) == 0 ? std::string(u.release) : std::string("unknown");
}

std::string os_arch_text() {
    struct utsname u {};
    if (::uname(&u) != 0) return "unknown";
    const std::string machine = u.machine;
    return machine == "arm64" ? "aarch64" : machine;
}

// Later keys are matched whole and OnWindow keys by module prefix. Anything else is AsTask,
// including names that nobody serves: "plugin:dialog|message" goes to serve_module and is answered
// "not found" there.
ModuleRuns module_runs(std::string_view key) {
    for (std::string_view later : {"plugin:dialog|open", "plugin:dialog|save", "plugin:updater|check"})
        if (key == later) return ModuleRuns::Later;
    for (std::string_view prefix : {"plugin:window|", "plugin:clipboard-manager|", "plugin:process|"})
        if (key.starts_with(prefix)) return ModuleRuns::OnWindow;
    return ModuleRuns::AsTask;
}

CommandAnswer serve_module(std::string_view key, std::string_view args_json, const permissions::CallScopes& scopes,
                           std::string_view caller, const HostSetup& setup, WindowModuleOps* ops) {
    std::string_view module;
    const std::string command = split_command(key, module);
    const Args args(key, args_json);
    // The branches for window, clipboard-manager and process use ops without checking it again. A
    // new branch that needs ops has to have its prefix in module_runs too, or it could run with a
    // null pointer.
    if (module_runs(key) == ModuleRuns::OnWindow && !ops) return host_failed(command_not_found(key));

    if (module == "app") {
        if (command == "name") return host_answer(std::string(kProductName));
        if (command == "version") return host_answer(std::string(kAppVersion));
        if (command == "identifier") return host_answer(std::string(kAppIdentifier));
        if (command == "tavik_shell_version") return host_answer(std::string(kShellLayerVersion));
    } else if (module == "window") {
        return serve_window(key, command, args, caller, *ops);
    } else if (module == "os") {
        if (command == "arch") return host_answer(os_arch_text());
        if (command == "os_type") return host_answer("linux");
        if (command == "version") return host_answer(setup.os_version);
    } else if (module == "clipboard-manager") {
        if (command == "read_text") {
            auto text = ops->read_clipboard();
            if (!text) return host_failed(text.error().message());
            // An empty optional, meaning no text on the clipboard, is a success with null and not
            // an error.
            return host_answer(*text ? json::Value(**text) : json::Value(nullptr));
        }
        if (command == "write_text") {
            HOST_ARG(text, args.text("text"));
            return host_done(ops->write_clipboard(*text));
        }
    } else if (module == "opener") {
        if (command == "open_url") {
            HOST_ARG(url, args.text("url"));
            // The scopes come from the permission check for this call, so which addresses pass
            // depends on the grant and not on this function.
            if (!url_in_scope(*url, scopes.allow_entries(), scopes.deny_entries()))
                return host_failed(url_not_allowed(*url));
            return open_external(setup, *url);
        }
        if (command == "reveal_item_in_dir") {
            HOST_ARG(path, args.text("path"));
            if (!path->starts_with('/')) return host_failed(fmt::format("forbidden path: {}", *path));
            // Opens the containing directory rather than the item itself: "/srv/data/./report.pdf"
            // hands over "/srv/data". Normalising first resolves the dots before the parent is
            // taken.
            const fs::path item = normalize_lexically(*path);
            return open_external(setup, item.has_parent_path() ? item.parent_path().string() : item.string());
        }
    } else if (module == "shell") {
        if (command == "open") {
            HOST_ARG(target, args.text("path"));
            // Addresses only: never a local file, which the desktop might run.
            if (!is_external_address(*target)) return host_failed(url_not_allowed(*target));
            return open_external(setup, *target);
        }
    } else if (module == "fs") {
        return serve_fs(key, command, args, scopes, setup);
    } else if (module == "autostart") {
        if (command == "enable") return host_done(enable_autostart(setup.config_home, setup.exe));
        if (command == "disable") return host_done(disable_autostart(setup.config_home));
        if (command == "is_enabled") return host_answer(autostart_enabled(setup.config_home));
    } else if (module == "deep-link") {
        if (command == "get_current") {
            // No links answers null rather than an empty array.
            if (setup.deep_links.empty()) return host_answer(nullptr);
            json::Value links = json::Value::array();
            for (const auto& l : setup.deep_links) links.push_back(l);
            return host_answer(links);
        }
    } else if (module == "process") {
        if (command == "exit") {
            HOST_ARG(code, args.integer("code", 0));
            ops->exit(*code);
            return host_answer(nullptr);
        }
        if (command == "restart") {
            ops->restart();
            return host_answer(nullptr);
        }
    }
    return host_failed(command_not_found(key));
}

// Each path through this function hands `done` on or calls it once. The callbacks may run after it
// has returned, so they capture copies of what they need and must not refer to args, key or the
// parsed locals, all of which may be gone by then.
void serve_module_later(std::string_view key, std::string_view args_json, LaterModuleOps& ops,
                        std::function<void(CommandAnswer)> done) {
    const Args args(key, args_json);
    if (key == "plugin:updater|check") {
        ops.check_for_update([done = std::move(done)](Result<std::optional<std::string>> found) {
            if (!found) return done(host_failed(found.error().message()));
            done(host_answer(*found ? json::Value(**found) : json::Value(nullptr)));
        });
        return;
    }
    const bool save = key == "plugin:dialog|save";
    if (!save && key != "plugin:dialog|open") return done(host_failed(command_not_found(key)));
    auto title = args.maybe_text("title");
    if (!title) return done(host_failed(title.error().message()));
    auto filters = args.filters("filters");
    if (!filters) return done(host_failed(filters.error().message()));
    // Both flags are checked for save as well, although save uses neither, so a wrong type there
    // fails before a dialog is shown.
    auto multiple = args.flag("multiple", false);
    if (!multiple) return done(host_failed(multiple.error().message()));
    auto directory = args.flag("directory", false);
    if (!directory) return done(host_failed(directory.error().message()));
    const auto one_path = [done](std::optional<std::string> path) {
        done(host_answer(path ? json::Value(*path) : json::Value(nullptr)));
    };
    // title and filters are moved out here; after this line they are read through the request.
    // Save takes one path, so its `multiple` is forced to false.
    FileDialogRequest request{std::move(*title), std::move(*filters), !save && *multiple};
    if (save) return ops.save_file(std::move(request), one_path);
    if (*directory) {
        // One folder is picked; with `multiple` it comes as a list of one.
        if (!*multiple) return ops.open_folder(std::move(request.title), one_path);
        // The folder picker receives the title alone, so filters are dropped for directories.
        // Cancelling gives null here too, not an empty list.
        return ops.open_folder(std::move(request.title), [done](std::optional<std::string> path) {
            if (!path) return done(host_answer(nullptr));
            json::Value list = json::Value::array();
            list.push_back(*path);
            done(host_answer(list));
        });
    }
    ops.open_files(std::move(request), [done, many = *multiple](std::vector<std::string> paths) {
        if (paths.empty()) return done(host_answer(nullptr));
        // The answer's shape follows the request, not the number of paths: with `multiple` a
        // single file still comes as a list of one.
        if (!many) return done(host_answer(json::Value(paths.front())));
        json::Value list = json::Value::array();
        for (auto& p : paths) list.push_back(std::move(p));
        done(host_answer(list));
    });
}

#undef HOST_ARG

}  // namespace tavik::desktop::modules
