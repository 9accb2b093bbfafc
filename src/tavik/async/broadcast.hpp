#pragma once
// A broadcast channel of texts with a fixed capacity: every receiver sees every message sent after it
// subscribed. Each receiver has its own bounded queue, the messages it has not taken yet (at most
// `capacity`; one ring holds them for all): a receiver that falls further behind loses its oldest
// ones and is told how many it missed. Sending never waits; a message sent while nobody listens is
// lost. Once `close()` was called, or the last copy of the sender is gone, receivers drain what is
// left and then see `Closed`.
// A producer whose output a reading client wants whole (a task's output) uses `send_when_room`: it
// waits while a receiver's queue is full, so a receiver that keeps up gets every message. A
// receiver that lets it wait longer than its patience for one message is left behind: it loses
// from its own queue and nobody waits for it again until it has emptied its queue, so one that has
// stopped taking holds back the others for at most that patience. One that keeps taking, however
// slowly, is waited for: it cannot be told from a reader slower than another's socket buffers.

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

namespace tavik::async {

struct Lagged {
    std::uint64_t missed;
};
struct Closed {};
using BroadcastItem = std::variant<std::string, Lagged, Closed>;

class BroadcastReceiver;

class BroadcastSender {
public:
    explicit BroadcastSender(std::size_t capacity);
    // Returns the number of receivers that will see the message.
    std::size_t send(std::string message) const;
    // Like `send`, once no receiver that is not left behind would lose a message by it, or once
    // `patience` has passed; the receivers still full then are left behind. Returns how many it
    // left behind. Cancellable while it waits.
    boost::asio::awaitable<std::size_t> send_when_room(std::string message, std::chrono::milliseconds patience) const;
    BroadcastReceiver subscribe() const;
    std::size_t receiver_count() const;
    void close() const;

    struct State;
    struct Life;
    struct RoomWaiter;
    struct Cursor {
        std::uint64_t next;  // the sequence number of the next message the receiver takes
        bool left_behind = false;  // a waiting sender does not wait for it
    };

private:
    static void close_state(State& st);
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

    struct Waiter;

private:
    friend class BroadcastSender;
    BroadcastReceiver(std::shared_ptr<BroadcastSender::State> s, std::list<BroadcastSender::Cursor>::iterator cursor);
    std::shared_ptr<BroadcastSender::State> state_;
    // The node lives in the state's list of cursors, where a waiting sender reads it under the
    // state's lock.
    std::list<BroadcastSender::Cursor>::iterator cursor_;
    std::shared_ptr<Waiter> waiter_;
};

}  // namespace tavik::async
