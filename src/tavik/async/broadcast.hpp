#pragma once
// A broadcast channel of texts: every receiver sees every message sent after it subscribed. Each
// receiver has its own bounded queue, the messages it has not taken yet (one ring holds them for
// all, in sending order, so a receiver's queue is one run of it): at most `capacity` messages, or
// for a channel bounded in bytes at most that many bytes (each message counted with its text and
// `kMessageOverhead`). A receiver that falls further behind loses its oldest ones and is told how
// many it missed. Sending never waits; a message sent while nobody listens is lost. Once `close()`
// was called, or the last copy of the sender is gone, receivers drain what is left and then see
// `Closed`.
// A producer whose output a reading client wants whole (a task's output) uses `send_when_room`: it
// goes at the pace of the receiver least behind, waiting only while even that one's queue is full,
// so a receiver that keeps up gets every message and a slower one holds back nobody but itself: it
// loses from its own queue. Whether a receiver still counts is judged by the receiver alone: one
// that has lost (fell a whole queue behind) or that has taken nothing for the patience is left
// behind, and nobody waits for it again until it has emptied its queue. How long the producer
// itself has waited does not count: a receiver that keeps taking, however slowly, is waited for,
// and one that has stopped holds the producer back for at most the patience after its last take.
// A bound in bytes well above what a socket's buffers absorb keeps a client that has stopped
// reading, whose buffers still take frames for a while, from passing for the one least behind long
// enough to make a reader lose.

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tavik::async {

struct Lagged {
    std::uint64_t missed;
};
struct Closed {};
using BroadcastItem = std::variant<std::string, Lagged, Closed>;
// What `recv_many` takes at once: the texts in sending order, or the loss or the end alone.
using BroadcastBatch = std::variant<std::vector<std::string>, Lagged, Closed>;

class BroadcastReceiver;

class BroadcastSender {
public:
    // What keeping one message costs beside its text, in a channel bounded in bytes.
    static constexpr std::size_t kMessageOverhead = 64;

    // At most `capacity` messages queued for each receiver.
    explicit BroadcastSender(std::size_t capacity);
    // At most `bytes` queued for each receiver, however many messages that is; a message larger
    // than that on its own is still delivered to the receivers that have taken all before it.
    static BroadcastSender bounded_in_bytes(std::size_t bytes);
    // Returns the number of receivers that will see the message.
    std::size_t send(std::string message) const;
    // Like `send`, once some receiver that is not left behind has room for the message, or no
    // receiver is waited for any more: a full one that has taken nothing for `patience` is left
    // behind. The receivers left behind by this message (stalled, or losing by it) are counted in
    // the result. Cancellable while it waits.
    boost::asio::awaitable<std::size_t> send_when_room(std::string message, std::chrono::milliseconds patience) const;
    // Waits as `send_when_room` would, for room for `messages` more messages with no text, and
    // sends nothing: for a producer that records each message under a lock of its own and sends
    // it there with `send`, so it cannot wait while it sends. Room for as many messages as there
    // are such producers of one channel keeps a receiver that had room from losing by the others.
    boost::asio::awaitable<std::size_t> wait_for_room(std::size_t messages, std::chrono::milliseconds patience) const;
    BroadcastReceiver subscribe() const;
    std::size_t receiver_count() const;
    void close() const;

    struct State;
    struct Life;
    struct RoomWaiter;
    struct Cursor {
        std::uint64_t next;        // the sequence number of the next message the receiver takes
        bool left_behind = false;  // a waiting sender does not wait for it
        // When it last took something (or subscribed): how a waiting sender tells a receiver that
        // is slow from one that has stopped.
        std::chrono::steady_clock::time_point last_take;
    };

private:
    BroadcastSender(std::size_t max_messages, std::uint64_t max_bytes);
    static void close_state(State& st);
    // The wait of both: sends `message` once there is room, when there is one.
    boost::asio::awaitable<std::size_t> wait_room(std::uint64_t cost, std::uint64_t count, std::string* message,
                                                  std::chrono::milliseconds patience) const;
    std::shared_ptr<State> state_;
    std::shared_ptr<Life> life_;  // shared by every copy; the last one closes the channel
};

class BroadcastReceiver {
public:
    BroadcastReceiver(BroadcastReceiver&&) noexcept;
    BroadcastReceiver& operator=(BroadcastReceiver&&) noexcept;
    ~BroadcastReceiver();
    // Waits for the next item; cancellable.
    boost::asio::awaitable<BroadcastItem> recv();
    // Like `recv`, but takes every text queued for this receiver at once, as long as they come to
    // at most `max_bytes` (the first always goes): one wake-up for what piled up meanwhile. A
    // loss is told before the texts after it, as `recv` tells it.
    //
    // For a reader that writes out what it takes and so wants few, large takes while texts
    // stream in, a `not_before` in the future gates the take: before it, texts are taken only
    // once they come to `enough` bytes (a loss or the end is told at once, and once the channel
    // has closed what is left is taken at once). A reader that passes its last take plus a gap
    // takes at most once per gap while texts trickle in, sooner when they pile up, and after a
    // quiet gap a text as soon as it comes: the sender wakes it once per take, not once per text.
    boost::asio::awaitable<BroadcastBatch> recv_many(std::size_t max_bytes, std::size_t enough = 0,
                                                     std::chrono::steady_clock::time_point not_before = {});
    // What `recv_many` would take now, without waiting: nothing when no text is queued, and
    // nothing either when a loss or the end is next (the following `recv_many` tells it).
    std::vector<std::string> try_recv_many(std::size_t max_bytes);

    struct Waiter;

private:
    friend class BroadcastSender;
    // The texts of a take, still shared with the channel: copied once its lock is let go.
    using Taken = std::variant<std::vector<std::shared_ptr<const std::string>>, Lagged, Closed>;
    // Under the state's lock: a batch, or none (then, when `wait`, this receiver's waiter is in).
    // `enough`: 0, or the bytes queued below which no text is taken (nor woken for).
    std::optional<Taken> take_many(std::size_t max_bytes, bool wait, std::uint64_t enough,
                                   std::vector<std::shared_ptr<BroadcastSender::RoomWaiter>>& room);
    static BroadcastBatch copied(Taken taken);
    void make_waiter(const boost::asio::any_io_executor& ex);
    BroadcastReceiver(std::shared_ptr<BroadcastSender::State> s, std::list<BroadcastSender::Cursor>::iterator cursor);
    std::shared_ptr<BroadcastSender::State> state_;
    // The node lives in the state's list of cursors, where a waiting sender reads it under the
    // state's lock.
    std::list<BroadcastSender::Cursor>::iterator cursor_;
    std::shared_ptr<Waiter> waiter_;
};

}  // namespace tavik::async
