/*
 * Nests the records by value: a Cli holds a CliCommand, and its App and Config alternatives hold
 * an AppCommand or a ConfigCommand in turn. Each of these three variants has a from_matches that
 * chooses the alternative from the subcommand's name, and Cli::from_arg_matches starts the chain.
 * Fields the user may leave out are optionals or lists, while fields with a default carry the same
 * value here as in the command tree, so a default-built record equals the one from a bare command.
 * Defaulted equality covers new fields without further work.
 */
#pragma once
// The parsed command line as typed records: one record per command, one field per argument,
// named after the argument's id. Plain data, moved to the dispatcher.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tavik/cli/parser.hpp"

namespace tavik::cli {

using Text = std::string;
using OptText = std::optional<std::string>;
using List = std::vector<std::string>;

// An optional keeps "not given" apart from a given zero or empty text: `--maximum-token-count 0`
// stores 0 and `--image-size ""` stores an empty string, and neither equals an absent field.
struct ChatArgs {
    OptText message;
    bool plain = false;
    bool oneshot = false;
    bool no_color = false;
    List model;
    std::optional<std::int64_t> chat_id;
    std::optional<std::int64_t> branch_id;
    std::optional<std::int64_t> folder_id;
    List tool;
    List user_file;
    bool use_knowledge = false;
    // NaN is accepted as a value, and a record that holds one doesn't compare equal even to its
    // own copy.
    std::optional<float> temperature;
    std::optional<float> nucleus_sampling;
    std::optional<std::uint32_t> maximum_token_count;
    std::optional<float> presence_penalty;
    std::optional<float> frequency_penalty;
    OptText reasoning_effort;
    std::optional<std::uint32_t> message_window_size;
    OptText image_aspect_ratio;
    OptText image_size;
    OptText audio_voice;
    OptText audio_format;
    OptText video_aspect_ratio;
    OptText video_resolution;
    std::optional<std::uint32_t> video_duration;
    std::optional<bool> video_generate_audio;  // three states: absent, true, false
    bool operator==(const ChatArgs&) const = default;
};

struct LoginArgs {
    OptText email;
    OptText code;
    OptText user_id;
    bool operator==(const LoginArgs&) const = default;
};

struct DoArgs {
    OptText intent;
    bool dry_run = false;
    OptText name;
    bool no_create = false;
    OptText model;
    bool operator==(const DoArgs&) const = default;
};

namespace app_command {
// As the first alternative of AppCommand, this is what a default-built AppCommand holds.
struct Create {
    // The folder stays text, so `--folder 3` gives "3", unlike the integer folder_id of the chat
    // commands.
    OptText name, description, folder;
    bool operator==(const Create&) const = default;
};
// Within this namespace the name List now means this record, which hides the string-list alias of
// the enclosing namespace.
struct List {
    OptText statuses, keywords;
    // These defaults repeat the tree's; if one side changes alone, a bare `app list` no longer
    // equals a default record.
    std::uint32_t page = 1;
    std::uint32_t size = 50;
    bool json = false;
    bool operator==(const List&) const = default;
};
struct Show {
    OptText target;
    bool json = false;
    bool operator==(const Show&) const = default;
};
struct Save {
    OptText target, file, change_summary;
    bool operator==(const Save&) const = default;
};
struct Versions {
    OptText target;
    bool json = false;
    bool operator==(const Versions&) const = default;
};
struct VersionShow {
    OptText version_id;
    bool json = false;
    bool operator==(const VersionShow&) const = default;
};
struct Rollback {
    OptText target, version;
    bool yes = false;
    bool operator==(const Rollback&) const = default;
};
// Mode and effort are plain text because they have defaults. include_current starts as true, which
// is also what a bare `app generate` gives.
struct Generate {
    OptText target, prompt;
    bool include_current = true;
    Text mode = "auto";
    Text effort = "medium";
    OptText model;
    // Qualified because an unqualified List would name the record above.
    cli::List tool, user_file;
    std::optional<float> temperature, nucleus_sampling;
    std::optional<std::uint32_t> max_tokens;
    std::optional<float> presence_penalty, frequency_penalty;
    std::optional<std::uint32_t> message_window;
    bool operator==(const Generate&) const = default;
};
// Shares the model parameter names with Generate, as one template fills both. Here mode and effort
// are optional, so "not given" remains visible to the reader of the record.
struct Discuss {
    OptText target;
    bool include_current = true;
    OptText mode, effort, model;
    cli::List tool, user_file;
    std::optional<float> temperature, nucleus_sampling;
    std::optional<std::uint32_t> max_tokens;
    std::optional<float> presence_penalty, frequency_penalty;
    std::optional<std::uint32_t> message_window;
    bool operator==(const Discuss&) const = default;
};
struct Run {
    OptText target, input;
    bool operator==(const Run&) const = default;
};
struct Stop {
    OptText run_id;
    bool operator==(const Stop&) const = default;
};
struct Uninstall {
    OptText target;
    bool yes = false;
    bool all = false;
    bool operator==(const Uninstall&) const = default;
};
}  // namespace app_command

// Deriving from the variant gives the type a static from_matches, and the inherited constructors
// let any of the records convert to it. Equality comes from the base: the same alternative must be
// held, with equal contents.
struct AppCommand
    : std::variant<app_command::Create, app_command::List, app_command::Show, app_command::Save, app_command::Versions,
                   app_command::VersionShow, app_command::Rollback, app_command::Generate, app_command::Discuss,
                   app_command::Run, app_command::Stop, app_command::Uninstall> {
    using variant::variant;
    // Takes the subcommand out of the matches, so they can't be converted a second time.
    static std::expected<AppCommand, ParseError> from_matches(Matches& matches);
};

namespace config_command {
// Without fields, two of these are equal whenever compared; inside ConfigCommand the comparison
// comes down to which alternative is held.
struct GetLang {
    bool operator==(const GetLang&) const = default;
};
struct SetLang {
    OptText lang;
    bool operator==(const SetLang&) const = default;
};
struct GetDefaultModel {
    bool operator==(const GetDefaultModel&) const = default;
};
struct SetDefaultModel {
    OptText model;
    bool operator==(const SetDefaultModel&) const = default;
};
struct UnsetDefaultModel {
    bool operator==(const UnsetDefaultModel&) const = default;
};
// The order of the three bools matters to code that fills them by position, as in AddToPath{true,
// true, true}; swapping two would still compile.
struct AddToPath {
    bool remove = false, system = false, dry_run = false;
    bool operator==(const AddToPath&) const = default;
};
struct GetPath {
    bool system = false;
    bool operator==(const GetPath&) const = default;
};
// Filled by position as well: ClearPath{false, true} is a dry run without the system switch.
struct ClearPath {
    bool system = false, dry_run = false;
    bool operator==(const ClearPath&) const = default;
};
}  // namespace config_command

// Built in the same way as AppCommand; a default-built one holds GetLang.
struct ConfigCommand : std::variant<config_command::GetLang, config_command::SetLang, config_command::GetDefaultModel,
                                    config_command::SetDefaultModel, config_command::UnsetDefaultModel,
                                    config_command::AddToPath, config_command::GetPath, config_command::ClearPath> {
    using variant::variant;
    static std::expected<ConfigCommand, ParseError> from_matches(Matches& matches);
};

namespace command {
// The first alternative of CliCommand, so a default-built Cli holds a Start with these values. The
// 16-bit port admits 0 to 65535.
struct Start {
    std::uint16_t port = 3000;
    Text host = "127.0.0.1";
    bool detach = false;
    bool operator==(const Start&) const = default;
};
struct Chat {
    ChatArgs args;
    bool operator==(const Chat&) const = default;
};
struct Login {
    LoginArgs args;
    bool operator==(const Login&) const = default;
};
struct Logout {
    bool all = false;
    bool operator==(const Logout&) const = default;
};
struct Whoami {
    bool operator==(const Whoami&) const = default;
};
struct Status {
    bool operator==(const Status&) const = default;
};
// Negative folder ids are representable, as in `--folder-id=-3`, and 0 stands when none is given.
struct Chats {
    std::int64_t folder_id = 0;
    OptText name;
    bool pinned = false;
    Text order = "DEFAULT";
    std::uint32_t page = 1;
    std::uint32_t size = 50;
    bool json = false;
    bool operator==(const Chats&) const = default;
};
// A different type from app_command::Stop; the namespaces let both keep the name.
struct Stop {
    bool force = false;
    bool all = false;
    bool operator==(const Stop&) const = default;
};
struct Restart {
    bool force = false;
    bool operator==(const Restart&) const = default;
};
// The default size is 30 here, not the 50 of the other paged lists.
struct Models {
    OptText keyword;
    bool free = false;
    OptText input_modalities, output_modalities;
    std::uint32_t page = 1;
    std::uint32_t size = 30;
    bool json = false;
    bool operator==(const Models&) const = default;
};
struct Tools {
    OptText keyword;
    bool json = false;
    bool operator==(const Tools&) const = default;
};
// Holds the nested variant by value, so AppCommand must be defined above this point.
struct App {
    AppCommand command;
    bool operator==(const App&) const = default;
};
struct Do {
    DoArgs args;
    bool operator==(const Do&) const = default;
};
struct Config {
    ConfigCommand command;
    bool operator==(const Config&) const = default;
};
struct Update {
    bool check = false;
    bool operator==(const Update&) const = default;
};
}  // namespace command

// The outermost variant. An alternative added here also needs a branch in from_matches, or its
// command ends as an unrecognized subcommand.
struct CliCommand : std::variant<command::Start, command::Chat, command::Login, command::Logout, command::Whoami,
                                 command::Status, command::Chats, command::Stop, command::Restart, command::Models,
                                 command::Tools, command::App, command::Do, command::Config, command::Update> {
    using variant::variant;
    static std::expected<CliCommand, ParseError> from_matches(Matches& matches);
};

// The root options sit beside the command, so they are stored once wherever they stood on the
// line. Their text isn't checked: `--lang=fr` is kept as "fr".
struct Cli {
    OptText lang;
    OptText log_level;
    CliCommand command;
    bool operator==(const Cli&) const = default;

    // Turns the matches of the root into the record. Errors are formatted against a freshly
    // built tree. The localised tree's extra help and version arguments are ignored.
    static std::expected<Cli, ParseError> from_arg_matches(Matches& matches);
};

}  // namespace tavik::cli
