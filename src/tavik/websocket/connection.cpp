#include "tavik/websocket/connection.hpp"

#include <cstdint>
#include <exception>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavik/json/value.hpp"
#include "tavik/json/writer.hpp"
#include "tavik/log/log.hpp"
#include "tavik/redact/redact.hpp"
#include "tavik/websocket/handler.hpp"

namespace tavik::websocket {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::string_view kWsTarget = "tavik::ws";
constexpr std::string_view kInbound = "local-ws";
constexpr std::uint16_t kPolicyViolation = 1008;
// At most this much text in one write: a batch's write limit is about a client that takes
// nothing, and what a batch holds is copied out of the broadcast for each client.
constexpr std::size_t kWriteBatchBytes = 64 * 1024;
// While frames stream in, a client's next batch waits this long after its last take, or until
// this much has piled up for it, whichever comes first. Every take of every client is a turn of
// the loop, and a wake-up of its thread: with a batch per frame, a hundred clients fill the loop
// with their turns and the link that brings the frames gets through a frame per round of them.
constexpr std::chrono::milliseconds kStreamGap{4};
constexpr std::size_t kStreamEnough = kWriteBatchBytes / 2;

void log_text_frame(std::string_view direction, std::string_view text) {
    TLOG_DEBUG(kWsTarget, "ws frame", {"inbound", kInbound}, {"direction", direction}, {"op", frame_op(text)},
               {"size", text.size()}, {"body", redact::redact_text(text)});
}

std::string error_frame(const std::string& message) {
    return json::write_compact(json::Value{{"message", message}, {"type", "error"}});
}

// Told to a client before the first frame it gets after a loss, so that it knows its view has
// gaps (and may reload what it shows) instead of losing frames without a word.
std::string missed_frame(std::uint64_t missed) {
    return json::write_compact(json::Value{{"missed", missed}, {"type", kMissedFrameType}});
}

// Cuts an operation short through its cancellation slot once its limit has passed. The timer
// runs on the connection's strand, as the operations do. It is not set anew for each operation:
// a connection that writes thousands of times a second would pay for a timer and its cancel on
// every write. It stays set for the deadline it was set for; on expiry it cuts the operation in
// flight if that one's deadline has passed, waits again for it if not, and stops when none is in
// flight. So an operation is cut at its own deadline, and one that ended just as the timer fired
// is left alone.
class OperationLimit {
public:
    explicit OperationLimit(const asio::any_io_executor& ex) : state_(std::make_shared<State>(ex)) {}
    OperationLimit(const OperationLimit&) = delete;
    OperationLimit& operator=(const OperationLimit&) = delete;
    ~OperationLimit() { state_->timer.cancel(); }

    asio::cancellation_slot arm(std::chrono::milliseconds limit) {
        State& st = *state_;
        st.deadline = std::chrono::steady_clock::now() + limit;
        st.armed = true;
        st.fired = false;
        if (!st.waiting) wait(state_);
        return st.signal.slot();
    }
    // Whether the limit cut the operation short.
    bool disarm() {
        state_->armed = false;
        return state_->fired;
    }

private:
    struct State {
        explicit State(const asio::any_io_executor& ex) : timer(ex) {}
        asio::steady_timer timer;
        asio::cancellation_signal signal;
        std::chrono::steady_clock::time_point deadline;
        bool armed = false;    // an operation is in flight
        bool waiting = false;  // the timer is set
        bool fired = false;
    };

    static void wait(const std::shared_ptr<State>& s) {
        s->waiting = true;
        s->timer.expires_at(s->deadline);
        s->timer.async_wait([s](error_code ec) {
            s->waiting = false;
            if (ec || !s->armed) return;
            if (std::chrono::steady_clock::now() < s->deadline) {
                wait(s);
                return;
            }
            s->fired = true;
            s->signal.emit(asio::cancellation_type::terminal);
        });
    }

    std::shared_ptr<State> state_;
};

asio::awaitable<void> receive_loop(std::shared_ptr<http::WebSocket> ws, async::BroadcastSender events,
                                   std::shared_ptr<state::AppState> state, std::shared_ptr<link::LinkState> link) {
    ws->on_control([](http::WsControl control) {
        TLOG_DEBUG(kWsTarget, "ws frame", {"inbound", kInbound}, {"direction", "recv"},
                   {"op", control == http::WsControl::Ping ? "ping" : "pong"});
    });
    while (true) {
        http::WsIncoming in = co_await ws->read();
        switch (in.kind) {
        case http::WsIncoming::Kind::Text: {
            log_text_frame("recv", in.data);
            // One message at a time: the next is read once this one is handled.
            auto handling = handle_client_message(std::move(in.data), events, state, link);
            Result<void> handled = co_await std::move(handling);
            if (!handled) {
                TLOG_WARN(kWsTarget, "error handling client message", {"error", handled.error()});
                (void)events.send(error_frame(handled.error().message()));  // nobody listening: dropped
            }
            break;
        }
        case http::WsIncoming::Kind::Binary:
            break;
        case http::WsIncoming::Kind::Close:
            if (in.close_code)
                TLOG_DEBUG(kWsTarget, "ws close", {"inbound", kInbound}, {"direction", "recv"}, {"op", "close"},
                           {"code", *in.close_code});
            else
                TLOG_DEBUG(kWsTarget, "ws close", {"inbound", kInbound}, {"direction", "recv"}, {"op", "close"},
                           {"code", "none"});
            co_return;
        case http::WsIncoming::Kind::End:
            co_return;
        }
    }
}

// Which of the two tasks have ended, and why the forwarder did; touched only on the connection's
// strand.
struct TaskEnds {
    bool reader = false;
    bool forwarder = false;
    bool write_limit = false;  // the forwarder gave up on a client that took nothing
};

asio::awaitable<void> forward_loop(std::shared_ptr<http::WebSocket> ws, async::BroadcastReceiver events,
                                   std::chrono::milliseconds write_limit, std::shared_ptr<TaskEnds> ends) {
    const asio::any_io_executor ex = ws->executor();
    OperationLimit limit(ex);
    bool lagged_before = false;
    std::uint64_t missed = 0;                         // lost since the client was last written to
    std::chrono::steady_clock::time_point last_take;  // long ago
    while (true) {
        // Whatever piled up while the last write was in flight goes out in one write. A frame
        // after a quiet gap is taken as soon as it comes.
        auto taking = events.recv_many(kWriteBatchBytes, kStreamEnough, last_take + kStreamGap);
        async::BroadcastBatch batch = co_await std::move(taking);
        if (const auto* lag = std::get_if<async::Lagged>(&batch)) {
            // The client goes on with the newest frames its queue still holds. A slow reader
            // lags again and again, so only its first loss is a warning.
            if (lagged_before)
                TLOG_DEBUG(kWsTarget, "ws client fell behind the event broadcast, frames lost", {"inbound", kInbound},
                           {"missed", lag->missed});
            else
                TLOG_WARN(kWsTarget, "ws client fell behind the event broadcast, frames lost", {"inbound", kInbound},
                          {"missed", lag->missed});
            lagged_before = true;
            missed += lag->missed;
            continue;
        }
        auto* texts = std::get_if<std::vector<std::string>>(&batch);
        if (!texts) co_return;  // the broadcast has closed
        last_take = std::chrono::steady_clock::now();
        // A lone frame waits one turn, for those sent right behind it (a handler's few frames
        // in a row). A batch of several has gathered already: turns of its own would only crowd
        // the loop.
        if (texts->size() == 1 && texts->front().size() < kWriteBatchBytes) {
            auto turn = asio::post(ex, asio::use_awaitable);
            co_await std::move(turn);
            // A loss or the end is told by the next take.
            for (std::string& text : events.try_recv_many(kWriteBatchBytes - texts->front().size()))
                texts->push_back(std::move(text));
        }
        if (missed > 0) {
            texts->insert(texts->begin(), missed_frame(missed));
            missed = 0;
        }
        for (const std::string& text : *texts) log_text_frame("send", text);
        auto slot = limit.arm(write_limit);
        auto writing = ws->write_texts(std::move(*texts), slot);
        const bool written = co_await std::move(writing);
        if (limit.disarm()) {
            // Without this limit a client that stops reading would hold the write forever and
            // never reach the lag.
            TLOG_WARN(kWsTarget, "ws client took no frame within the write limit, closing", {"inbound", kInbound},
                      {"limit_ms", write_limit.count()});
            ends->write_limit = true;
            co_return;
        }
        if (!written) co_return;
    }
}

void log_escaped(std::exception_ptr e, std::string_view task) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
        // Stopped on purpose: the wait for the next broadcast text was cancelled.
        if (err.code() == asio::error::operation_aborted || err.code() == asio::experimental::error::channel_cancelled)
            return;
        TLOG_ERROR(kWsTarget, "ws task failed", {"task", task}, {"error", err.what()});
    } catch (const std::exception& err) {
        TLOG_ERROR(kWsTarget, "ws task failed", {"task", task}, {"error", err.what()});
    }
}

}  // namespace

std::string frame_op(std::string_view text) {
    auto value = json::parse_value(text);
    if (value && value->is_object()) {
        auto it = value->find("type");
        if (it != value->end() && it->is_string()) return it->get<std::string>();
    }
    return "<unknown>";
}

asio::awaitable<void> run_ws_connection(std::shared_ptr<http::WebSocket> ws, async::BroadcastSender events,
                                        async::BroadcastReceiver subscription, std::shared_ptr<state::AppState> state,
                                        std::shared_ptr<link::LinkState> link, ConnectionOptions options) {
    TLOG_DEBUG(kWsTarget, "ws connection established", {"inbound", kInbound});
    const asio::any_io_executor ex = ws->executor();

    // Told which task ended; both may, so there is room for two.
    using Ended = asio::experimental::concurrent_channel<void(error_code, bool)>;
    auto ended = std::make_shared<Ended>(ex, 2);
    auto ends = std::make_shared<TaskEnds>();
    auto stop_forwarding = std::make_shared<asio::cancellation_signal>();

    asio::co_spawn(ex, receive_loop(ws, events, state, link), [ended, ends](std::exception_ptr e) {
        log_escaped(e, "receive");
        ends->reader = true;
        (void)ended->try_send(error_code{}, true);
    });
    asio::co_spawn(
        ex, forward_loop(ws, std::move(subscription), options.write_limit, ends),
        asio::bind_cancellation_slot(stop_forwarding->slot(), [ended, ends, stop_forwarding](std::exception_ptr e) {
            log_escaped(e, "forward");
            ends->forwarder = true;
            (void)ended->try_send(error_code{}, false);
        }));

    auto [ec, reader_first] = co_await ended->async_receive(asio::as_tuple(asio::use_awaitable));
    if (reader_first)
        TLOG_INFO(kWsTarget, "client receiver completed");
    else
        TLOG_INFO(kWsTarget, "client sender completed");

    // The remaining task goes too: a client we no longer write to would wait for frames that
    // never come, and a forwarder for a client that has gone would hold its subscription.
    // A client cut by the write limit gets its close frame behind the frames its socket still
    // holds: it is told why once it reads again, within another write limit, instead of seeing
    // its connection drop mid-frame.
    OperationLimit close_limit(ex);
    const bool cut = ends->write_limit;
    auto slot = close_limit.arm(cut ? options.write_limit : options.close_limit);
    auto closing = ws->close(kPolicyViolation, cut ? std::string(kWriteLimitReason) : std::string(), slot);
    (void)co_await std::move(closing);  // a failed close changes nothing: the socket is shut next
    (void)close_limit.disarm();
    ws->shut();
    if (!ends->forwarder) stop_forwarding->emit(asio::cancellation_type::terminal);
    TLOG_INFO(kWsTarget, "client disconnected", {"inbound", kInbound});
}

}  // namespace tavik::websocket
