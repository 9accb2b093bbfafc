#include "tavik/dispatch/app_generate_cmd.hpp"

#include <cmath>

#include "tavik/dispatch/app_generation.hpp"
#include "tavik/dispatch/app_target.hpp"
#include "tavik/dispatch/daemon_proc.hpp"
#include "tavik/dispatch/output.hpp"
#include "tavik/dispatch/prompt.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/text/terminal_text.hpp"

namespace tavik::dispatch {

namespace asio = boost::asio;

namespace {

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// A 32-bit option widened as it is stored; a value that is not finite is written as null.
json::Value float_value(float f) {
    const double d = static_cast<double>(f);
    return std::isfinite(d) ? json::Value(d) : json::Value(nullptr);
}

}  // namespace

json::Value generate_request_body(const cli::app_command::Generate& args, const std::string& app_id,
                                  const std::string& prompt, const std::vector<Attachment>& attachments) {
    json::Value body = json::Value::object();
    body["appId"] = app_id;
    body["content"] = prompt;
    body["includeCurrent"] = args.include_current;
    if (!attachments.empty()) {
        json::Value ids = json::Value::array();
        for (const auto& a : attachments) ids.push_back(a.user_file_id);
        body["userFileIds"] = std::move(ids);
    }
    if (args.model && !args.model->empty()) body["model"] = *args.model;
    if (!args.tool.empty()) body["tools"] = args.tool;
    if (args.temperature) body["temperature"] = float_value(*args.temperature);
    if (args.nucleus_sampling) body["nucleusSampling"] = float_value(*args.nucleus_sampling);
    if (args.max_tokens) body["maximumTokenCount"] = *args.max_tokens;
    if (args.presence_penalty) body["presencePenalty"] = float_value(*args.presence_penalty);
    if (args.frequency_penalty) body["frequencyPenalty"] = float_value(*args.frequency_penalty);
    body["reasoningEffort"] = ascii_upper(args.effort);
    if (args.message_window) body["messageWindowSize"] = *args.message_window;
    body["editMode"] = ascii_upper(args.mode);
    return body;
}

asio::awaitable<Result<int>> run_app_generate(cli::app_command::Generate args) {
    CO_TRY_LET(auto port, co_await ensure_daemon());
    CO_TRY_LET(std::string target, co_await prompt_app_target(args.target));
    std::string prompt;
    if (auto given = trimmed_argument(args.prompt)) {
        prompt = std::move(*given);
    } else {
        CO_TRY_LET(prompt, co_await prompt_required(i18n::localize("cli.app.generate.prompt_prompt"),
                                                    i18n::localize("cli.app.generate.prompt_required")));
    }
    CO_TRY_LET(std::string app_id, co_await resolve_app_target(port, std::move(target)));
    std::vector<Attachment> attachments;
    co_await upload_attachment(port, args.user_file, attachments);
    print_line(i18n::localize("cli.app.gen_started", {{"mode", args.mode}}));

    PlainGenerationSink sink;
    json::Value body = generate_request_body(args, app_id, prompt, attachments);
    CO_TRY_LET(GenerationOutcome outcome,
               co_await stream_app_generation(port, "/api/apps/message", std::move(body), sink));
    if (outcome.cancelled) {
        print_line(i18n::localize("cli.app.gen_cancelled"));
        co_return 0;
    }
    if (outcome.error) {
        print_error_line(i18n::localize("cli.app.gen_failed", {{"message", text::terminal_safe(*outcome.error)}}));
        co_return 1;
    }
    print_line(i18n::localize("cli.app.gen_completed"));
    co_return 0;
}

}  // namespace tavik::dispatch
