/*
 * Runs the chat command either as a single exchange or as the interactive loop. The one-shot path
 * checks the message, picks the model, gets the daemon's port, uploads files, streams the reply
 * and waits for pending videos before it writes the final id line. The order matters: uploads need
 * the port, the body needs the upload ids, and the last line needs the ids the stream may have
 * brought. An error passed up from one of these steps ends the run before that line.
 */
#include "tavik/chat_client/chat_command.hpp"

#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tavik/chat_client/attachments.hpp"
#include "tavik/chat_client/chat_params.hpp"
#include "tavik/chat_client/loop.hpp"
#include "tavik/chat_client/render_mode.hpp"
#include "tavik/chat_client/video_poll.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/json/writer.hpp"
#include "tavik/log/log.hpp"
#include "tavik/term/out.hpp"
#include "tavik/text/unicode.hpp"

namespace tavik::chat_client {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Every poll of `ids` from `from` on, all at once; the results in the order of the ids.
asio::awaitable<std::vector<VideoPollResult>> wait_all_videos(std::uint16_t port, std::vector<std::int64_t> ids,
                                                              std::size_t from) {
    // Reached only for an empty list or a start past the end; the recursion itself stops at the
    // last id, one step earlier.
    if (from >= ids.size()) co_return std::vector<VideoPollResult>{};
    if (from + 1 == ids.size()) {
        // Named first: the default timing is a temporary that must not span the co_await.
        auto waiting = wait_video_result(port, ids[from]);
        VideoPollResult only = co_await std::move(waiting);
        co_return std::vector<VideoPollResult>{std::move(only)};
    }
    // The && operator joins a number of awaitables fixed at compile time, so a list of run-time
    // length is folded by recursion: ids 4, 7, 9 become 4 && (7 && 9). Each level takes `ids` by
    // value and so keeps its own copy while it is suspended.
    auto first = wait_video_result(port, ids[from]);
    auto rest = wait_all_videos(port, ids, from + 1);
    auto both = co_await (std::move(first) && std::move(rest));
    std::vector<VideoPollResult> out;
    // Element 0 is this level's video and element 1 the later ones, so the order holds whichever
    // poll finishes first.
    out.push_back(std::move(std::get<0>(both)));
    for (auto& r : std::get<1>(both)) out.push_back(std::move(r));
    co_return out;
}

// Presence decides, not the value: an id of 0 in `a` still wins over `b`.
json::Value id_or_null(std::optional<std::int64_t> a, std::optional<std::int64_t> b) {
    if (a) return *a;
    if (b) return *b;
    return json::Value(nullptr);
}

asio::awaitable<Result<void>> run_oneshot(cli::ChatArgs args, EnsureDaemon ensure_daemon) {
    // Comes before the daemon is looked for, so a blank message has no side effect. The trimmed
    // text serves only this test; the request carries the message untrimmed.
    if (!args.message || text::trim_white_space(*args.message).empty())
        co_return fail(i18n::localize("cli.chat.oneshot.message_required"));
    // Warnings are advice: a standard error that cannot take one does not stop the turn.
    if (args.plain) (void)term::write_err(i18n::localize("cli.chat.oneshot.warn_plain_in_oneshot") + "\n");
    ModelChoice model = resolve_chat_model(args.model);
    auto finding = ensure_daemon();
    CO_TRY_LET(std::uint16_t port, co_await std::move(finding));
    TLOG_INFO("tavik::cli::chat_entry", "Chat oneshot: " + *args.message, {"model", model.id}, {"port", port});

    std::vector<std::int64_t> file_ids;
    // One file at a time, in option order. The first failure ends the command before the chat
    // request is sent, even when earlier files were already uploaded.
    for (std::size_t i = 0; i < args.user_file.size(); ++i) {
        auto uploading = upload_file_by_path(port, args.user_file[i]);
        auto uploaded = co_await std::move(uploading);
        if (!uploaded) {
            // The new error holds a single line of text, so the causes are folded into it, as in
            // "message: cause: cause".
            std::string why = uploaded.error().message();
            for (const auto& cause : uploaded.error().causes()) why += ": " + cause;
            co_return fail(i18n::localize("cli.chat.interactive.attach_upload_failed", {{"error", why}}));
        }
        (void)term::write_err(i18n::localize("cli.chat.interactive.attachment_added",
                                             {{"idx", std::to_string(i + 1)},
                                              {"name", term::shown(term::Stream::Err, uploaded->name)},
                                              {"size", std::to_string(uploaded->size)},
                                              {"id", std::to_string(uploaded->user_file_id)}}) +
                              "\n");
        file_ids.push_back(uploaded->user_file_id);
    }

    json::Value body = oneshot_body(args, model.id, file_ids);
    // One-shot is never styled, whatever the terminal or NO_COLOR say.
    auto streamed = stream_chat_reply(body, port, false);
    CO_TRY_LET(StreamOutcome outcome, co_await std::move(streamed));
    // Closes a line the reply left open, so that the media lines and the final JSON each start on
    // a line of their own.
    if (outcome.open_line) CO_TRY_VOID(term::write_out("\n"));

    // Polling starts only once the stream has ended. The videos are awaited together and printed
    // after the last of them is done.
    if (!outcome.pending_ids.empty()) {
        (void)term::write_err(i18n::localize("cli.chat.video.polling_started_oneshot",
                                             {{"count", std::to_string(outcome.pending_ids.size())}}) +
                              "\n");
        auto waits = wait_all_videos(port, outcome.pending_ids, 0);
        std::vector<VideoPollResult> results = co_await std::move(waits);
        for (const auto& r : results) CO_TRY_VOID(print_video_result(r, false));
    }
    CO_TRY_VOID(term::write_out(oneshot_final_line(outcome, args) + "\n"));
    co_return Result<void>{};
}

}  // namespace

json::Value oneshot_body(const cli::ChatArgs& args, const std::string& model,
                         const std::vector<std::int64_t>& user_file_ids) {
    json::Value body = json::Value::object();
    body["folderId"] = args.folder_id.value_or(0);
    body["models"] = json::Value::array({model});
    // The empty fallback only matters to other callers, since run_oneshot has already refused a
    // missing message.
    body["content"] = args.message.value_or("");
    if (args.chat_id) body["chatId"] = *args.chat_id;
    if (args.branch_id) body["branchId"] = *args.branch_id;
    if (!user_file_ids.empty()) body["userFileIds"] = user_file_ids;
    // Writes into the same object, so the parameters sit at the top level beside the message and
    // the ids.
    chat_params_from_args(args).write_body(body);
    return body;
}

// Each id falls back on its own: a stream that gave chat 7 but no branch, with option branch -2,
// ends in {"branchId":-2,"chatId":7}.
std::string oneshot_final_line(const StreamOutcome& outcome, const cli::ChatArgs& args) {
    // Keys in this order, whatever the writer's order for built values.
    return "{\"branchId\":" + json::write_compact(id_or_null(outcome.branch_id, args.branch_id)) +
           ",\"chatId\":" + json::write_compact(id_or_null(outcome.chat_id, args.chat_id)) + "}";
}

asio::awaitable<Result<void>> run_chat_command(cli::ChatArgs args, EnsureDaemon ensure_daemon, ChatListing listing) {
    if (args.oneshot) {
        auto run = run_oneshot(std::move(args), std::move(ensure_daemon));
        co_return co_await std::move(run);
    }
    const bool styled = resolve_chat_render_mode(args.no_color) == ChatRenderMode::MarkdownInline;
    // Copied out before `args` is moved into the loop below. A blank message counts as none, so
    // the loop gets no first turn from it.
    std::optional<std::string> first;
    if (args.message && !text::trim_white_space(*args.message).empty()) first = *args.message;
    auto loop = run_multiturn_loop(std::move(args), std::move(first), styled, std::move(ensure_daemon),
                                   std::move(listing));
    co_return co_await std::move(loop);
}

}  // namespace tavik::chat_client
