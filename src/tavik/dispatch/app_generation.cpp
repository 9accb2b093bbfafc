/*
 * Posts one turn to the daemon and turns its event stream into terminal output and an outcome.
 * Body chunks go to the reader, which rebuilds characters, then lines, then named events, and
 * hands reply text to the sink. Reply text goes to standard output and status text to standard
 * error, so redirecting the output captures the reply without the status lines. The reader keeps
 * its state between chunks and serves a single turn.
 */
#include "tavik/dispatch/app_generation.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "tavik/chat_client/markdown.hpp"
#include "tavik/chat_client/render_mode.hpp"
#include "tavik/daemon_client/client.hpp"
#include "tavik/dispatch/reply_fields.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/json/writer.hpp"
#include "tavik/log/log.hpp"
#include "tavik/term/out.hpp"
#include "tavik/text/http_status.hpp"
#include "tavik/text/terminal_text.hpp"
#include "tavik/text/unicode.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::dispatch {

namespace asio = boost::asio;

namespace {

// Returns to the first column and erases the row, so the next status text replaces the one before
// it.
constexpr std::string_view kClearLine = "\r\x1b[2K";

// Adds no line feed: the cursor stays on the row, which lets a later status overwrite it.
void status_line(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// The first of `keys` that the data has, when it is a non-empty string.
std::optional<std::string> first_text(const json::Value& data, std::initializer_list<std::string_view> keys) {
    // The first key present decides, even when its value is unusable: {"delta":"","text":"x"}
    // gives nothing and does not fall through to "text".
    for (std::string_view key : keys) {
        const json::Value* m = find_member(data, key);
        if (!m) continue;
        if (m->is_string() && !m->get_ref<const std::string&>().empty()) return m->get<std::string>();
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

void PlainGenerationSink::push(std::string_view text) {
    const std::string shown = text::terminal_safe(text);
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    std::fflush(stdout);
}

void PlainGenerationSink::finish() { std::fflush(stdout); }

// `out` must stay declared before `markdown`, which is constructed from it and is destroyed first.
struct MarkdownGenerationSink::Impl {
    term::StreamSink out{term::Stream::Out};
    chat_client::MarkdownStream markdown{out, chat_client::color_enabled(false, false)};
};

MarkdownGenerationSink::MarkdownGenerationSink() : impl_(std::make_unique<Impl>()) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
MarkdownGenerationSink::~MarkdownGenerationSink() = default;

void MarkdownGenerationSink::push(std::string_view text) {
    std::fflush(stdout);  // what stdio holds goes first: the renderer writes to the descriptor
    (void)impl_->markdown.push(text);
}

void MarkdownGenerationSink::finish() {
    std::fflush(stdout);
    (void)impl_->markdown.finish();
}

void GenerationReader::feed(std::string_view bytes) {
    undecoded_.append(bytes);
    // A chunk may end inside a character. If it ends with C3, the first byte of "é", that byte is
    // kept back and decoded once A9 arrives; decoding it at once would yield a replacement
    // character.
    const std::size_t keep = text::incomplete_utf8_tail(undecoded_);
    std::string_view whole(undecoded_.data(), undecoded_.size() - keep);
    buffer_ += text::decode_utf8_lossy(whole);
    undecoded_.erase(0, whole.size());
    std::size_t nl;
    // Only complete lines are handled; a partial one waits in `buffer_` for the next chunk. The
    // `done_` test stops the loop at a terminal event, so later lines cannot alter the outcome.
    while (!done_ && (nl = buffer_.find('\n')) != std::string::npos) {
        std::string raw = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        line(text::trim_white_space(raw));
    }
}

void GenerationReader::end() {
    // After a terminal event the reply is already closed; closing it again would print a second
    // line feed.
    if (done_) return;
    close_reply();
    done_ = true;
}

void GenerationReader::line(std::string_view l) {
    // An empty line ends the event, so a data line after it is ignored until a new name arrives.
    // Until then each data line is handled as an event of its own under the current name. Other
    // fields and comment lines are skipped.
    if (l.empty()) {
        event_name_.reset();
    } else if (l.starts_with("event:")) {
        event_name_ = std::string(text::trim_white_space(l.substr(6)));
    } else if (l.starts_with("data:")) {
        if (event_name_) event(*event_name_, text::trim_white_space(l.substr(5)));
    }
}

void GenerationReader::close_reply() {
    // The sink is finished first so that text it held back lands before the closing line feed.
    // That line feed is written only when reply text was shown.
    sink_.finish();
    if (started_) {
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
}

void GenerationReader::event(std::string_view name, std::string_view data_text) {
    auto parsed = json::parse_value(data_text);
    // Data that does not parse becomes an empty object, so a terminal event still ends the turn;
    // FAILED then reports "unknown error".
    const json::Value data = parsed ? std::move(*parsed) : json::Value::object();
    if (name == "PENDING") {
        status_line(std::string(kClearLine) + i18n::localize("cli.chat.interactive.processing"));
    } else if (name == "REASONING") {
        if (auto text = first_text(data, {"delta", "text"})) {
            // Line feeds become spaces because kClearLine erases a single row; text on several
            // rows would leave remains behind.
            std::replace(text->begin(), text->end(), '\n', ' ');
            status_line(std::string(kClearLine) + "\x1b[90m" + text::terminal_safe(*text) + "\x1b[0m");
        }
    } else if (name == "STREAMING") {
        if (auto text = first_text(data, {"delta", "text", "content"})) {
            // Only the first piece of reply text clears the status row; doing so again would erase
            // reply text already on that row.
            if (!started_) {
                status_line(kClearLine);
                started_ = true;
            }
            sink_.push(*text);
        }
    } else if (name == "TOOL_CALLING") {
        status_line(std::string(kClearLine) +
                    i18n::localize("cli.chat.oneshot.tool_calling",
                                   {{"text", text::terminal_safe(string_member(data, "text").value_or(""))}}));
    } else if (name == "FRONTEND_TOOL_CALL") {
        const std::string tool = string_member(data, "toolName").value_or("");
        TLOG_WARN("tavik::sse", "app SSE frontend tool call dropped (CLI does not host browser tools)", {"tool", tool});
        // Ends with a line feed, unlike the other status texts, so this notice is not overwritten
        // by the next one.
        status_line(i18n::localize("cli.chat.oneshot.frontend_tool_dropped", {{"name", text::terminal_safe(tool)}}) +
                    "\n");
    } else if (name == "COMPLETED" || name == "FAILED" || name == "CANCELLED") {
        close_reply();
        if (name == "COMPLETED")
            outcome_.version_id = id_text(data, {"versionId", "version_id"});
        else if (name == "FAILED")
            outcome_.error = string_member(data, "message").value_or("unknown error");
        else
            outcome_.cancelled = true;
        done_ = true;
    }
}

std::string refused_turn_error(int status, std::string_view body) {
    // The trimmed body is the fallback for a body that is not JSON or has no string "message".
    // With status 404 and {"message":"gone"} the result is "HTTP 404 Not Found: gone".
    std::string message(text::trim_white_space(body));
    if (auto parsed = json::parse_value(body))
        if (auto m = string_member(*parsed, "message")) message = std::move(*m);
    return fmt::format("HTTP {}: {}", text::status_text(status), message);
}

// GCC 12 false positive: Asio pairs the coroutine frame's own operator new and delete (aligned_alloc, free).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<GenerationOutcome>> stream_app_generation(std::uint16_t port, std::string path, json::Value body,
                                                                 GenerationSink& sink) {
    daemon_client::Request req;
    req.method = "POST";
    req.target = std::move(path);
    req.headers.push_back({"Accept", "text/event-stream"});
    req.body = json::write_compact(body);
    CO_TRY_LET(auto stream, co_await daemon_client::open_stream(port, std::move(req)));
    // A refusal is returned as an outcome with an error, not as a failed Result, so callers report
    // it like a FAILED event. If the body cannot be read, the status is still reported, with an
    // empty message.
    if (!stream->ok()) {
        auto rest = co_await stream->read_rest();
        GenerationOutcome refused;
        refused.error = refused_turn_error(stream->status(), rest ? *rest : std::string());
        co_return refused;
    }
    GenerationReader reader(sink);
    // Stops as soon as a terminal event was seen, without waiting for the daemon to close the
    // stream.
    while (!reader.done()) {
        CO_TRY_LET(auto chunk, co_await stream->next_chunk());
        if (!chunk) {
            reader.end();
            break;
        }
        reader.feed(*chunk);
    }
    stream->close();
    co_return reader.outcome();
}
#pragma GCC diagnostic pop

}  // namespace tavik::dispatch
