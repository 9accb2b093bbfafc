#pragma once
// A broadcast channel of texts with a fixed capacity: every receiver sees every message sent after it
// subscribed; a receiver that falls more than `capacity` messages behind loses the oldest ones and is
// told how many it missed. Sending never waits; a message sent while nobody listens is lost.
// Once `close()` was called, or the last copy of the sender is gone, receivers drain what is
// left and then see `Closed`.

#include <cstdint>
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
    BroadcastReceiver subscribe() const;
    std::size_t receiver_count() const;
    void close() const;

    struct State;
    struct Life;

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
    BroadcastReceiver(std::shared_ptr<BroadcastSender::State> s, std::uint64_t next);
    std::shared_ptr<BroadcastSender::State> state_;
    std::uint64_t next_;
    std::shared_ptr<Waiter> waiter_;
};

}  // namespace tavik::async
