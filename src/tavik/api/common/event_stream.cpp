#include "tavik/api/common/event_stream.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavik/async/resume_here.hpp"
#include "tavik/async/task.hpp"

namespace tavik::api {

namespace asio = boost::asio;
using boost::system::error_code;

void append_sse(std::string& out, std::optional<std::string_view> event, std::string_view data) {
    if (event) {
        out += "event: ";
        out += *event;
        out += '\n';
    }
    while (true) {
        // A plain scan: find_first_of looks each byte up in its set of two with a call of its own.
        const auto at = std::find_if(data.begin(), data.end(), [](char c) { return c == '\r' || c == '\n'; });
        const std::size_t br = at == data.end() ? std::string_view::npos : static_cast<std::size_t>(at - data.begin());
        out += "data: ";
        out += data.substr(0, br);
        out += '\n';
        if (br == std::string_view::npos) break;
        std::size_t skip = (data[br] == '\r' && br + 1 < data.size() && data[br + 1] == '\n') ? 2 : 1;
        data.remove_prefix(br + skip);
    }
    out += '\n';
}

std::string format_sse(const SseEvent& event) {
    std::string out;
    out.reserve(event.data.size() + 32);
    append_sse(out, event.event, event.data);
    return out;
}

namespace {

// A wake-up that is never lost: a ring while nobody waits is kept for the next wait.
using Bell = asio::experimental::concurrent_channel<void(error_code)>;

// --- the pump of an SseSource --------------------------------------------------------------------

// The frames a pump has made and the writer not yet taken. Shared by the pump task and the
// writer, which may run on different threads.
struct PumpQueue {
    explicit PumpQueue(const asio::any_io_executor& ex) : room(ex, 1) {}

    std::mutex mu;
    std::deque<std::string> frames;
    bool ended = false;          // the source has ended; nothing comes after `frames`
    bool taker_waiting = false;  // the writer found nothing and waits for `ring`
    bool room_wanted = false;    // the pump waits for `room`
    std::function<void()> ring;  // set before the first take, never changed after
    Bell room;
};

class PumpSource final : public SseFrameSource {
public:
    explicit PumpSource(SseSource source) : source_(std::move(source)) {}
    ~PumpSource() override {
        if (queue_) queue_->room.close();
        pump_.abort();
    }

    void start(const asio::any_io_executor& ex, std::function<void()> ring) override {
        queue_ = std::make_shared<PumpQueue>(ex);
        queue_->ring = std::move(ring);
        pump_ = async::spawn(ex, "tavik::http", pump(queue_, std::move(source_)));
    }

    Take take(std::string& out, std::size_t max_bytes) override {
        bool room = false;
        {
            std::lock_guard lock(queue_->mu);
            if (queue_->frames.empty()) {
                if (queue_->ended) return Take::Ended;
                queue_->taker_waiting = true;
                return Take::None;
            }
            while (!queue_->frames.empty() && out.size() < max_bytes) {
                out += queue_->frames.front();
                queue_->frames.pop_front();
            }
            room = std::exchange(queue_->room_wanted, false);
        }
        if (room) queue_->room.try_send(error_code{});
        return Take::Some;
    }

private:
    static constexpr std::size_t kFramesAhead = 16;

    // Tells the writer about a new frame or the end, when it waits for one.
    static void hand_over(PumpQueue& q, std::unique_lock<std::mutex>& lock) {
        const bool ring = std::exchange(q.taker_waiting, false);
        lock.unlock();
        if (ring) q.ring();
    }

    static asio::awaitable<void> pump(std::shared_ptr<PumpQueue> q, SseSource source) {
        const auto ex = co_await asio::this_coro::executor;
        while (true) {
            std::optional<SseEvent> event = co_await source();
            std::string frame;
            if (event) frame = format_sse(*event);
            while (true) {
                bool queued = false;
                {
                    std::unique_lock lock(q->mu);
                    if (!event) {
                        q->ended = true;
                        hand_over(*q, lock);
                        co_return;
                    }
                    if (q->frames.size() < kFramesAhead) {
                        // NOLINTNEXTLINE(bugprone-use-after-move): the loop ends once the frame is queued
                        q->frames.push_back(std::move(frame));
                        hand_over(*q, lock);
                        queued = true;
                    } else {
                        q->room_wanted = true;
                    }
                }
                if (queued) break;
                auto [ec] = co_await q->room.async_receive(async::resume_here_token(ex));
                if (ec) co_return;  // the writer is gone
            }
        }
    }

    SseSource source_;
    std::shared_ptr<PumpQueue> queue_;
    async::TaskHandle pump_;
};

// --- the body ------------------------------------------------------------------------------------

// What the keep-alive timer's handler touches, which may outlive the body.
struct Wake {
    explicit Wake(const asio::any_io_executor& ex) : bell(ex, 1) {}
    Bell bell;
    std::atomic<bool> timer_armed{false};
};

class SseBody final : public http::StreamBody {
public:
    SseBody(std::shared_ptr<SseFrameSource> source, std::chrono::milliseconds keep_alive)
        : source_(std::move(source)), keep_alive_(keep_alive) {}
    ~SseBody() override {
        if (wake_) wake_->bell.close();
    }

    // Frames that are already waiting go out together, up to about kBatchBytes: under load one
    // write and one wake-up per frame, not the frames, would be what limits a fast stream.
    asio::awaitable<std::optional<std::string>> next() override {
        const auto ex = co_await asio::this_coro::executor;
        if (!wake_) {
            wake_ = std::make_shared<Wake>(ex);
            timer_.emplace(ex);
            source_->start(ex, [w = wake_] { w->bell.try_send(error_code{}); });
        }
        if (ended_) co_return std::nullopt;
        std::string batch = std::move(spare_);
        batch.clear();
        // A keep-alive frame fills a wait that lasts the interval; the one timer of the stream is
        // set only when it is not already running, and a wake-up before the end of the wait (a
        // frame, or the timer set for an earlier wait) just looks again.
        std::optional<std::chrono::steady_clock::time_point> deadline;
        while (true) {
            switch (source_->take(batch, kBatchBytes)) {
            case SseFrameSource::Take::Some:
                co_return batch;
            case SseFrameSource::Take::More:
                if (batch.size() >= kBatchBytes) co_return batch;
                {
                    // Behind the producer's turn; each More follows frames taken, so this ends.
                    // Named (HACKING.md, coroutine rule 1).
                    auto turn = asio::post(ex, asio::use_awaitable);
                    co_await std::move(turn);
                    continue;
                }
            case SseFrameSource::Take::Ended:
                // Sticky: what was taken before goes out first.
                if (!batch.empty()) co_return batch;
                ended_ = true;
                co_return std::nullopt;
            case SseFrameSource::Take::None:
                if (!batch.empty()) co_return batch;
                break;
            }
            const auto now = std::chrono::steady_clock::now();
            if (!deadline)
                deadline = now + keep_alive_;
            else if (now >= *deadline)
                co_return std::string(kSseKeepAliveFrame);
            arm_timer(*deadline);
            auto [ec] = co_await wake_->bell.async_receive(async::resume_here_token(ex));
            if (ec) co_return std::nullopt;
        }
    }

    void recycle(std::string piece) override {
        if (piece.capacity() > spare_.capacity()) spare_ = std::move(piece);
    }

private:
    void arm_timer(std::chrono::steady_clock::time_point at) {
        if (wake_->timer_armed.exchange(true)) return;
        timer_->expires_at(at);
        timer_->async_wait([w = wake_](error_code ec) {
            w->timer_armed = false;
            if (!ec) w->bell.try_send(error_code{});
        });
    }

    static constexpr std::size_t kBatchBytes = 64 * 1024;

    std::shared_ptr<SseFrameSource> source_;
    std::chrono::milliseconds keep_alive_;
    bool ended_ = false;
    std::shared_ptr<Wake> wake_;
    std::optional<asio::steady_timer> timer_;
    std::string spare_;
};

http::Response stream_response(std::shared_ptr<SseFrameSource> source, std::chrono::milliseconds keep_alive) {
    http::Response r;
    r.status = 200;
    r.headers.push_back({"content-type", "text/event-stream"});
    r.headers.push_back({"cache-control", "no-cache"});
    r.stream = std::make_shared<SseBody>(std::move(source), keep_alive);
    return r;
}

}  // namespace

http::Response event_stream(SseSource source, std::chrono::milliseconds keep_alive) {
    return stream_response(std::make_shared<PumpSource>(std::move(source)), keep_alive);
}

http::Response event_stream(std::shared_ptr<SseFrameSource> source, std::chrono::milliseconds keep_alive) {
    return stream_response(std::move(source), keep_alive);
}

}  // namespace tavik::api
