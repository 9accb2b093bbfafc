/*
 * Creates an app by posting its name and optional details to the daemon, then prints the new app's
 * name and id and a hint for the next step. run_app_create gets the daemon's port first, then
 * prompts for what the arguments leave out, has app_create_body build the request, and reads the
 * reply with fallbacks for missing members.
 */
#include "tavik/dispatch/app_create_cmd.hpp"

#include "tavik/daemon_client/client.hpp"
#include "tavik/dispatch/daemon_proc.hpp"
#include "tavik/dispatch/output.hpp"
#include "tavik/dispatch/prompt.hpp"
#include "tavik/dispatch/reply_error.hpp"
#include "tavik/dispatch/reply_fields.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/json/writer.hpp"
#include "tavik/text/terminal_text.hpp"
#include "tavik/text/unicode.hpp"

namespace tavik::dispatch {

namespace asio = boost::asio;

json::Value app_create_body(const std::string& name, const std::optional<std::string>& description,
                            const std::optional<std::string>& folder) {
    json::Value body = json::Value::object();
    body["name"] = name;
    // An absent value leaves its member out of the body instead of sending null; an empty string
    // that was given is sent.
    if (description) body["description"] = *description;
    if (folder) body["folderId"] = *folder;
    return body;
}

asio::awaitable<Result<void>> run_app_create(cli::app_command::Create args) {
    CO_TRY_LET(auto port, co_await ensure_daemon());
    std::string name;
    // A name of white space alone counts as missing and leads to the prompt.
    if (auto given = text::trim_white_space_or_none(args.name)) {
        name = std::move(*given);
    } else {
        CO_TRY_LET(name, co_await prompt_required(i18n::localize("cli.app.create.prompt_name"),
                                                  i18n::localize("cli.app.create.name_required")));
    }
    std::optional<std::string> description = args.description;
    // Unlike the name, only an absent description is asked for: one given as empty is accepted
    // without a question. The folder follows the same rule.
    if (!description) {
        CO_TRY_LET(description, co_await prompt_optional(i18n::localize("cli.app.create.prompt_description")));
    }
    std::optional<std::string> folder = args.folder;
    if (!folder) {
        CO_TRY_LET(folder, co_await prompt_optional(i18n::localize("cli.app.create.prompt_folder")));
    }

    CO_TRY_LET(auto reply,
               co_await daemon_client::post_json(port, "/api/apps", app_create_body(name, description, folder)));
    // Parsed before the status check because a refusal takes its message from the body too.
    json::Value body = reply.json_or_null();
    if (!reply.ok()) co_return std::unexpected(json_message_error(body, reply.status, "create failed", true));
    const json::Value& app = unwrap_reply(body, "app");
    const json::Value* id_member = find_member(app, "id");
    // Reply text goes to the terminal, so it is passed through terminal_safe first. A reply
    // without an id prints an empty one and does not fail, as the app has been created by then.
    const std::string id = id_member ? text::terminal_safe(json::display_text(*id_member)) : std::string();
    const std::string shown = text::terminal_safe(string_member(app, "name").value_or(name));
    print_line(i18n::localize("cli.app.created", {{"name", shown}, {"id", id}}));
    print_line(i18n::localize("cli.app.create_next_step", {{"id", id}}));
    co_return Result<void>{};
}

}  // namespace tavik::dispatch
