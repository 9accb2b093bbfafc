#pragma once
// Event-stream replies (server-sent events): status 200, content type text/event-stream,
// cache-control no-cache. Each event is an optional "event: <name>" line, one "data: " line per
// line of its data and an empty line. When nothing has been written for the keep-alive interval
// (15 s; shorter in tests) the comment frame ":\n\n" is written, so idle connections stay open
// and a client that went away is noticed.
//
// The events come from `source`, which a pump task drives independently of the writer; the
// writer waits for the pump or the keep-alive timer, whichever is first, so a source never sees
// its wait cancelled by a keep-alive. When the client goes away the pump task is aborted.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tavik/http/message.hpp"

namespace tavik::api {

struct SseEvent {
    std::optional<std::string> event;  // no "event:" line when absent
    std::string data;
};

inline constexpr std::chrono::milliseconds kSseKeepAlive{15'000};
inline constexpr std::string_view kSseKeepAliveFrame = ":\n\n";

// The frame of one event. Line breaks in the data ("\n", "\r\n" or "\r") start new data lines.
std::string format_sse(const SseEvent& event);

// Gives the next event, or nullopt when the stream ends.
using SseSource = std::function<boost::asio::awaitable<std::optional<SseEvent>>()>;

http::Response event_stream(SseSource source, std::chrono::milliseconds keep_alive = kSseKeepAlive);

}  // namespace tavik::api
