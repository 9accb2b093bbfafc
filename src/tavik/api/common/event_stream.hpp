#pragma once
// Event-stream replies (server-sent events): status 200, content type text/event-stream,
// cache-control no-cache. Each event is an optional "event: <name>" line, one "data: " line per
// line of its data and an empty line. When nothing has been written for the keep-alive interval
// (15 s; shorter in tests) the comment frame ":\n\n" is written, so idle connections stay open
// and a client that went away is noticed.
//
// The events come either from an `SseSource`, which a pump task drives independently of the
// writer (a source never sees its wait cancelled by a keep-alive), or from an `SseFrameSource`,
// which hands over every frame it has ready in one call. Either way the frames that are ready
// together go out in one write, and the writer waits (for the next frame or the end of the
// keep-alive interval) only when none is ready. When the client goes away the pump task is
// aborted and the source dropped.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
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
// The same frame appended to `out`; an empty `event` name writes "event: \n", nullopt none.
void append_sse(std::string& out, std::optional<std::string_view> event, std::string_view data);

// Gives the next event, or nullopt when the stream ends.
using SseSource = std::function<boost::asio::awaitable<std::optional<SseEvent>>()>;

http::Response event_stream(SseSource source, std::chrono::milliseconds keep_alive = kSseKeepAlive);

// A source that is asked for everything it has ready at once, for streams whose events can come
// faster than the writer could be woken for each. Its producer may run on any thread.
class SseFrameSource {
public:
    enum class Take { Some, More, None, Ended };
    virtual ~SseFrameSource() = default;
    // Called once, before the first `take`, on the writer's executor. `ring` may be called from
    // any thread, any number of times; it wakes the writer's wait.
    virtual void start(const boost::asio::any_io_executor& ex, std::function<void()> ring) = 0;
    // Appends the ready frames (format_sse's form) to `out`, stopping once it holds `max_bytes`
    // or more. Some: at least one frame was appended. More: as Some, and the producer has more
    // ready that it hands over as soon as it has had a turn of the loop (it runs beside the
    // writer on its thread): the writer lets it run and takes again before it writes, so a
    // producer that hands over a few frames at a time still fills one write. None: nothing is
    // ready; `ring` is then
    // called once something is, or the source has ended. Ended: nothing is ready and nothing
    // will be (once Ended, always Ended).
    virtual Take take(std::string& out, std::size_t max_bytes) = 0;
};

http::Response event_stream(std::shared_ptr<SseFrameSource> source,
                            std::chrono::milliseconds keep_alive = kSseKeepAlive);

}  // namespace tavik::api
