/*
 * Runs one generation turn from the command line: it gathers what the request needs, streams the
 * reply through a markdown sink and turns the outcome into an exit status. The port comes first
 * because resolving the app, uploading and streaming all use it.
 */
#include "tavik/dispatch/app_generate_cmd.hpp"

#include "tavik/dispatch/app_generation.hpp"
#include "tavik/dispatch/app_params.hpp"
#include "tavik/dispatch/app_target.hpp"
#include "tavik/dispatch/daemon_proc.hpp"
#include "tavik/dispatch/output.hpp"
#include "tavik/dispatch/prompt.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/text/terminal_text.hpp"
#include "tavik/text/unicode.hpp"

namespace tavik::dispatch {

namespace asio = boost::asio;

json::Value generate_request_body(const cli::app_command::Generate& args, const std::string& app_id,
                                  const std::string& prompt, const std::vector<Attachment>& attachments) {
    json::Value body = json::Value::object();
    body["appId"] = app_id;
    body["content"] = prompt;
    body["includeCurrent"] = args.include_current;
    // Without attachments the key is left out altogether, not sent as an empty array.
    if (!attachments.empty()) {
        json::Value ids = json::Value::array();
        for (const auto& a : attachments) ids.push_back(a.user_file_id);
        body["userFileIds"] = std::move(ids);
    }
    AppParams::from_args(args).write_body(body);
    return body;
}

asio::awaitable<Result<int>> run_app_generate(cli::app_command::Generate args) {
    CO_TRY_LET(auto port, co_await ensure_daemon());
    CO_TRY_LET(std::string target, co_await prompt_app_target(args.target));
    std::string prompt;
    // A prompt of white space alone counts as not given, so the user is asked for one.
    if (auto given = text::trim_white_space_or_none(args.prompt)) {
        prompt = std::move(*given);
    } else {
        CO_TRY_LET(prompt, co_await prompt_required(i18n::localize("cli.app.generate.prompt_prompt"),
                                                    i18n::localize("cli.app.generate.prompt_required")));
    }
    CO_TRY_LET(std::string app_id, co_await resolve_app_target(port, std::move(target)));
    std::vector<Attachment> attachments;
    // The upload has to come before the body is built, since the body carries the ids collected in
    // `attachments`.
    co_await upload_attachment(port, args.user_file, attachments);
    print_line(i18n::localize("cli.app.gen_started", {{"mode", args.mode}}));

    MarkdownGenerationSink sink;
    json::Value body = generate_request_body(args, app_id, prompt, attachments);
    CO_TRY_LET(GenerationOutcome outcome,
               co_await stream_app_generation(port, "/api/apps/message", std::move(body), sink));
    // A cancelled turn is not a failure and exits with 0.
    if (outcome.cancelled) {
        print_line(i18n::localize("cli.app.gen_cancelled"));
        co_return 0;
    }
    // Both a FAILED event and a turn refused with an HTTP error arrive here as `outcome.error`; a
    // transport error has already left through CO_TRY_LET.
    if (outcome.error) {
        print_error_line(i18n::localize("cli.app.gen_failed", {{"message", text::terminal_safe(*outcome.error)}}));
        co_return 1;
    }
    print_line(i18n::localize("cli.app.gen_completed"));
    co_return 0;
}

}  // namespace tavik::dispatch
