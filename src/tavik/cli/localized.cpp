/*
 * Puts translated help texts into the command tree and prints help from it. The tree is built with
 * its default texts, then walked command by command: the built-in help and version entries are
 * switched off, translated ones are added, and descriptions and argument texts are looked up by
 * key. Those lookups go through one function, which can also record the keys, so the list of
 * needed translations comes from the same walk that uses them. A separate check on the raw
 * arguments tells whether a call is about help at all.
 */
#include "tavik/cli/localized.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "tavik/cli/help.hpp"
#include "tavik/cli/parser.hpp"
#include "tavik/cli/tree.hpp"
#include "tavik/i18n/localize.hpp"

namespace tavik::cli {

namespace {

// Set while `localized_help_keys` walks the tree, so that the list of keys is the walk itself.
thread_local std::vector<std::string>* g_key_recorder = nullptr;

// The single way to a translated text in this walk. A lookup that went to i18n::localize directly
// would still show its text, but its key would be absent from localized_help_keys. The recorder
// keeps its own copy of the key, which matters because localize_leaf passes temporary strings.
std::string text(std::string_view key) {
    if (g_key_recorder) g_key_recorder->emplace_back(key);
    return i18n::localize(key);
}

// Shared by wants_localized_help, which stops at these words, and localize_command_tree, which
// looks each one up in the root, so a word here must also be a subcommand there. The order sets
// the order of lookups, not the order in the listing. The array size is written out and has to
// change with the list.
constexpr std::array<std::string_view, 15> kCommandWords = {"start",  "chat",  "login", "logout",  "whoami",
                                                            "status", "chats", "stop",  "restart", "models",
                                                            "tools",  "app",   "do",    "config",  "update"};

// The root passes its own text here, while the commands below it share the one from
// "cli.help.help_flag_subcommand".
Arg help_flag_arg(std::string_view help_text) {
    Arg a;
    a.id = "help_flag";
    a.short_name = 'h';
    a.long_name = "help";
    a.action = ArgAction::Help;
    a.help = std::string(help_text);
    return a;
}

// The localisation step of a command without subcommands of its own: its own help flag, its
// description and the help of each argument listed.
void localize_leaf(Command& cmd, std::string_view key_prefix, std::span<const std::string_view> ids,
                   std::string_view help_flag_text) {
    // The built-in flag goes first, so that the translated one added next is the command's only
    // help flag.
    cmd.disable_help_flag_recursive();
    cmd.arg(help_flag_arg(help_flag_text));
    cmd.about = text(key_prefix);
    // The argument id doubles as the end of the key: prefix "cli.help.start" and id "port" give
    // "cli.help.start_port". Renaming an id therefore also renames its translation key. Arguments
    // not listed keep the text from their definition.
    for (auto id : ids) cmd.find_arg(id).help = text(std::string(key_prefix) + "_" + std::string(id));
}

// Texts for one subcommand of a group. Keys are spelled out because they cannot be derived from
// the names as in localize_leaf: "get-lang" has a hyphen where its key has an underscore, and
// "version_id" of "version-show" uses "cli.help.app_version_show_id". The views do not own their
// text, so they must point to literals or other storage that outlives the table.
struct SubTexts {
    std::string_view name;
    std::string_view key;  // description key
    // (argument id, key) pairs, in the order the texts are set
    std::vector<std::pair<std::string_view, std::string_view>> args;
};

// The group step shared by `config` and `app`: own help flag and `help` command, then each
// subcommand in the given order.
Command localize_group(Command group, std::string_view group_key, const std::vector<SubTexts>& subs,
                       std::string_view help_flag_text) {
    group.disable_help_flag_recursive();
    group.arg(help_flag_arg(help_flag_text));
    group.disable_help_subcommand_recursive();
    group.about = text(group_key);
    // The definitions carry no `help` of their own; appended here, it is listed last.
    Command help = build_help_command(text("cli.help.help_subcommand"));
    // The new help command is not yet part of the group, so this loop edits only subcommands from
    // the definition. Its text was already looked up above, which places that key before the
    // subcommands' keys in a recording.
    for (const auto& s : subs) {
        Command& sub = group.find_subcommand(s.name);
        sub.disable_help_flag_recursive();
        sub.arg(help_flag_arg(help_flag_text));
        sub.about = text(s.key);
        for (const auto& [id, key] : s.args) sub.find_arg(id).help = text(key);
    }
    group.subcommand(std::move(help));
    return group;
}

}  // namespace

bool wants_localized_help(std::span<const std::string> args) {
    // The first element is the program name, so one element or none means no command was given.
    // Returning here also keeps subspan(1) from being called on an empty span.
    if (args.size() <= 1) return true;
    auto words = args.subspan(1);
    // A full pass for help and version words comes before the search for a command, because "tavik
    // chat --help" must give true although "chat" alone gives false.
    for (const auto& w : words) {
        if (w == "-h" || w == "-V" || w == "help" || w == "--help" || w == "--version") return true;
    }
    for (std::size_t i = 0; i < words.size(); ++i) {
        const auto& w = words[i];
        // The value after these two options is skipped so that it is not taken for a command: in
        // "--lang start chat" the word that decides is "chat". If the option comes last, the index
        // runs past the end and the loop stops. A form such as "--lang=de" is one word and needs
        // no skip.
        if (w == "--lang" || w == "--log-level") {
            ++i;
            continue;
        }
        if (std::find(kCommandWords.begin(), kCommandWords.end(), w) != kCommandWords.end()) return false;
    }
    // Reached when no known command was named, for example with global options alone or with an
    // unknown word.
    return true;
}

Command build_help_command(std::string description) {
    Command help("help");
    help.about = std::move(description);
    // Switched off by hand, since callers attach this command after their recursive disable calls
    // have run, and those no longer reach it.
    help.auto_help_flag = false;
    help.auto_help_subcommand = false;
    help.auto_version_flag = false;
    Arg sub = Arg::positional_arg("subcommand");
    sub.value_name = "COMMAND";
    // Takes several words, so "help app list" can name a nested command as "app" followed by
    // "list".
    sub.multiple = true;
    sub.action = ArgAction::Append;
    help.arg(std::move(sub));
    return help;
}

Command localize_chat_command(Command chat, std::string_view help_flag_text) {
    // Each entry must be an argument id of the chat command and, after "cli.help.chat_", the end
    // of a translation key.
    static constexpr std::string_view kIds[] = {"message",
                                                "plain",
                                                "oneshot",
                                                "no_color",
                                                "model",
                                                "chat_id",
                                                "branch_id",
                                                "tool",
                                                "user_file",
                                                "use_knowledge",
                                                "temperature",
                                                "nucleus_sampling",
                                                "maximum_token_count",
                                                "presence_penalty",
                                                "frequency_penalty",
                                                "folder_id",
                                                "reasoning_effort",
                                                "message_window_size",
                                                "image_aspect_ratio",
                                                "image_size",
                                                "audio_voice",
                                                "audio_format",
                                                "video_aspect_ratio",
                                                "video_resolution",
                                                "video_duration",
                                                "video_generate_audio"};
    localize_leaf(chat, "cli.help.chat", kIds, help_flag_text);
    return chat;
}

Command localize_config_commands(Command config, std::string_view help_flag_text) {
    // An empty argument list means that only the description and the help flag are replaced. Names
    // and ids must match the definitions, as localize_group looks them up.
    const std::vector<SubTexts> subs = {
        {"get-lang", "cli.help.config_get_lang", {}},
        {"set-lang", "cli.help.config_set_lang", {{"lang", "cli.help.config_set_lang_arg"}}},
        {"get-default-model", "cli.help.config_get_default_model", {}},
        {"set-default-model",
         "cli.help.config_set_default_model",
         {{"model", "cli.help.config_set_default_model_arg"}}},
        {"unset-default-model", "cli.help.config_unset_default_model", {}},
        {"add-to-path",
         "cli.help.config_add_to_path",
         {{"remove", "cli.help.config_add_to_path_remove"},
          {"system", "cli.help.config_add_to_path_system"},
          {"dry_run", "cli.help.config_add_to_path_dry_run"}}},
        {"get-path", "cli.help.config_get_path", {{"system", "cli.help.config_get_path_system"}}},
        {"clear-path",
         "cli.help.config_clear_path",
         {{"system", "cli.help.config_clear_path_system"}, {"dry_run", "cli.help.config_clear_path_dry_run"}}},
    };
    return localize_group(std::move(config), "cli.help.config", subs, help_flag_text);
}

Command localize_app_commands(Command app, std::string_view help_flag_text) {
    // "generate" and "discuss" share many argument ids but have separate keys, so their texts can
    // differ. An option added to both needs an entry in each.
    const std::vector<SubTexts> subs = {
        {"create",
         "cli.help.app_create",
         {{"name", "cli.help.app_create_name"},
          {"description", "cli.help.app_create_description"},
          {"folder", "cli.help.app_create_folder"}}},
        {"list",
         "cli.help.app_list",
         {{"statuses", "cli.help.app_list_statuses"},
          {"keywords", "cli.help.app_list_keywords"},
          {"page", "cli.help.app_list_page"},
          {"size", "cli.help.app_list_size"},
          {"json", "cli.help.app_list_json"}}},
        {"show", "cli.help.app_show", {}},
        {"save",
         "cli.help.app_save",
         {{"file", "cli.help.app_save_file"}, {"change_summary", "cli.help.app_save_change_summary"}}},
        {"versions", "cli.help.app_versions", {}},
        {"version-show", "cli.help.app_version_show", {{"version_id", "cli.help.app_version_show_id"}}},
        {"rollback",
         "cli.help.app_rollback",
         {{"version", "cli.help.app_rollback_version"}, {"yes", "cli.help.app_rollback_yes"}}},
        {"generate",
         "cli.help.app_generate",
         {{"prompt", "cli.help.app_generate_prompt"},
          {"include_current", "cli.help.app_generate_include_current"},
          {"mode", "cli.help.app_generate_mode"},
          {"effort", "cli.help.app_generate_effort"},
          {"model", "cli.help.app_generate_model"},
          {"tool", "cli.help.app_generate_tool"},
          {"user_file", "cli.help.app_generate_user_file"},
          {"temperature", "cli.help.app_generate_temperature"},
          {"nucleus_sampling", "cli.help.app_generate_nucleus_sampling"},
          {"max_tokens", "cli.help.app_generate_max_tokens"},
          {"presence_penalty", "cli.help.app_generate_presence_penalty"},
          {"frequency_penalty", "cli.help.app_generate_frequency_penalty"},
          {"message_window", "cli.help.app_generate_message_window"}}},
        {"discuss",
         "cli.help.app_discuss",
         {{"include_current", "cli.help.app_discuss_include_current"},
          {"mode", "cli.help.app_discuss_mode"},
          {"effort", "cli.help.app_discuss_effort"},
          {"model", "cli.help.app_discuss_model"},
          {"tool", "cli.help.app_discuss_tool"},
          {"user_file", "cli.help.app_discuss_user_file"},
          {"temperature", "cli.help.app_discuss_temperature"},
          {"nucleus_sampling", "cli.help.app_discuss_nucleus_sampling"},
          {"max_tokens", "cli.help.app_discuss_max_tokens"},
          {"presence_penalty", "cli.help.app_discuss_presence_penalty"},
          {"frequency_penalty", "cli.help.app_discuss_frequency_penalty"},
          {"message_window", "cli.help.app_discuss_message_window"}}},
        {"run", "cli.help.app_run", {{"target", "cli.help.app_run_target"}, {"input", "cli.help.app_run_input"}}},
        {"stop", "cli.help.app_stop", {{"run_id", "cli.help.app_stop_run_id"}}},
        {"uninstall",
         "cli.help.app_uninstall",
         {{"target", "cli.help.app_uninstall_target"},
          {"yes", "cli.help.app_uninstall_yes"},
          {"all", "cli.help.app_uninstall_all"}}},
    };
    return localize_group(std::move(app), "cli.help.app", subs, help_flag_text);
}

Command localize_command_tree() {
    // Looked up once and handed down to the commands below the root, which makes it the first key
    // in a recording.
    const std::string help_flag_text = text("cli.help.help_flag_subcommand");
    Command root = build_command_tree();
    root.disable_help_flag_recursive();
    root.disable_help_subcommand_recursive();
    // The version flag is switched off throughout the tree but added back only to the root.
    root.disable_version_flag_recursive();
    root.arg(help_flag_arg(text("cli.help.help_flag")));
    Arg version;
    version.id = "version";
    version.short_name = 'V';
    version.long_name = "version";
    version.action = ArgAction::Version;
    version.help = text("cli.help.version_flag");
    root.arg(std::move(version));
    root.about = text("cli.help.about");
    root.find_arg("lang").help = text("cli.help.lang_arg");
    root.find_arg("log_level").help = text("cli.help.log_level_arg");

    // A command handled by localize_leaf, with the ids of the arguments whose texts are replaced.
    struct Leaf {
        std::string_view name;
        std::vector<std::string_view> ids;
    };
    // Each command keeps its place in the root's list; only its texts change.
    const std::vector<Leaf> leaves = {
        {"start", {"port", "host", "detach"}},
        {"login", {"email", "code", "user_id"}},
        {"logout", {"all"}},
        {"whoami", {}},
        {"status", {}},
        {"chats", {"folder_id", "name", "pinned", "order", "page", "size", "json"}},
        {"stop", {"force", "all"}},
        {"restart", {"force"}},
        {"models", {"keyword", "free", "input_modalities", "output_modalities", "page", "size", "json"}},
        {"tools", {"keyword", "json"}},
        {"do", {"intent", "dry_run", "name", "no_create", "model"}},
        {"update", {"check"}},
    };
    for (auto word : kCommandWords) {
        Command& cmd = root.find_subcommand(word);
        if (word == "chat") {
            // The command is moved out and the result is assigned back to the same slot, which
            // keeps its position.
            cmd = localize_chat_command(std::move(cmd), help_flag_text);
        } else if (word == "app") {
            cmd = localize_app_commands(std::move(cmd), help_flag_text);
        } else if (word == "config") {
            cmd = localize_config_commands(std::move(cmd), help_flag_text);
        } else {
            // The result is used without a check for the end, so each word in kCommandWords other
            // than "chat", "app" and "config" needs a row in leaves.
            auto it = std::find_if(leaves.begin(), leaves.end(), [&](const Leaf& l) { return l.name == word; });
            localize_leaf(cmd, "cli.help." + std::string(word), it->ids, help_flag_text);
        }
    }
    // Added after the loop so that it is listed last, as in the groups.
    root.subcommand(build_help_command(text("cli.help.help_subcommand")));
    return root;
}

std::string subcommand_path_help(const Command& tree, std::span<const std::string> path) {
    const Command* cur = &tree;
    std::vector<std::string> names{tree.name};
    // Follows the path as far as it is known and shows help for the deepest command reached. With
    // "app" and then an unknown word, the walk stops at "app" and its help is shown, not an error.
    // The names collected on the way give the renderer the full command line, starting with the
    // root's name.
    for (const auto& name : path) {
        if (cur->subcommands.empty()) break;
        const Command* next = cur->subcommand_named(name);
        if (!next) break;
        cur = next;
        names.push_back(name);
    }
    // Global arguments come from the root, whichever command the walk ended on.
    return render_help(*cur, names, global_args(tree)) + "\n";
}

// Prints the help for the path to standard output and flushes it at once; nothing is returned to
// the caller.
void find_subcommand_path(Command tree, std::span<const std::string> path) {
    std::string out = subcommand_path_help(tree, path);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

void print_localized_help(std::span<const std::string> args) {
    std::vector<std::string> with_help(args.begin(), args.end());
    // The first element stands for the program name. Without this, "--help" would take that place
    // when the list is empty.
    if (with_help.empty()) with_help.emplace_back("tavik");
    // Words already given stay in front, so the parser sees the command that the help is asked
    // for.
    with_help.emplace_back("--help");
    Command tree = localize_command_tree();
    auto parsed = parse_args(tree, with_help);
    // An error result is what gets printed here; a successful parse prints nothing at this point.
    if (!parsed) print_parse_error(parsed.error());
}

std::vector<std::string> localized_help_keys() {
    std::vector<std::string> keys;
    // The recorder points at a local vector, so it has to be cleared before this function returns.
    // Being thread-local, it does not pick up lookups made by other threads.
    g_key_recorder = &keys;
    (void)localize_command_tree();
    g_key_recorder = nullptr;
    std::vector<std::string> unique;
    // Keeps the first occurrence and the order of first use. "cli.help.help_subcommand" is looked
    // up for "app", for "config" and for the root, yet appears once, right after "cli.help.app",
    // because "app" comes first in kCommandWords. A key is moved only after the search has missed,
    // and keys is not read again.
    for (auto& k : keys) {
        if (std::find(unique.begin(), unique.end(), k) == unique.end()) unique.push_back(std::move(k));
    }
    return unique;
}

}  // namespace tavik::cli
