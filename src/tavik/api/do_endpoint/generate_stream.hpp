#pragma once
// The cloud's generation of an app's code, read as items: each piece of text as a ready
// "gen_delta" event, then the completion's text or one failure message.
//
//     GenerateStream gen(std::move(body));   // the open reply of seed::open_generate_stream
//     while (auto item = co_await gen.next()) { ... }   // at most one Completed or Failed, last
//
// The body is cut at line feeds in a byte buffer (0x0A never occurs inside a UTF-8 sequence,
// so a character split between chunks arrives whole); each line is then decoded lossily and
// trimmed. A line may not grow past kMaxGenerateLine.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "tavik/api/common/event_stream.hpp"
#include "tavik/json/value.hpp"
#include "tavik/net/http_client.hpp"

namespace tavik::api::do_endpoint {

inline constexpr std::string_view kGenerateStreamLog = "tavik::http::do_endpoint::generate_stream";
inline constexpr std::size_t kMaxGenerateLine = 8 * 1024 * 1024;
inline constexpr std::string_view kGenerateEndedEarly = "generate stream ended without COMPLETED";

struct GenDelta {
    SseEvent event;  // "gen_delta" {"delta": …}
};
struct GenCompleted {
    std::string text;  // the COMPLETED data, trimmed, passed on unread
};
struct GenFailed {
    std::string message;
};
using GenItem = std::variant<GenDelta, GenCompleted, GenFailed>;

// {"appId", "content", "includeCurrent": false[, "model"]}: "model" only when given and not empty.
json::Value generation_request(std::string_view app_id, std::string_view prompt,
                               const std::optional<std::string>& model);

class GenerateStream {
public:
    explicit GenerateStream(std::unique_ptr<net::HttpStream> body) : body_(std::move(body)) {}

    // The next item; nullopt once the stream has ended (after its Completed or Failed).
    boost::asio::awaitable<std::optional<GenItem>> next();

private:
    // The item of one complete line, if it gives one.
    std::optional<GenItem> handle_line(std::string_view raw);
    // Ends the stream: nothing is read afterwards.
    GenItem finish(GenItem last);
    GenItem line_too_long();

    std::unique_ptr<net::HttpStream> body_;
    std::string buffer_;
    std::size_t line_start_ = 0;  // where the unfinished line begins
    std::size_t scanned_ = 0;     // bytes before this hold no line feed past line_start_
    std::optional<std::string> event_name_;
    bool ended_ = false;
};

}  // namespace tavik::api::do_endpoint
