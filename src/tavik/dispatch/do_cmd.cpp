/*
 * Turns the parsed arguments into one DoRunRequest and hands it to stream_do_run, which sends it.
 * A dry run goes there directly; any other run first passes through ask_routing, whose answer may
 * fill in app_id or replace model while the request is still held here. An error from
 * ensure_daemon, a prompt or the picker ends the command before the run is sent, whereas a failed
 * routing question does not.
 */
#include "tavik/dispatch/do_cmd.hpp"

#include "tavik/config/default_model.hpp"
#include "tavik/daemon_client/client.hpp"
#include "tavik/dispatch/daemon_proc.hpp"
#include "tavik/dispatch/do_picker.hpp"
#include "tavik/dispatch/do_stream.hpp"
#include "tavik/dispatch/high_candidates.hpp"
#include "tavik/dispatch/output.hpp"
#include "tavik/dispatch/prompt.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/term/out.hpp"
#include "tavik/text/unicode.hpp"

namespace tavik::dispatch {

namespace asio = boost::asio;

namespace {

// How the daemon would route the intent; nothing when it cannot say (no reply, a refusal, a body
// that is not JSON), and then the run is started without a choice.
asio::awaitable<std::optional<DoRouting>> ask_routing(std::uint16_t port, const std::string& intent) {
    // Both flags are true whatever the user passed, since this request only asks; the user's own
    // flags travel with the run itself.
    const json::Value body = {{"dryRun", true}, {"input", intent}, {"noCreate", true}};
    auto reply = co_await daemon_client::post_json(port, "/api/do", body);
    if (!reply || !reply->ok()) co_return std::nullopt;
    auto parsed = reply->json();
    if (!parsed) co_return std::nullopt;
    co_return parse_high_candidates(*parsed);
}

// A new app will be generated: the user may name another model than the default one.
asio::awaitable<Result<std::optional<std::string>>> ask_model(std::optional<std::string> default_model) {
    const std::string prompt = default_model ? i18n::localize("cli.do.miss_model_prompt", {{"model", *default_model}})
                                             : i18n::localize("cli.do.miss_model_prompt_unknown");
    CO_TRY_LET(std::string answer, co_await read_line_prompt(prompt));
    // An empty answer keeps the default, which may itself be absent; the run's body then carries
    // no model.
    if (answer.empty()) co_return default_model;
    print_error_line(i18n::localize("cli.do.miss_model_switched", {{"model", term::shown(term::Stream::Err, answer)}}));
    co_return std::optional<std::string>(std::move(answer));
}

}  // namespace

asio::awaitable<Result<int>> run_do_command(cli::DoArgs args) {
    CO_TRY_LET(std::uint16_t port, co_await ensure_daemon());
    std::string intent;
    if (auto given = text::trim_white_space_or_none(args.intent)) {
        intent = std::move(*given);
    } else {
        const std::string required = i18n::localize("cli.do.intent_required");
        CO_TRY_LET(intent, co_await prompt_required(required, required));
    }

    // The intent is copied, not moved, because ask_routing still needs it below.
    DoRunRequest run{.intent = intent,
                     .name = args.name,
                     .model = args.model,
                     .app_id = std::nullopt,
                     .dry_run = args.dry_run,
                     .no_create = args.no_create};
    if (args.dry_run) {
        auto reporting = stream_do_run(port, std::move(run));
        co_return co_await std::move(reporting);
    }

    const std::optional<DoRouting> routing = co_await ask_routing(port, intent);
    // With one candidate or none there is nothing to pick, so the run starts without an app_id.
    if (routing && routing->tier == "high" && routing->high_candidates.size() > 1) {
        CO_TRY_LET(std::string chosen, co_await pick_high_candidate(routing->high_candidates));
        run.app_id = std::move(chosen);
    } else if (routing && (routing->tier == "mid" || routing->tier == "miss") && !args.no_create) {
        // A model given on the command line comes before the configured one as the default
        // offered, and the answer then replaces run.model.
        std::optional<std::string> default_model = args.model ? args.model : config::config_default_model();
        CO_TRY_LET(run.model, co_await ask_model(std::move(default_model)));
    }
    auto running = stream_do_run(port, std::move(run));
    co_return co_await std::move(running);
}

}  // namespace tavik::dispatch
