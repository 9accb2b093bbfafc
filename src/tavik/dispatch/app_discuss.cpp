/*
 * Runs an interactive terminal conversation about one app. run_app_discuss resolves the app, fills
 * a DiscussSession from the arguments, refreshes it from the stored app record and then reads
 * messages in a loop. A line that starts with a slash goes to discuss_command, which mostly edits
 * the session in place; other text becomes a discussion turn. Both kinds of turn build their
 * request from that one session, so a changed setting takes effect with the next turn. Attachments
 * gather in the session until a turn uses them up.
 */
#include "tavik/dispatch/app_discuss.hpp"

#include <cmath>
#include <csignal>
#include <cstdio>

#include "tavik/chat_client/tool_select.hpp"
#include "tavik/daemon_client/client.hpp"
#include "tavik/dispatch/app_discuss_commands.hpp"
#include "tavik/dispatch/app_generation.hpp"
#include "tavik/dispatch/app_target.hpp"
#include "tavik/dispatch/daemon_proc.hpp"
#include "tavik/dispatch/output.hpp"
#include "tavik/dispatch/reply_error.hpp"
#include "tavik/dispatch/reply_fields.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/log/log.hpp"
#include "tavik/term/line_mode.hpp"
#include "tavik/term/message_input.hpp"
#include "tavik/term/out.hpp"
#include "tavik/term/paste_mode.hpp"
#include "tavik/text/debug_quote.hpp"
#include "tavik/text/terminal_text.hpp"
#include "tavik/text/unicode.hpp"

namespace tavik::dispatch {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kParamsTarget = "tavik::cli::app::params";

// A member that is missing or not a number gives nothing, so a malformed record is read as far as
// possible and does not fail. Integers are accepted and narrowed to float.
std::optional<float> float_member(const json::Value& record, std::string_view key) {
    const json::Value* m = find_member(record, key);
    if (!m || !m->is_number()) return std::nullopt;
    return static_cast<float>(m->get<double>());
}

// Accepts a number only if it is exactly a 32-bit unsigned value, however it was spelled: 40 and
// 40.0 give 40, while 40.5, -1 and 4294967296 give nothing. Nothing is clamped or rounded.
std::optional<std::uint32_t> u32_member(const json::Value& record, std::string_view key) {
    const json::Value* m = find_member(record, key);
    if (!m || !m->is_number()) return std::nullopt;
    if (m->is_number_unsigned()) {
        const auto v = m->get<std::uint64_t>();
        if (v <= UINT32_MAX) return static_cast<std::uint32_t>(v);
        return std::nullopt;
    }
    if (m->is_number_integer()) return std::nullopt;  // negative
    // A float: a whole number in range, as 40.0 would be.
    const double d = m->get<double>();
    // The range is tested before the cast, because converting a double outside the target range is
    // undefined behaviour. The upper bound is 2^32 and excluded; a NaN fails the comparisons as
    // well.
    if (d >= 0 && d < 4294967296.0 && std::floor(d) == d) return static_cast<std::uint32_t>(d);
    return std::nullopt;
}

}  // namespace

// Starts from an empty AppParams, so what the record lacks or holds with a wrong type stays unset.
// Non-string entries in "tools" are skipped one by one and the others are kept.
AppParams params_from_app_record(const json::Value& record) {
    AppParams p;
    if (const json::Value* tools = find_member(record, "tools"); tools && tools->is_array())
        for (const auto& t : *tools)
            if (t.is_string()) p.tools.push_back(t.get<std::string>());
    p.temperature = float_member(record, "temperature");
    p.nucleus_sampling = float_member(record, "nucleusSampling");
    p.presence_penalty = float_member(record, "presencePenalty");
    p.frequency_penalty = float_member(record, "frequencyPenalty");
    p.maximum_token_count = u32_member(record, "maximumTokenCount");
    p.message_window_size = u32_member(record, "messageWindowSize");
    p.reasoning_effort = string_member(record, "reasoningEffort");
    p.edit_mode = string_member(record, "editMode");
    return p;
}

namespace {

// The log events of the refresh, outside the coroutine (HACKING.md, coroutine rule 4).
void log_detail_failed(const Error& e) {
    TLOG_WARN(kParamsTarget, "apps/detail request failed; keep current params", {"error", e});
}
void log_detail_refused(int status, const std::string& body) {
    TLOG_WARN(kParamsTarget, "apps/detail non-success; keep current params", {"status", status}, {"body", body});
}
void log_detail_unreadable(const Error& e) {
    TLOG_WARN(kParamsTarget, "apps/detail parse failed; keep current params", {"error", e});
}
void log_detail_applied(const std::string& app_id, const std::optional<std::string>& model) {
    TLOG_DEBUG("tavik::cli", "app detail applied", {"app_id", app_id}, {"model", text::debug_option(model)});
}

}  // namespace

// Refreshes the session from the stored app and returns its name. A failed request, a refusal or
// an unreadable body is only logged, and each returns before `model` or `params` is touched, so
// the session goes on with what it had. An empty result can also mean that the record has no name.
// `model` and `params` are references, so the caller's objects must live until the coroutine has
// finished.
asio::awaitable<std::optional<std::string>> sync_app_detail_params(std::uint16_t port, std::string app_id,
                                                                   std::optional<std::string> fallback_model,
                                                                   std::optional<std::string>& model,
                                                                   AppParams& params) {
    auto reply = co_await daemon_client::get(port, id_target("/api/apps/detail", "id", app_id));
    if (!reply) {
        log_detail_failed(reply.error());
        co_return std::nullopt;
    }
    if (!reply->ok()) {
        log_detail_refused(reply->status, reply->body);
        co_return std::nullopt;
    }
    auto parsed = json::parse_value(reply->body);
    if (!parsed) {
        log_detail_unreadable(parsed.error());
        co_return std::nullopt;
    }
    const json::Value& record = unwrap_reply(*parsed, "app");
    // Replaces the whole set, it does not merge: a parameter the record leaves out becomes unset
    // even if the command line gave it.
    params = params_from_app_record(record);
    auto stored = string_member(record, "model");
    // A non-empty stored model wins. Otherwise the fallback is put back, which also clears the
    // current model when there is no fallback.
    if (stored && !stored->empty())
        model = std::move(stored);
    else
        model = fallback_model;
    log_detail_applied(app_id, model);
    co_return string_member(record, "name");
}

// Shared by discussion and generation turns, which differ only in the endpoint and the text. Model
// and file ids are left out when there are none, not sent as null or as an empty list.
json::Value discuss_turn_body(const DiscussSession& session, const std::string& content) {
    json::Value body = json::Value::object();
    body["appId"] = session.app_id;
    body["content"] = content;
    body["includeCurrent"] = session.include_current;
    if (session.model) body["model"] = *session.model;
    if (!session.attachments.empty()) {
        json::Value ids = json::Value::array();
        for (const auto& a : session.attachments) ids.push_back(a.user_file_id);
        body["userFileIds"] = std::move(ids);
    }
    // The model lives in the session, not in the parameters, and was written above; the parameters
    // add the rest.
    session.params.write_body_without_model(body);
    return body;
}

// The slash is optional and only one is removed; white space after it is skipped, so "/ mode x"
// gives the word "mode" and the argument "x". A lone "/" gives an empty word.
DiscussCommand split_discuss_command(std::string_view line) {
    std::string_view rest = text::trim_white_space(line);
    if (rest.starts_with('/')) rest.remove_prefix(1);
    const auto [word, arg] = text::split_first_white_space(text::trim_white_space(rest));
    return {std::string(word), std::string(arg)};
}

namespace {

void turn_failed(const Error& e) {
    // The carriage return goes back to the start of the line, where the prompt or partial output
    // may stand.
    const std::string line = "\rturn failed: " + text::terminal_safe(e.message()) + "\n";
    // Standard output is flushed first, so that on a shared terminal the error appears after the
    // text printed before it.
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

asio::awaitable<void> discussion_turn(DiscussSession& s, const std::string& text) {
    MarkdownGenerationSink sink;
    auto outcome = co_await stream_app_generation(s.port, "/api/apps/discuss", discuss_turn_body(s, text), sink);
    if (!outcome) {
        turn_failed(outcome.error());  // the attachments stay for the next turn
        co_return;
    }
    // Cancellation is checked first, so a cancelled turn is not also reported as failed.
    if (outcome->cancelled)
        print_error_line(i18n::localize("cli.app.dis_turn_cancelled"));
    else if (outcome->error)
        print_error_line(i18n::localize("cli.app.gen_failed", {{"message", text::terminal_safe(*outcome->error)}}));
    // Reached for each outcome, a cancelled or failed one included; only a turn that gave no
    // outcome keeps its attachments.
    s.attachments.clear();
}

asio::awaitable<void> generation_turn(DiscussSession& s, std::string_view arg) {
    std::string prompt(text::trim_white_space(arg));
    // "/generate" without an argument is valid and sends the localised default request.
    if (prompt.empty()) prompt = i18n::localize("cli.app.discuss.generate_default_prompt");
    // AUTO is only the word shown when no mode is set; the parameters stay unset and the request
    // does not carry it.
    print_line(
        i18n::localize("cli.app.gen_started", {{"mode", text::terminal_safe(s.params.edit_mode.value_or("AUTO"))}}));
    MarkdownGenerationSink sink;
    auto outcome = co_await stream_app_generation(s.port, "/api/apps/message", discuss_turn_body(s, prompt), sink);
    if (!outcome) {
        turn_failed(outcome.error());
        co_return;
    }
    if (outcome->cancelled)
        print_line(i18n::localize("cli.app.gen_cancelled"));
    else if (outcome->error)
        print_error_line(i18n::localize("cli.app.gen_failed", {{"message", text::terminal_safe(*outcome->error)}}));
    else
        print_line(i18n::localize("cli.app.gen_completed"));
    s.attachments.clear();
}

void write_err(std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
}

// The sink is made once, on the first call, but the flush runs on each call, since more text may
// have been buffered in between. Get the sink through this function right before use and don't
// hold on to it.
term::Sink& stdout_sink() {
    static term::StreamSink out(term::Stream::Out);
    std::fflush(stdout);  // what stdio holds goes first: the sink writes to the descriptor
    return out;
}

// One slash command; false when it ends the session.
asio::awaitable<bool> discuss_command(DiscussSession& s, std::string_view line) {
    const DiscussCommand c = split_discuss_command(line);
    // These two words are the only way for a command to end the session; an unknown command just
    // prints a notice.
    if (c.word == "exit" || c.word == "quit") co_return false;
    // A lone slash does nothing and leads back to the prompt.
    if (c.word.empty()) co_return true;
    if (c.word == "help")
        print_line(print_discuss_help());
    else if (c.word == "generate" || c.word == "gen")
        co_await generation_turn(s, c.arg);
    else if (c.word == "mode")
        print_line(set_discuss_mode(c.arg, s.params));
    else if (c.word == "effort")
        print_line(set_discuss_effort(c.arg, s.params));
    else if (c.word == "model")
        print_line(set_discuss_model(c.arg, s.model));
    else if (c.word == "include")
        print_line(set_discuss_include(c.arg, s.include_current));
    else if (c.word == "params")
        print_line(apply_discuss_params(c.arg, s.params));
    else if (c.word == "tool")
        chat_client::run_tool_slash_command(c.arg, s.params.tools, stdout_sink());
    else if (c.word == "userfile" || c.word == "attach")
        co_await chat_client::handle_userfile_command(c.arg, s.attachments, s.port);
    else if (c.word == "detach")
        chat_client::detach_attachments(c.arg, s.attachments, stdout_sink());
    else
        print_line(i18n::localize("cli.app.discuss.unknown_command", {{"cmd", "/" + text::terminal_safe(c.word)}}));
    co_return true;
}

// The prompt and one message.
asio::awaitable<Result<std::optional<std::string>>> prompt_and_read(const DiscussInput& input) {
    term::show_prompt(i18n::localize("cli.app.dis_prompt"));
    co_return co_await input();
}

}  // namespace

// The usual message source. The session loop takes it as a parameter, so another callable of the
// same type can supply the messages without a terminal.
DiscussInput typed_messages() {
    return []() { return term::read_message_input(); };
}

asio::awaitable<Result<void>> run_app_discuss(cli::app_command::Discuss args, DiscussInput input) {
    CO_TRY_LET(auto port, co_await ensure_daemon());
    CO_TRY_LET(std::string target, co_await prompt_app_target(args.target));
    CO_TRY_LET(std::string app_id, co_await resolve_app_target(port, std::move(target)));

    DiscussSession s;
    s.port = port;
    s.app_id = app_id;
    // An empty model argument counts as none. The value is stored twice because the refresh below
    // may overwrite `model` and needs the fallback to restore it.
    if (args.model && !args.model->empty()) s.model = s.fallback_model = args.model;
    // These values hold only if the refresh fails; a record that could be read replaces them all.
    s.params = AppParams::from_args(args).without_model();
    s.include_current = args.include_current;
    auto name = co_await sync_app_detail_params(port, app_id, s.fallback_model, s.model, s.params);
    // Without a name from the record the id is shown in the banner.
    s.app_name = name.value_or(app_id);
    print_line(i18n::localize("cli.app.discuss_banner", {{"name", text::terminal_safe(s.app_name)}}));
    // Done before the loop, so a file named on the command line goes out with the first turn.
    co_await chat_client::upload_attachment(port, args.user_file, s.attachments);

    {
        term::PasteModeGuard paste_mode;  // off again however the session ends, a signal included
        // A terminal is out of line mode for the whole session: no key typed meanwhile is lost.
        term::LineInputMode line_mode(term::stdin_pump());
        s.bracketed_paste = true;
        while (true) {
            auto message = co_await prompt_and_read(input);
            // Three results are told apart: an error is reported and ends the loop, an empty
            // optional ends it quietly, and a message is handled. None of them makes the command
            // fail: it returns success once the session has started.
            if (!message) {
                write_err("read stdin failed: " + message.error().message() + "\n");
                break;
            }
            if (!*message) break;
            // A view into `message`, which stays alive for this pass of the loop, so the awaited
            // calls below may use it. Trimming first also lets " /help" count as a command.
            const std::string_view text = text::trim_white_space(**message);
            if (text.empty()) continue;
            if (text.starts_with('/')) {
                if (!co_await discuss_command(s, text)) break;
                continue;
            }
            // The turn takes its text by reference; this temporary string lives until the awaited
            // turn has finished.
            co_await discussion_turn(s, std::string(text));
        }
        print_line(i18n::localize("cli.app.dis_exited"));
        // Flushed while both guards still stand. They are undone at the closing brace in reverse
        // order, line mode first and paste mode last.
        std::fflush(stdout);
    }
    co_return Result<void>{};
}

}  // namespace tavik::dispatch
