#include "tavik/http/api/event_stream.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavik/async/resume_here.hpp"
#include "tavik/async/task.hpp"

namespace tavik::http::api {

namespace asio = boost::asio;
using boost::system::error_code;

std::string format_sse(const SseEvent& event) {
    std::string out;
    out.reserve(event.data.size() + 32);
    if (event.event) {
        out += "event: ";
        out += *event.event;
        out += '\n';
    }
    std::string_view data = event.data;
    while (true) {
        std::size_t br = data.find_first_of("\r\n");
        out += "data: ";
        out += data.substr(0, br);
        out += '\n';
        if (br == std::string_view::npos) break;
        std::size_t skip = (data[br] == '\r' && br + 1 < data.size() && data[br + 1] == '\n') ? 2 : 1;
        data.remove_prefix(br + skip);
    }
    out += '\n';
    return out;
}

namespace {

using Channel = asio::experimental::concurrent_channel<void(error_code, std::optional<std::string>)>;
using Clock = std::chrono::steady_clock;

// What the writer and its keep-alive ticker share: since when the writer has waited for a frame
// (0: it is not waiting).
struct Idle {
    std::atomic<Clock::rep> waiting_since{0};
};

class SseBody final : public StreamBody {
public:
    SseBody(SseSource source, std::chrono::milliseconds keep_alive)
        : source_(std::move(source)), keep_alive_(keep_alive) {}
    ~SseBody() override {
        if (channel_) channel_->close();
        pump_.abort();
        ticker_.abort();
    }

    // Frames that are already waiting go out together, up to about kBatchBytes: under load one
    // write and one wake-up per frame, not the frames, would be what limits a fast stream.
    asio::awaitable<std::optional<std::string>> next() override {
        auto ex = co_await asio::this_coro::executor;
        if (!channel_) {
            channel_ = std::make_shared<Channel>(ex, kFramesAhead);
            pump_ = async::spawn(ex, "tavik::http", pump(channel_, std::move(source_)));
            ticker_ = async::spawn(ex, "tavik::http", tick(channel_, idle_, keep_alive_));
        }
        if (ended_) co_return std::nullopt;
        std::string batch;
        if (!take_ready(batch)) {
            idle_->waiting_since.store(Clock::now().time_since_epoch().count());
            auto [ec, frame] = co_await channel_->async_receive(async::resume_here_token(ex));
            idle_->waiting_since.store(0);
            if (ec || !frame) co_return std::nullopt;  // closed, or the source has ended
            // The ticker's mark: the wait has lasted the keep-alive interval.
            if (frame->empty()) co_return std::string(kSseKeepAliveFrame);
            batch = std::move(*frame);
            (void)take_ready(batch);
        }
        if (batch.empty() && ended_) co_return std::nullopt;
        co_return batch;
    }

private:
    static asio::awaitable<void> pump(std::shared_ptr<Channel> channel, SseSource source) {
        while (true) {
            std::optional<SseEvent> event = co_await source();
            // The end is sent as a message rather than by closing: a close would drop a frame
            // still buffered in the channel.
            std::optional<std::string> frame;
            if (event) frame = format_sse(*event);
            if (channel->try_send(error_code{}, std::move(frame))) {  // a refused try leaves `frame` as it was
                if (!event) co_return;
                continue;
            }
            auto [ec] = co_await channel->async_send(error_code{}, std::move(frame),
                                                     async::resume_here_token(co_await asio::this_coro::executor));
            if (ec || !event) co_return;
        }
    }

    // The keep-alive: one timer for the whole stream, which wakes at most once per interval and
    // sends the writer an empty mark once its wait has lasted the interval. A timer armed for
    // every wait and cancelled by every frame would cost each frame a timer-queue round trip and
    // the wake-up of another loop thread to complete the cancelled wait.
    static asio::awaitable<void> tick(std::shared_ptr<Channel> channel, std::shared_ptr<Idle> idle,
                                      std::chrono::milliseconds keep_alive) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        const auto interval = std::chrono::duration_cast<Clock::duration>(std::max(keep_alive, std::chrono::milliseconds(1)));
        while (channel->is_open()) {
            const auto now = Clock::now();
            const Clock::rep since = idle->waiting_since.load();
            auto due = now + interval;
            if (since != 0) {
                const auto waiting_since = Clock::time_point(Clock::duration(since));
                if (now - waiting_since >= interval) {
                    // A full channel means frames are on their way: the stream is not idle.
                    (void)channel->try_send(error_code{}, std::optional<std::string>(std::string()));
                } else {
                    due = waiting_since + interval;
                }
            }
            timer.expires_at(due);
            auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
        }
    }

    // Appends the frames waiting in the channel to `batch`; false when there was none. The end
    // of the source is remembered for the next call. A keep-alive mark that arrived beside
    // frames is dropped: those frames keep the connection alive.
    bool take_ready(std::string& batch) {
        bool any = false;
        while (!ended_ && batch.size() < kBatchBytes) {
            bool got = channel_->try_receive([&](error_code ec, std::optional<std::string> frame) {
                if (ec || !frame) {
                    ended_ = true;
                    return;
                }
                if (frame->empty()) return;
                batch += *frame;
                any = true;
            });
            if (!got) break;
        }
        return any || ended_;
    }

    static constexpr std::size_t kFramesAhead = 16;
    static constexpr std::size_t kBatchBytes = 64 * 1024;

    SseSource source_;
    std::chrono::milliseconds keep_alive_;
    bool ended_ = false;
    std::shared_ptr<Channel> channel_;
    std::shared_ptr<Idle> idle_ = std::make_shared<Idle>();
    async::TaskHandle pump_;
    async::TaskHandle ticker_;
};

}  // namespace

Response event_stream(SseSource source, std::chrono::milliseconds keep_alive) {
    Response r;
    r.status = 200;
    r.headers.push_back({"content-type", "text/event-stream"});
    r.headers.push_back({"cache-control", "no-cache"});
    r.stream = std::make_shared<SseBody>(std::move(source), keep_alive);
    return r;
}

}  // namespace tavik::http::api
