/*
 * Posts a chat request, reads the answer as server-sent events and turns them into terminal output
 * and a StreamOutcome. Each body chunk goes through SseLineReader, and the events it yields go one
 * by one to ReplyReader::handle, which writes reply text through MarkdownStream to io.out and
 * progress notes to io.err. The ids gathered on the way are handed back when the body ends or an
 * event ends the turn. Frontend tool calls are passed to io.start_tool and depend on the request
 * id from an earlier PENDING.
 */
#include "tavik/chat_client/reply_stream.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "tavik/chat_client/markdown.hpp"
#include "tavik/daemon_client/client.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/json/writer.hpp"
#include "tavik/log/log.hpp"
#include "tavik/text/sse_lines.hpp"
#include "tavik/text/unicode.hpp"

namespace tavik::chat_client {

namespace asio = boost::asio;

namespace {

// Carriage return, then erase the whole line: the next note replaces the one shown on that row.
constexpr std::string_view kClear = "\r\033[2K";

// A value that is no object, a missing key and a member that is no string all give the same
// nothing, so callers need just one fallback.
std::optional<std::string> reply_text_member(const json::Value& v, const char* key) {
    if (!v.is_object()) return std::nullopt;
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// An id of PREPARING counts only from 1 to 2^63-1.
std::optional<std::int64_t> usable_id(const json::Value& element, const char* key) {
    auto id = json::integer_member(element, key);
    if (!id || *id < 1) return std::nullopt;
    return id;
}

std::string ascii_upper_text(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// The state of one turn's reading.
class ReplyReader {
public:
    ReplyReader(ReplyIo& io, bool styled) : io_(io), markdown_(io.out, styled) {}

    // Handles one event; true when the stream is over (an error or cancellation).
    Result<bool> handle(const text::SseData& e) {
        const std::string& name = e.event;
        if (name == "PENDING") {
            // Empty data keeps an earlier id instead of storing an empty one; without an id, a
            // later FRONTEND_TOOL_CALL is dropped.
            if (!e.data.empty()) outcome.request_id = e.data;
            note(std::string(kClear) + i18n::localize("cli.chat.interactive.processing"));
        } else if (name == "PREPARING") {
            if (outcome.chat_id && outcome.branch_id) return false;
            json::Value v = parsed(e.data);
            if (!v.is_array()) return false;
            // The two ids are filled independently, each by the first element with a usable one:
            // [{"chatId":0},{"chatId":5,"branchId":9}] gives 5 and 9. Later events cannot replace
            // an id already set.
            for (const auto& element : v) {
                if (!outcome.chat_id) outcome.chat_id = usable_id(element, "chatId");
                if (!outcome.branch_id) outcome.branch_id = usable_id(element, "branchId");
            }
        } else if (name == "REASONING") {
            auto text = reply_text_member(parsed(e.data), "text");
            if (text && !text->empty()) {
                // kClear wipes a single row, so line feeds are turned into spaces; otherwise the
                // next clear would miss the rows above. "a\nb" shows as "a b".
                for (char& c : *text)
                    if (c == '\n') c = ' ';
                note(std::string(kClear) + "\033[90m" + outside(*text) + "\033[0m");
            }
        } else if (name == "STREAMING") {
            std::string text = reply_text_member(parsed(e.data), "text").value_or("");
            // On the first piece the note is wiped before reply text is written. started_ is set
            // even if the text is empty, and finish() then adds the closing line feed.
            if (!started_) {
                note(kClear);
                started_ = true;
            }
            // Unlike a failed note, a failed write of reply text is returned and ends the turn.
            TRY(markdown_.push(text));
        } else if (name == "TOOL_CALLING") {
            std::string text = reply_text_member(parsed(e.data), "text").value_or("");
            note(std::string(kClear) + i18n::localize("cli.chat.oneshot.tool_calling", {{"text", outside(text)}}));
        } else if (name == "FRONTEND_TOOL_CALL") {
            json::Value v = parsed(e.data);
            FrontendToolRequest call;
            call.message_id = json::integer_member(v, "id").value_or(0);
            call.tool_name = reply_text_member(v, "toolName").value_or("");
            call.arguments = reply_text_member(v, "arguments").value_or("");
            call.call_id = reply_text_member(v, "callId").value_or("");
            const std::string shown_name = outside(call.tool_name);
            note(std::string(kClear) +
                 i18n::localize("cli.chat.oneshot.frontend_tool_calling", {{"name", shown_name}}) + "\n");
            if (outcome.request_id) {
                call.request_id = *outcome.request_id;
                io_.start_tool(std::move(call));
            } else {
                TLOG_WARN("tavik::sse", "frontend tool call dropped: no requestId captured from PENDING",
                          {"tool", call.tool_name});
                note(i18n::localize("cli.chat.oneshot.frontend_tool_dropped", {{"name", shown_name}}) + "\n");
            }
        } else if (name == "COMPLETED") {
            json::Value v = parsed(e.data);
            auto id = json::integer_member(v, "id");
            std::string status = ascii_upper_text(reply_text_member(v, "status").value_or(""));
            // COMPLETED does not end the stream. It collects messages whose status is still
            // PREPARING or PROCESSING, each id once: {"id":7,"status":"processing"} sent twice
            // leaves a single 7.
            if (id && *id >= 1 && (status == "PREPARING" || status == "PROCESSING") &&
                std::find(outcome.pending_ids.begin(), outcome.pending_ids.end(), *id) == outcome.pending_ids.end())
                outcome.pending_ids.push_back(*id);
        } else if (name == "ERROR" || name == "TRANSPORT_ERROR") {
            const bool transport = name == "TRANSPORT_ERROR";
            auto text = reply_text_member(parsed(e.data), transport ? "message" : "text");
            TRY(end_with_line(i18n::localize(
                "cli.chat.interactive.error_prefix",
                {{"message", outside(text.value_or(transport ? "transport error" : "unknown error"))}})));
            return true;
        } else if (name == "CANCELLED") {
            TRY(end_with_line(i18n::localize("cli.chat.oneshot.cancelled")));
            return true;
        }
        // Any other name (CATCH_UP among them) means nothing here.
        return false;
    }

    // The body has ended.
    Result<void> finish() {
        // A pending styled line must go out before the line feed that closes the reply. Without a
        // STREAMING event no line feed is written.
        TRY(markdown_.finish());
        if (started_) {
            TRY(io_.out.write("\n"));
            started_ = false;
        }
        return {};
    }

    StreamOutcome outcome;

private:
    // Data that does not parse yields a default value instead of an error, so one malformed event
    // does not end the turn.
    static json::Value parsed(std::string_view data) {
        auto v = json::parse_value(data);
        return v ? std::move(*v) : json::Value();
    }

    std::string outside(std::string_view text) const { return term::shown(io_.err, text); }

    // Notes on standard error are advice: one that cannot be written does not end the turn.
    void note(std::string_view bytes) { (void)io_.err.write(bytes); }

    // For endings that arrive as events. The caller then returns without ReplyReader::finish(), so
    // markdown_.finish() still runs once. open_line tells the caller whether the reply text was
    // left without a line feed.
    Result<void> end_with_line(const std::string& line) {
        TRY(markdown_.finish());
        outcome.open_line = markdown_.mid_line();
        note("\n" + line + "\n");
        return {};
    }

    ReplyIo& io_;
    MarkdownStream markdown_;
    bool started_ = false;
};

// A JSON "message" string wins; any other body, JSON or not, is used as trimmed text, and an empty
// body gives an empty message.
std::string error_status_message(const std::string& body) {
    auto v = json::parse_value(body);
    if (v) {
        if (auto m = reply_text_member(*v, "message")) return *m;
    }
    return std::string(text::trim_white_space(body));
}

}  // namespace

asio::awaitable<Result<StreamOutcome>> stream_chat_reply(const json::Value& body, std::uint16_t port, bool styled,
                                                         ReplyIo io) {
    daemon_client::Request request;
    request.method = "POST";
    request.target = "/api/chat/stream";
    request.headers.push_back({"Accept", "text/event-stream"});
    request.body = json::write_compact(body);
    auto opening = daemon_client::open_stream(port, std::move(request));
    CO_TRY_LET(auto stream, co_await std::move(opening));
    // A refused request does not become an error result: its message is printed here, and the
    // caller gets an outcome without ids.
    if (!stream->ok()) {
        auto rest = co_await stream->read_rest();
        std::string message = error_status_message(rest ? *rest : std::string());
        message = term::shown(io.err, message);
        (void)io.err.write(i18n::localize("cli.chat.interactive.error_prefix", {{"message", message}}) + "\n");
        co_return StreamOutcome{};
    }
    ReplyReader reader(io, styled);
    text::SseLineReader lines(kReplyLineCap);
    std::vector<text::SseData> events;
    while (true) {
        auto next = stream->next_chunk();
        auto piece = co_await std::move(next);
        if (!piece) {
            // The body broke off (the daemon went away): a reply cut mid-line gets its line end,
            // so that the error reported next starts a line of its own.
            (void)reader.finish();
            co_return std::unexpected(std::move(piece.error()));
        }
        if (!*piece) break;
        events.clear();
        // The result is looked at only after the loop, so events decoded before a feed error are
        // still handled.
        auto fed = lines.feed(**piece, events);
        for (const auto& e : events) {
            auto over = reader.handle(e);
            if (!over) {
                stream->close();
                co_return std::unexpected(std::move(over.error()));
            }
            // Later events of the same chunk are dropped, and the reader is not finished again
            // because handle has already done it.
            if (*over) {
                stream->close();
                co_return std::move(reader.outcome);
            }
        }
        if (!fed) {
            stream->close();
            co_return std::unexpected(std::move(fed.error()));
        }
    }
    CO_TRY_VOID(reader.finish());
    co_return std::move(reader.outcome);
}

asio::awaitable<Result<StreamOutcome>> stream_chat_reply(const json::Value& body, std::uint16_t port, bool styled) {
    // Static, so the sinks outlive this coroutine's frame and later calls reuse the same two.
    static term::StreamSink out(term::Stream::Out);
    static term::StreamSink err(term::Stream::Err);
    auto ex = co_await asio::this_coro::executor;
    const ChatApi api{port};
    // The tool runs as a detached coroutine on this executor, and reading goes on without waiting
    // for its result. The callback holds its own copies of ex and api.
    ReplyIo io{out, err, [ex, api](FrontendToolRequest call) {
                   asio::co_spawn(ex, run_frontend_tool(std::move(call), api), asio::detached);
               }};
    auto streaming = stream_chat_reply(body, port, styled, std::move(io));
    co_return co_await std::move(streaming);
}

}  // namespace tavik::chat_client
