#include "tavik/chat_client/loop.hpp"

#include <boost/asio/this_coro.hpp>

#include "tavik/chat_client/branch_sync.hpp"
#include "tavik/chat_client/reply_stream.hpp"
#include "tavik/chat_client/slash.hpp"
#include "tavik/chat_client/tool_host.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/log/log.hpp"
#include "tavik/term/line_mode.hpp"
#include "tavik/term/message_input.hpp"
#include "tavik/term/out.hpp"
#include "tavik/term/paste_mode.hpp"
#include "tavik/text/unicode.hpp"

namespace tavik::chat_client {

namespace asio = boost::asio;

namespace {

constexpr const char* kLoopTarget = "tavik::cli::plain_multiturn";
constexpr std::string_view kPrompt = "\r\033[K> ";

// Lines of the loop itself: one that cannot be written (a closed pipe) changes nothing of the
// conversation, so the result is dropped.
void say_out(const std::string& text) { (void)term::write_out(text); }
void say_err(const std::string& text) { (void)term::write_err(text); }

void print_banner(std::uint16_t port) {
    say_out(i18n::localize("cli.chat.interactive.banner_title", {{"port", std::to_string(port)}}) + "\n" +
            i18n::localize("cli.chat.interactive.banner_hint") + "\n" +
            i18n::localize("cli.chat.interactive.banner_multiturn") + "\n" +
            i18n::localize("cli.chat.interactive.banner_divider") + "\n");
}

struct Input {
    enum class Kind { Message, End, Failed } kind;
    std::string text;
};

// The prompt and one message, while holding the terminal: a tool question asked meanwhile waits,
// and the prompt does not show while one is waiting.
asio::awaitable<Input> prompt_and_read() {
    auto turn = co_await terminal_input_turn().lock();
    term::show_prompt(kPrompt);
    auto message = co_await term::read_message_input();
    if (!message) {
        TLOG_ERROR(kLoopTarget, "Failed to read input", {"error", message.error().chain_text()});
        co_return Input{Input::Kind::Failed, {}};
    }
    if (!*message) co_return Input{Input::Kind::End, {}};
    co_return Input{Input::Kind::Message, std::move(**message)};
}

// False when the stream failed (the request was not sent, or the body broke off).
asio::awaitable<bool> send_turn(ChatSession& s, const std::string& content) {
    json::Value body = turn_body(s, content);
    auto streaming = stream_chat_reply(body, s.port, s.styled);
    auto streamed = co_await std::move(streaming);
    if (!streamed) {
        TLOG_ERROR(kLoopTarget, "chat SSE failed", {"error", streamed.error().chain_text()});
        say_err(i18n::localize("cli.chat.interactive.error_prefix",
                               {{"message", term::shown(term::Stream::Err, streamed.error().chain_text())}}) +
                "\n");
        co_return false;  // the ids and the queued files stay for the next message
    }
    // A reply cut off mid-line by an error gets no line feed of its own on standard output: the
    // error line on standard error has ended the line, and the prompt follows it directly.
    const StreamOutcome& outcome = *streamed;
    if (take_outcome_ids(s, outcome))
        say_err(i18n::localize("cli.chat.interactive.session_started",
                               {{"chat_id", std::to_string(*s.chat_id)}, {"branch_id", std::to_string(*s.branch_id)}}) +
                "\n");
    auto ex = co_await asio::this_coro::executor;
    for (std::int64_t id : outcome.pending_ids) {
        say_err(i18n::localize("cli.chat.video.polling_started", {{"id", std::to_string(id)}}) + "\n");
        spawn_video_poll(ex, s.port, id, s.polls);
    }
    s.attachments.clear();
    co_return true;
}

}  // namespace

json::Value turn_body(const ChatSession& s, const std::string& content) {
    json::Value body = json::Value::object();
    body["folderId"] = s.folder_id;
    body["models"] = json::Value::array({s.model.id});
    body["content"] = content;
    if (s.chat_id) body["chatId"] = *s.chat_id;
    if (s.branch_id) body["branchId"] = *s.branch_id;
    if (!s.attachments.empty()) {
        json::Value ids = json::Value::array();
        for (const auto& a : s.attachments) ids.push_back(a.user_file_id);
        body["userFileIds"] = std::move(ids);
    }
    s.params.write_body(body);
    return body;
}

bool take_outcome_ids(ChatSession& s, const StreamOutcome& outcome) {
    bool took = false;
    if (!s.chat_id && outcome.chat_id) {
        s.chat_id = outcome.chat_id;
        took = true;
    }
    if (!s.branch_id && outcome.branch_id) {
        s.branch_id = outcome.branch_id;
        took = true;
    }
    return took && s.chat_id && s.branch_id;
}

asio::awaitable<Result<void>> run_multiturn_loop(cli::ChatArgs args, std::optional<std::string> first_message,
                                                 bool styled, EnsureDaemon ensure_daemon, ChatListing listing) {
    auto finding = ensure_daemon();
    CO_TRY_LET(std::uint16_t port, co_await std::move(finding));
    print_banner(port);

    ChatSession s;
    s.port = port;
    s.styled = styled;
    s.model = resolve_chat_model(args.model);
    s.chat_id = args.chat_id;
    s.branch_id = args.branch_id;
    s.folder_id = args.folder_id.value_or(0);
    s.params = chat_params_from_args(args);
    s.browse = ChatsBrowseState::start(s.folder_id);
    s.cli_models = args.model;
    s.listing = std::move(listing);
    co_await sync_branch_params(s.chat_id, s.folder_id, s.cli_models, s.port, s.model, s.params);
    if (!args.user_file.empty()) co_await upload_attachment(s.port, args.user_file, s.attachments);

    std::optional<std::string> first;
    if (first_message) {
        std::string_view t = text::trim_white_space(*first_message);
        if (!t.empty()) first = std::string(t);
    }

    term::PasteModeGuard paste_mode;
    // Out of line mode for the whole conversation, so that no key typed during a reply or a
    // command is lost or echoed into the reply.
    term::LineInputMode line_mode(term::stdin_pump());
    while (true) {
        std::string input;
        if (first) {
            input = std::move(*first);
            first.reset();
            say_out("> " + input + "\n");
        } else {
            Input read = co_await prompt_and_read();
            if (read.kind != Input::Kind::Message) break;
            input = std::string(text::trim_white_space(read.text));
        }
        if (input.empty()) continue;
        if (input.starts_with('/')) {
            std::string rest(text::trim_white_space(std::string_view(input).substr(1)));
            bool go_on = co_await run_slash_command(rest, s);
            if (!go_on) break;
            continue;
        }
        const bool answered = co_await send_turn(s, input);
        if (!answered) {
            // The daemon may have gone away mid-reply: the next turn goes to the one found or
            // started now, as at the start; when there is none, the chat ends with that error.
            auto refinding = ensure_daemon();
            auto again = co_await std::move(refinding);
            if (!again) co_return std::unexpected(std::move(again.error()));
            s.port = *again;
        }
    }
    co_return Result<void>{};
}

}  // namespace tavik::chat_client
