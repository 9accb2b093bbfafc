/*
 * Carries out one slash command: the line is split into a word and an argument, and the matching
 * branch reads or changes the ChatSession in place. Commands that move to another chat or folder
 * change the session and report it first, then pass the model and parameters to
 * sync_branch_params. A wrong argument or an unknown word gives a message and the conversation
 * goes on; exit and quit are the words that end it.
 */
#include "tavik/chat_client/slash.hpp"

#include <chrono>

#include "tavik/chat_client/branch_sync.hpp"
#include "tavik/chat_client/params_command.hpp"
#include "tavik/chat_client/tool_select.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/term/out.hpp"
#include "tavik/text/numbers.hpp"
#include "tavik/text/unicode.hpp"

namespace tavik::chat_client {

namespace asio = boost::asio;

namespace {

void say(const std::string& line) {
    (void)term::write_out(line + "\n");  // a closed standard output leaves the command nothing to do
}

// The chat and folder are parameters, not read from the session, because open_chat asks with
// folder 0 while the session keeps its own. The session is held by reference across the wait and
// has to outlive it.
asio::awaitable<void> resync(ChatSession& s, std::optional<std::int64_t> chat_id, std::int64_t folder_id) {
    co_await sync_branch_params(chat_id, folder_id, s.cli_models, s.port, s.model, s.params);
}

asio::awaitable<void> change_folder(std::string_view arg, ChatSession& s) {
    if (arg.empty()) {
        say(i18n::localize("cli.chat.interactive.cd_current", {{"folder_id", std::to_string(s.folder_id)}}));
        co_return;
    }
    // "7" gives folder 7 and "0" the root, the same as ".."; "-1" and "abc" are refused below,
    // before anything in the session has changed.
    std::optional<std::int64_t> folder;
    if (arg == ".." || arg == "/")
        folder = 0;  // ".." is the root, not a parent
    else
        folder = text::parse_signed(arg);
    if (!folder || *folder < 0) {
        say(i18n::localize("cli.chat.interactive.cd_invalid", {{"value", std::string(arg)}}));
        co_return;
    }
    s.folder_id = *folder;
    // The browse state belongs to the folder left behind, so it starts afresh in the new one.
    s.browse = ChatsBrowseState::start(*folder);
    if (*folder > 0)
        say(i18n::localize("cli.chat.interactive.cd_into", {{"folder_id", std::to_string(*folder)}}));
    else
        say(i18n::localize("cli.chat.interactive.cd_root"));
    // The open chat stays open: /cd changes the folder, not chat_id or branch_id.
    co_await resync(s, s.chat_id, s.folder_id);
}

// Ids start at 1, so "0", "-3" and "abc" are refused with the session untouched.
asio::awaitable<void> open_chat(std::string_view arg, ChatSession& s) {
    if (arg.empty()) {
        say(i18n::localize("cli.chat.interactive.open_required"));
        co_return;
    }
    auto id = text::parse_signed(arg);
    if (!id || *id < 1) {
        say(i18n::localize("cli.chat.interactive.open_invalid", {{"value", std::string(arg)}}));
        co_return;
    }
    s.chat_id = *id;
    // The branch belongs to the chat just left; kept, it would pair the new chat with a foreign
    // branch. The attachments go too, so that files picked for one chat are not sent to another.
    s.branch_id.reset();
    s.attachments.clear();
    say(i18n::localize("cli.chat.interactive.open_switched", {{"chat_id", std::to_string(*id)}}));
    // Folder 0 goes to the sync in place of the session's folder, which itself stays as it was.
    co_await resync(s, s.chat_id, 0);
}

}  // namespace

std::string slash_help_text() {
    // The order here is the order on the screen. A new command needs its key here as well as its
    // branch in run_slash_command.
    static constexpr const char* kKeys[] = {
        "cli.chat.interactive.help_header",
        "cli.chat.interactive.help_exit",
        "cli.chat.interactive.help_new",
        "cli.chat.interactive.help_userfile",
        "cli.chat.interactive.help_userfile_list",
        "cli.chat.interactive.help_detach",
        "cli.chat.interactive.help_tool",
        "cli.chat.interactive.help_params",
        "cli.chat.interactive.help_model",
        "cli.chat.interactive.help_chats",
        "cli.chat.interactive.help_cd",
        "cli.chat.interactive.help_open",
        "cli.chat.interactive.help_video",
        "cli.chat.interactive.help_help",
    };
    std::string text;
    for (const char* key : kKeys) text += i18n::localize(key) + "\n";
    return text;
}

// cmd and arg are views into the caller's line, so that text has to stay alive until the awaited
// command has finished.
asio::awaitable<bool> run_slash_command(std::string_view line, ChatSession& s) {
    auto [cmd, arg] = text::split_first_white_space(line);
    term::StreamSink out(term::Stream::Out), err(term::Stream::Err);
    // A lone "/" has no command word and is passed over in silence.
    if (cmd.empty()) co_return true;
    if (cmd == "help") {
        (void)term::write_out(slash_help_text());  // as say()
    } else if (cmd == "exit" || cmd == "quit") {
        say(i18n::localize("cli.chat.interactive.goodbye"));
        co_return false;
    } else if (cmd == "new" || cmd == "clear") {
        // Without a chat id the next message starts a new chat. folder_id is left alone, so the
        // parameters are synced for the current folder.
        s.chat_id.reset();
        s.branch_id.reset();
        s.attachments.clear();
        say(i18n::localize("cli.chat.interactive.context_cleared"));
        co_await resync(s, std::nullopt, s.folder_id);
    } else if (cmd == "model") {
        if (arg.empty()) {
            say(i18n::localize("cli.chat.interactive.model_required"));
        } else {
            // The whole argument, spaces included, fills both parts of the choice, and it is not
            // compared with any list of models here.
            s.model = ModelChoice{std::string(arg), std::string(arg)};
            say(i18n::localize("cli.chat.interactive.model_switched", {{"model", std::string(arg)}}));
        }
    } else if (cmd == "tool") {
        // The tool selection is part of params, so /tool and /params change the same record.
        run_tool_slash_command(arg, s.params.tools, out);
    } else if (cmd == "params") {
        apply_params_command(arg, s.params, out);
    } else if (cmd == "userfile" || cmd == "attach") {
        co_await handle_userfile_command(std::string(arg), s.attachments, s.port);
    } else if (cmd == "detach") {
        detach_attachments(arg, s.attachments, out);
    } else if (cmd == "chats") {
        co_await run_slash_chats(std::string(arg), s.browse, s.folder_id, s.port, s.listing, out, err);
    } else if (cmd == "cd") {
        co_await change_folder(arg, s);
    } else if (cmd == "open") {
        co_await open_chat(arg, s);
    } else if (cmd == "video") {
        if (arg.empty() || arg == "status")
            (void)term::write_out(video_status_text(*s.polls, std::chrono::steady_clock::now()));  // as say()
        else
            say(i18n::localize("cli.chat.interactive.unknown_command", {{"cmd", "/video " + std::string(arg)}}));
    } else {
        // The slash is put back for the message because the line arrives without it; the argument
        // is left out.
        say(i18n::localize("cli.chat.interactive.unknown_command", {{"cmd", "/" + std::string(cmd)}}));
    }
    co_return true;
}

}  // namespace tavik::chat_client
