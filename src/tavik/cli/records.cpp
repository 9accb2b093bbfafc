/*
 * Turns the matches of a parsed command line into typed records, one level of the command tree at
 * a time. Cli::from_arg_matches reads the root options, then CliCommand::from_matches takes the
 * subcommand out and picks a branch by its name; `app` and `config` go one level deeper in the
 * same way. A branch fills its record through a Reader, which remembers the first missing value,
 * so a record read with req or flag must leave through finish. Values are looked up by id and
 * type, so both have to agree with the definitions in the command tree.
 */
#include "tavik/cli/records.hpp"

#include <fmt/format.h>

#include "tavik/cli/help.hpp"
#include "tavik/cli/tree.hpp"

namespace tavik::cli {

namespace {

// Builds a new command tree just to render the usage lines. The path holds the root name alone, so
// the usage shown is the root's even when the missing field belongs to a nested command such as
// `app list`.
ParseError extraction_error(ErrorKind kind, std::string message) {
    Command tree = build_command_tree();
    std::vector<std::string> path{tree.name};
    // The text is made from the message first, because the return statement moves the message
    // away.
    std::string text = format_usage_error(message, render_usage(tree, path, global_args(tree)), true);
    return ParseError{kind, std::move(message), std::move(text)};
}

// Reads the fields of one record in order; the first failure is kept and ends the record.
class Reader {
public:
    // Keeps a reference, so the Matches must outlive the Reader. In the from_matches functions it
    // lives in the local `sub`, declared before the Reader.
    explicit Reader(Matches& m) : m_(m) {}

    // Reads a value that the definition should have supplied, by the user or by a default. A
    // missing value doesn't stop the caller: the error is stored, reading goes on, and finish
    // reports it.
    template <class T>
    T req(std::string_view id) {
        auto v = m_.take_one<T>(id);
        if (!v) {
            // A later failure must not replace the first one: if `page` and `size` are both
            // missing, the error names `page`.
            if (!error_) {
                error_ = extraction_error(ErrorKind::MissingRequiredArgument,
                                          fmt::format("the following required argument was not provided: {}", id));
            }
            // A placeholder that lets the caller carry on filling the record; finish drops the
            // record once an error is stored.
            return T{};
        }
        return std::move(*v);
    }
    // A switch that wasn't typed still needs a stored value in the matches. An absent entry is a
    // missing argument here, not false.
    bool flag(std::string_view id) { return req<bool>(id); }

    // Absence is a normal result and leaves error_ untouched, so a record read through opt and
    // list alone can't fail in finish.
    template <class T = std::string>
    std::optional<T> opt(std::string_view id) {
        return m_.take_one<T>(id);
    }
    std::vector<std::string> list(std::string_view id) { return m_.take_many<std::string>(id); }

    // Call this last and once: it looks at errors stored so far and moves the error out. In
    // one-line calls such as finish(CliCommand(k::Logout{r.flag("all")})) the flag is read while
    // the argument is built, so its failure is still seen.
    template <class R>
    std::expected<R, ParseError> finish(R record) {
        if (error_) return std::unexpected(std::move(*error_));
        return record;
    }

private:
    Matches& m_;
    std::optional<ParseError> error_;
};

// Takes the name and the nested matches out as a pair that the caller owns. A level without a
// subcommand becomes a MissingSubcommand error.
std::expected<std::pair<std::string, Matches>, ParseError> take_sub(Matches& m) {
    auto sub = m.take_subcommand();
    if (!sub) {
        return std::unexpected(
            extraction_error(ErrorKind::MissingSubcommand, "a subcommand is required but one was not provided"));
    }
    return std::move(*sub);
}

// Reached when the parser accepted a command that has no branch in the chain of names, so a
// command added to the tree needs a branch here too.
ParseError unrecognized(const std::string& name) {
    return extraction_error(ErrorKind::InvalidSubcommand, fmt::format("the subcommand '{}' wasn't recognized", name));
}

// Returns the record even if a flag was missing; the failure stays in the Reader, and the caller
// has to pass the result through finish.
ChatArgs read_chat(Reader& r) {
    ChatArgs a;
    a.message = r.opt("message");
    a.plain = r.flag("plain");
    a.oneshot = r.flag("oneshot");
    a.no_color = r.flag("no_color");
    a.model = r.list("model");
    a.chat_id = r.opt<std::int64_t>("chat_id");
    a.branch_id = r.opt<std::int64_t>("branch_id");
    a.folder_id = r.opt<std::int64_t>("folder_id");
    a.tool = r.list("tool");
    a.user_file = r.list("user_file");
    a.use_knowledge = r.flag("use_knowledge");
    a.temperature = r.opt<float>("temperature");
    a.nucleus_sampling = r.opt<float>("nucleus_sampling");
    a.maximum_token_count = r.opt<std::uint32_t>("maximum_token_count");
    a.presence_penalty = r.opt<float>("presence_penalty");
    a.frequency_penalty = r.opt<float>("frequency_penalty");
    a.reasoning_effort = r.opt("reasoning_effort");
    a.message_window_size = r.opt<std::uint32_t>("message_window_size");
    a.image_aspect_ratio = r.opt("image_aspect_ratio");
    a.image_size = r.opt("image_size");
    a.audio_voice = r.opt("audio_voice");
    a.audio_format = r.opt("audio_format");
    a.video_aspect_ratio = r.opt("video_aspect_ratio");
    a.video_resolution = r.opt("video_resolution");
    a.video_duration = r.opt<std::uint32_t>("video_duration");
    // Read with opt<bool> rather than flag, so that leaving the option out stays distinct from
    // giving it as false.
    a.video_generate_audio = r.opt<bool>("video_generate_audio");
    return a;
}

// The model parameters that `app generate` and `app discuss` share, after `user_file`.
template <class R>
void read_generation_params(Reader& r, R& g) {
    g.temperature = r.opt<float>("temperature");
    g.nucleus_sampling = r.opt<float>("nucleus_sampling");
    g.max_tokens = r.opt<std::uint32_t>("max_tokens");
    g.presence_penalty = r.opt<float>("presence_penalty");
    g.frequency_penalty = r.opt<float>("frequency_penalty");
    g.message_window = r.opt<std::uint32_t>("message_window");
}

}  // namespace

// Expects the matches of `app` itself and takes its subcommand out of them.
std::expected<AppCommand, ParseError> AppCommand::from_matches(Matches& matches) {
    auto sub = take_sub(matches);
    if (!sub) return std::unexpected(std::move(sub.error()));
    // Both names refer into `sub`, which therefore has to stay alive until the record is finished.
    auto& [name, m] = *sub;
    Reader r(m);
    namespace a = app_command;
    if (name == "create") {
        a::Create c;
        c.name = r.opt("name");
        c.description = r.opt("description");
        c.folder = r.opt("folder");
        return r.finish(AppCommand(std::move(c)));
    }
    if (name == "list") {
        a::List c;
        c.statuses = r.opt("statuses");
        c.keywords = r.opt("keywords");
        // Page and size are required here though the user may omit them, since the tree supplies
        // defaults: a bare `app list` gives 1 and 50.
        c.page = r.req<std::uint32_t>("page");
        c.size = r.req<std::uint32_t>("size");
        c.json = r.flag("json");
        return r.finish(AppCommand(std::move(c)));
    }
    if (name == "show") {
        a::Show c;
        c.target = r.opt("target");
        c.json = r.flag("json");
        return r.finish(AppCommand(std::move(c)));
    }
    if (name == "save") {
        a::Save c;
        c.target = r.opt("target");
        c.file = r.opt("file");
        c.change_summary = r.opt("change_summary");
        return r.finish(AppCommand(std::move(c)));
    }
    if (name == "versions") {
        a::Versions c;
        c.target = r.opt("target");
        c.json = r.flag("json");
        return r.finish(AppCommand(std::move(c)));
    }
    if (name == "version-show") {
        a::VersionShow c;
        c.version_id = r.opt("version_id");
        c.json = r.flag("json");
        return r.finish(AppCommand(std::move(c)));
    }
    if (name == "rollback") {
        a::Rollback c;
        c.target = r.opt("target");
        c.version = r.opt("version");
        c.yes = r.flag("yes");
        return r.finish(AppCommand(std::move(c)));
    }
    if (name == "generate") {
        a::Generate c;
        c.target = r.opt("target");
        c.prompt = r.opt("prompt");
        c.include_current = r.flag("include_current");
        // Mode and effort must be present for `generate`, where a bare command gives "auto" and
        // "medium"; `discuss` reads them with opt and leaves them empty.
        c.mode = r.req<std::string>("mode");
        c.effort = r.req<std::string>("effort");
        c.model = r.opt("model");
        c.tool = r.list("tool");
        c.user_file = r.list("user_file");
        read_generation_params(r, c);
        return r.finish(AppCommand(std::move(c)));
    }
    if (name == "discuss") {
        a::Discuss c;
        c.target = r.opt("target");
        c.include_current = r.flag("include_current");
        c.mode = r.opt("mode");
        c.effort = r.opt("effort");
        c.model = r.opt("model");
        c.tool = r.list("tool");
        c.user_file = r.list("user_file");
        read_generation_params(r, c);
        return r.finish(AppCommand(std::move(c)));
    }
    if (name == "run") {
        a::Run c;
        c.target = r.opt("target");
        c.input = r.opt("input");
        return r.finish(AppCommand(std::move(c)));
    }
    // The run id goes through opt, so `app stop` without one succeeds with an empty field.
    if (name == "stop") return r.finish(AppCommand(a::Stop{r.opt("run_id")}));
    if (name == "uninstall") {
        a::Uninstall c;
        c.target = r.opt("target");
        c.yes = r.flag("yes");
        c.all = r.flag("all");
        return r.finish(AppCommand(std::move(c)));
    }
    return std::unexpected(unrecognized(name));
}

// Works as AppCommand::from_matches does, one level below `config`. Commands without fields return
// their record directly, as there is no read whose failure finish could report.
std::expected<ConfigCommand, ParseError> ConfigCommand::from_matches(Matches& matches) {
    auto sub = take_sub(matches);
    if (!sub) return std::unexpected(std::move(sub.error()));
    auto& [name, m] = *sub;
    Reader r(m);
    namespace c = config_command;
    if (name == "get-lang") return ConfigCommand(c::GetLang{});
    if (name == "set-lang") return r.finish(ConfigCommand(c::SetLang{r.opt("lang")}));
    if (name == "get-default-model") return ConfigCommand(c::GetDefaultModel{});
    if (name == "set-default-model") return r.finish(ConfigCommand(c::SetDefaultModel{r.opt("model")}));
    if (name == "unset-default-model") return ConfigCommand(c::UnsetDefaultModel{});
    if (name == "add-to-path") {
        c::AddToPath v;
        v.remove = r.flag("remove");
        v.system = r.flag("system");
        v.dry_run = r.flag("dry_run");
        return r.finish(ConfigCommand(v));
    }
    if (name == "get-path") {
        c::GetPath v;
        v.system = r.flag("system");
        return r.finish(ConfigCommand(v));
    }
    if (name == "clear-path") {
        c::ClearPath v;
        v.system = r.flag("system");
        v.dry_run = r.flag("dry_run");
        return r.finish(ConfigCommand(v));
    }
    return std::unexpected(unrecognized(name));
}

// Dispatches the top-level commands. The names compared must match the tree's spelling exactly,
// including case.
std::expected<CliCommand, ParseError> CliCommand::from_matches(Matches& matches) {
    auto sub = take_sub(matches);
    if (!sub) return std::unexpected(std::move(sub.error()));
    auto& [name, m] = *sub;
    Reader r(m);
    namespace k = command;
    if (name == "start") {
        k::Start c;
        // The type asked for must be the one the value was stored with; reading `port` as a string
        // would stop the program instead of giving an error.
        c.port = r.req<std::uint16_t>("port");
        c.host = r.req<std::string>("host");
        c.detach = r.flag("detach");
        return r.finish(CliCommand(std::move(c)));
    }
    if (name == "chat") {
        // read_chat runs completely before finish, so a flag missing among the chat fields is
        // caught on the next line.
        k::Chat c{read_chat(r)};
        return r.finish(CliCommand(std::move(c)));
    }
    if (name == "login") {
        k::Login c;
        c.args.email = r.opt("email");
        c.args.code = r.opt("code");
        c.args.user_id = r.opt("user_id");
        return r.finish(CliCommand(std::move(c)));
    }
    if (name == "logout") return r.finish(CliCommand(k::Logout{r.flag("all")}));
    if (name == "whoami") return CliCommand(k::Whoami{});
    if (name == "status") return CliCommand(k::Status{});
    if (name == "chats") {
        k::Chats c;
        // Required here, with 0 as the tree's default, whereas `chat` treats its folder id as
        // optional.
        c.folder_id = r.req<std::int64_t>("folder_id");
        c.name = r.opt("name");
        c.pinned = r.flag("pinned");
        c.order = r.req<std::string>("order");
        c.page = r.req<std::uint32_t>("page");
        c.size = r.req<std::uint32_t>("size");
        c.json = r.flag("json");
        return r.finish(CliCommand(std::move(c)));
    }
    if (name == "stop") {
        k::Stop c;
        c.force = r.flag("force");
        c.all = r.flag("all");
        return r.finish(CliCommand(c));
    }
    if (name == "restart") return r.finish(CliCommand(k::Restart{r.flag("force")}));
    if (name == "models") {
        k::Models c;
        c.keyword = r.opt("keyword");
        c.free = r.flag("free");
        c.input_modalities = r.opt("input_modalities");
        c.output_modalities = r.opt("output_modalities");
        c.page = r.req<std::uint32_t>("page");
        c.size = r.req<std::uint32_t>("size");
        c.json = r.flag("json");
        return r.finish(CliCommand(std::move(c)));
    }
    if (name == "tools") {
        k::Tools c;
        c.keyword = r.opt("keyword");
        c.json = r.flag("json");
        return r.finish(CliCommand(std::move(c)));
    }
    if (name == "app") {
        // The nested call makes its own Reader over the same matches, so errors come back in its
        // result and not through `r`.
        auto app = AppCommand::from_matches(m);
        if (!app) return std::unexpected(std::move(app.error()));
        return CliCommand(k::App{std::move(*app)});
    }
    if (name == "do") {
        k::Do c;
        c.args.intent = r.opt("intent");
        c.args.dry_run = r.flag("dry_run");
        c.args.name = r.opt("name");
        c.args.no_create = r.flag("no_create");
        c.args.model = r.opt("model");
        return r.finish(CliCommand(std::move(c)));
    }
    if (name == "config") {
        auto cfg = ConfigCommand::from_matches(m);
        if (!cfg) return std::unexpected(std::move(cfg.error()));
        return CliCommand(k::Config{std::move(*cfg)});
    }
    if (name == "update") return r.finish(CliCommand(k::Update{r.flag("check")}));
    return std::unexpected(unrecognized(name));
}

// The two root options are read without a Reader because they may be absent. If the command fails,
// the whole record is dropped and the error alone is returned.
std::expected<Cli, ParseError> Cli::from_arg_matches(Matches& matches) {
    Cli cli;
    cli.lang = matches.take_one<std::string>("lang");
    cli.log_level = matches.take_one<std::string>("log_level");
    auto cmd = CliCommand::from_matches(matches);
    if (!cmd) return std::unexpected(std::move(cmd.error()));
    // Until this assignment the command holds a default Start, the first alternative of the
    // variant.
    cli.command = std::move(*cmd);
    return cli;
}

}  // namespace tavik::cli
