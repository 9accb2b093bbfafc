/*
 * Turns the byte chunks of a streamed reply into generation items, and builds the JSON body for a
 * generation request. next() pulls chunks into buffer_, cuts complete lines and passes them to
 * handle_line, which remembers the latest event name and reads data lines under it. A completion,
 * a failure, an overlong line or a broken read goes through finish, which sets ended_, so later
 * calls to next() give nullopt without touching the released body.
 */
#include "tavik/api/do_endpoint/generate_stream.hpp"

#include <cstring>

#include "tavik/log/log.hpp"
#include "tavik/text/unicode.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::api::do_endpoint {

namespace asio = boost::asio;

json::Value generation_request(std::string_view app_id, std::string_view prompt,
                               const std::optional<std::string>& model) {
    json::Value body = {{"appId", std::string(app_id)}, {"content", std::string(prompt)}, {"includeCurrent", false}};
    if (model && !model->empty()) body["model"] = *model;
    return body;
}

// The caller builds the item before the state is dropped, so nothing in it may be a view into
// buffer_ or event_name_.
GenItem GenerateStream::finish(GenItem last) {
    ended_ = true;
    body_.reset();  // closes the transfer
    buffer_.clear();
    event_name_.reset();
    return last;
}

std::optional<GenItem> GenerateStream::handle_line(std::string_view raw) {
    const std::string decoded = text::decode_utf8_lossy(raw);
    const std::string_view line = text::trim_white_space(decoded);
    if (line.empty()) {
        // An empty line closes the event: data after it is ignored until another event line sets a
        // name.
        event_name_.reset();
        return std::nullopt;
    }
    if (line.starts_with("event:")) {
        event_name_ = std::string(text::trim_white_space(line.substr(6)));
        return std::nullopt;
    }
    if (!line.starts_with("data:")) return std::nullopt;
    const std::string_view data = text::trim_white_space(line.substr(5));
    const std::string_view name = event_name_ ? std::string_view(*event_name_) : std::string_view{};
    if (name == "COMPLETED") return finish(GenCompleted{std::string(data)});
    if (name != "STREAMING" && name != "FAILED") return std::nullopt;
    auto parsed = json::parse_value(data);
    // Text that does not parse becomes a null value and fails the is_object checks below: skipped
    // under STREAMING, the fallback message under FAILED.
    const json::Value value = parsed ? std::move(*parsed) : json::Value();
    if (name == "STREAMING") {
        if (!value.is_object()) return std::nullopt;
        auto delta = value.find("delta");
        if (delta == value.end() || !delta->is_string()) return std::nullopt;
        return GenDelta{{"gen_delta", json::write_compact(json::Value{{"delta", *delta}})}};
    }
    if (value.is_object()) {
        auto message = value.find("message");
        if (message != value.end() && message->is_string()) return finish(GenFailed{message->get<std::string>()});
    }
    return finish(GenFailed{"generate failed"});
}

GenItem GenerateStream::line_too_long() {
    TLOG_WARN(kGenerateStreamLog, "generate stream read error",
              {"error", fmt::format("line longer than {} bytes", kMaxGenerateLine)});
    return finish(GenFailed{std::string(kGenerateEndedEarly)});
}

asio::awaitable<std::optional<GenItem>> GenerateStream::next() {
    while (!ended_) {
        // Complete lines already in the buffer first: only bytes not scanned before are searched.
        while (scanned_ < buffer_.size()) {
            const void* lf = std::memchr(buffer_.data() + scanned_, '\n', buffer_.size() - scanned_);
            if (!lf) {
                scanned_ = buffer_.size();
                break;
            }
            const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(lf) - buffer_.data());
            const std::string_view line(buffer_.data() + line_start_, end - line_start_);
            // Both marks move before the line is handled, so the call after a returned item
            // resumes behind it: in "ab\ncd" the feed is at 2 and both become 3.
            scanned_ = line_start_ = end + 1;
            if (line.size() > kMaxGenerateLine) co_return line_too_long();
            if (auto item = handle_line(line)) co_return item;
        }
        if (buffer_.size() - line_start_ > kMaxGenerateLine) co_return line_too_long();
        // Drop what has been handled, so the buffer holds the unfinished line and one chunk.
        buffer_.erase(0, line_start_);
        // What is left was searched without finding a feed, so only the next chunk needs scanning.
        scanned_ = buffer_.size();
        line_start_ = 0;

        auto reading = body_->next();
        Result<std::optional<std::string>> chunk = co_await std::move(reading);
        if (!chunk) {
            TLOG_WARN(kGenerateStreamLog, "generate stream read error", {"error", chunk.error()});
            co_return finish(GenFailed{std::string(kGenerateEndedEarly)});
        }
        // The body ended without a completion; an unfinished last line still in the buffer is
        // dropped unread.
        if (!*chunk) co_return finish(GenFailed{std::string(kGenerateEndedEarly)});
        buffer_ += **chunk;
    }
    co_return std::nullopt;
}

}  // namespace tavik::api::do_endpoint
