#include "tavik/api/common/event_stream.hpp"

#include <memory>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "tavik/async/resume_here.hpp"
#include "tavik/async/task.hpp"

namespace tavik::api {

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

class SseBody final : public http::StreamBody {
public:
    SseBody(SseSource source, std::chrono::milliseconds keep_alive)
        : source_(std::move(source)), keep_alive_(keep_alive) {}
    ~SseBody() override {
        if (channel_) channel_->close();
        pump_.abort();
    }

    // Frames that are already waiting go out together, up to about kBatchBytes: under load one
    // write and one wake-up per frame, not the frames, would be what limits a fast stream.
    asio::awaitable<std::optional<std::string>> next() override {
        auto ex = co_await asio::this_coro::executor;
        if (!channel_) {
            channel_ = std::make_shared<Channel>(ex, kFramesAhead);
            pump_ = async::spawn(ex, "tavik::http", pump(channel_, std::move(source_)));
        }
        if (ended_) co_return std::nullopt;
        std::string batch;
        if (!take_ready(batch)) {
            asio::steady_timer timer(ex, keep_alive_);
            // Both results are looked at: a frame that arrives as the timer fires has already
            // left the channel, and dropping it with the cancelled receive would lose an event.
            auto [order, receive_ec, frame,
                  timer_ec] = co_await asio::experimental::make_parallel_group(channel_->async_receive(asio::deferred),
                                                                               timer.async_wait(asio::deferred))
                                  .async_wait(asio::experimental::wait_for_one(), async::resume_here_token(ex));
            if (receive_ec) {
                if (order[0] == 1 && !timer_ec) co_return std::string(kSseKeepAliveFrame);
                co_return std::nullopt;
            }
            if (!frame) co_return std::nullopt;  // the source has ended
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
            // NOLINTNEXTLINE(bugprone-use-after-move): a refused try_send leaves `frame` as it was
            auto [ec] = co_await channel->async_send(error_code{}, std::move(frame),
                                                     async::resume_here_token(co_await asio::this_coro::executor));
            if (ec || !event) co_return;
        }
    }

    // Appends the frames waiting in the channel to `batch`; false when there was none. The end
    // of the source is remembered for the next call.
    bool take_ready(std::string& batch) {
        bool any = false;
        while (!ended_ && batch.size() < kBatchBytes) {
            bool got = channel_->try_receive([&](error_code ec, std::optional<std::string> frame) {
                if (ec || !frame) {
                    ended_ = true;
                    return;
                }
                batch += *frame;
            });
            if (!got) break;
            any = true;
        }
        return any;
    }

    static constexpr std::size_t kFramesAhead = 16;
    static constexpr std::size_t kBatchBytes = 64 * 1024;

    SseSource source_;
    std::chrono::milliseconds keep_alive_;
    bool ended_ = false;
    std::shared_ptr<Channel> channel_;
    async::TaskHandle pump_;
};

}  // namespace

http::Response event_stream(SseSource source, std::chrono::milliseconds keep_alive) {
    http::Response r;
    r.status = 200;
    r.headers.push_back({"content-type", "text/event-stream"});
    r.headers.push_back({"cache-control", "no-cache"});
    r.stream = std::make_shared<SseBody>(std::move(source), keep_alive);
    return r;
}

}  // namespace tavik::api
