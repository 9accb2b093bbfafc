#pragma once
// A broadcast channel of texts with a fixed capacity: every receiver sees every message sent after it
// subscribed; a receiver that falls more than `capacity` messages behind loses the oldest ones and is
// told how many it missed. Sending never waits; a message sent while nobody listens is lost.
// Once `close()` was called, or the last copy of the sender is gone, receivers drain what is
// left and then see `Closed`.
// A producer that must not make anyone lag (a task's output, which a reading client wants whole)
// uses `send_when_room`: it waits while the slowest receiver is `capacity` messages behind, so it
// goes at the pace of the slowest reader until that reader catches up or is dropped.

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
    // Like `send`, once no receiver would lose a message by it. Cancellable while it waits.
    boost::asio::awaitable<std::size_t> send_when_room(std::string message) const;
    BroadcastReceiver subscribe() const;
    std::size_t receiver_count() const;
    void close() const;

    struct State;
    struct Life;
    struct RoomWaiter;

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
    BroadcastReceiver(std::shared_ptr<BroadcastSender::State> s, std::list<std::uint64_t>::iterator next);
    std::shared_ptr<BroadcastSender::State> state_;
    // The sequence number of the next message to take; the node lives in the state's list of
    // cursors, where a waiting sender reads it under the state's lock.
    std::list<std::uint64_t>::iterator next_;
    std::shared_ptr<Waiter> waiter_;
};

}  // namespace tavik::async
