#pragma once
// A bounded queue between tasks, and a one-shot reply, on Asio's concurrent channels.
//
// Both are made on the executor of the side that waits (its completions are dispatched there).
//
//     auto [tx, rx] = async::make_queue<Payload>(ex, 64);
//     bool delivered = co_await tx.send(p);       // waits for room; false once the receiver is gone
//     std::optional<Payload> p = co_await rx.recv(); // none once every sender is gone and it is drained
//
//     auto [reply, answer] = async::make_oneshot<bool>(ex);
//     reply.send(true);                           // false when nobody waits any more
//     std::optional<bool> yes = co_await answer.wait();  // none when the sender was dropped unsent
//
// Dropping the receiving end closes the queue for its senders at once; dropping the last sender
// lets the receiver drain what is queued and then see the end. Every wait is cancellable.

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavik::async {

namespace detail {
// Completions are posted, never run inline: a channel completes a waiter while it holds its own
// lock, and a task resumed there that touches the channel again would wait for that lock forever.
inline auto posted_completion(const boost::asio::any_io_executor& ex) {
    return boost::asio::bind_executor(boost::asio::require(ex, boost::asio::execution::blocking.never),
                                      boost::asio::as_tuple(boost::asio::use_awaitable));
}

// Values travel as optionals: an empty one is the end marker of the last sender. (Closing the
// channel instead would throw away what is still buffered.)
template <class T>
struct QueueCore {
    using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)>;
    QueueCore(const boost::asio::any_io_executor& ex, std::size_t capacity) : channel(ex, capacity) {}
    // The receiver is gone: waiting senders fail now, later ones at once.
    void shut() {
        channel.cancel();
        channel.close();
    }
    Channel channel;
    std::atomic<bool> ended{false};
};

// The next item of the channel, or none once it is shut (or the wait is cancelled).
template <class T>
boost::asio::awaitable<std::optional<T>> receive_one(QueueCore<T>& core) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [ec, value] = co_await core.channel.async_receive(posted_completion(ex));
    if (ec) co_return std::nullopt;
    co_return std::move(value);
}

template <class T>
struct SenderToken {
    explicit SenderToken(std::shared_ptr<QueueCore<T>> c) : core(std::move(c)) {}
    SenderToken(const SenderToken&) = delete;
    SenderToken& operator=(const SenderToken&) = delete;
    std::shared_ptr<QueueCore<T>> core;
    ~SenderToken() {
        // A full buffer leaves no room for the marker; the receiver then sees `ended` once drained.
        core->ended = true;
        (void)core->channel.try_send(boost::system::error_code{}, std::nullopt);
    }
};
}  // namespace detail

template <class T>
class QueueReceiver;
template <class T>
class OneshotReceiver;

template <class T>
class QueueSender {
public:
    QueueSender() = default;
    // Waits for room. False, and `value` dropped, when the receiving end is gone.
    boost::asio::awaitable<bool> send(T value) const {
        if (!token_) co_return false;
        std::optional<T> item(std::move(value));
        auto ex = co_await boost::asio::this_coro::executor;
        auto [ec] = co_await token_->core->channel.async_send(boost::system::error_code{}, std::move(item),
                                                              detail::posted_completion(ex));
        co_return !ec;
    }
    explicit operator bool() const { return static_cast<bool>(token_); }

private:
    template <class U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue(const boost::asio::any_io_executor&, std::size_t);
    explicit QueueSender(std::shared_ptr<detail::SenderToken<T>> t) : token_(std::move(t)) {}
    std::shared_ptr<detail::SenderToken<T>> token_;
};

template <class T>
class QueueReceiver {
public:
    QueueReceiver() = default;
    QueueReceiver(QueueReceiver&&) noexcept = default;
    QueueReceiver& operator=(QueueReceiver&& o) noexcept {
        close();
        core_ = std::move(o.core_);
        return *this;
    }
    ~QueueReceiver() { close(); }

    // The next value; none at the end (every sender gone and nothing left).
    boost::asio::awaitable<std::optional<T>> recv() {
        if (core_->ended && !core_->channel.ready()) co_return std::nullopt;
        co_return co_await detail::receive_one(*core_);
    }

private:
    template <class U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue(const boost::asio::any_io_executor&, std::size_t);
    explicit QueueReceiver(std::shared_ptr<detail::QueueCore<T>> c) : core_(std::move(c)) {}
    void close() {
        if (core_) core_->shut();
        core_.reset();
    }
    std::shared_ptr<detail::QueueCore<T>> core_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(const boost::asio::any_io_executor& ex, std::size_t capacity) {
    auto core = std::make_shared<detail::QueueCore<T>>(ex, capacity);
    auto token = std::make_shared<detail::SenderToken<T>>(core);
    return {QueueSender<T>(std::move(token)), QueueReceiver<T>(std::move(core))};
}

// ---- one-shot ----

template <class T>
class OneshotSender {
public:
    OneshotSender() = default;
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&&) noexcept = default;
    ~OneshotSender() {
        if (core_) core_->channel.close();  // unsent: the waiter learns that no answer comes
    }
    // Delivers the one value; false when the receiver is gone (or a value was already sent).
    bool send(T value) {
        if (!core_) return false;
        std::optional<T> item(std::move(value));
        const bool sent = core_->channel.try_send(boost::system::error_code{}, std::move(item));
        core_.reset();  // not closed: that would discard the buffered value
        return sent;
    }

private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot(const boost::asio::any_io_executor&);
    explicit OneshotSender(std::shared_ptr<detail::QueueCore<T>> c) : core_(std::move(c)) {}
    std::shared_ptr<detail::QueueCore<T>> core_;
};

template <class T>
class OneshotReceiver {
public:
    OneshotReceiver() = default;
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
    ~OneshotReceiver() {
        if (core_) core_->shut();
    }
    boost::asio::awaitable<std::optional<T>> wait() { co_return co_await detail::receive_one(*core_); }

private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot(const boost::asio::any_io_executor&);
    explicit OneshotReceiver(std::shared_ptr<detail::QueueCore<T>> c) : core_(std::move(c)) {}
    std::shared_ptr<detail::QueueCore<T>> core_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot(const boost::asio::any_io_executor& ex) {
    auto core = std::make_shared<detail::QueueCore<T>>(ex, 1);
    return {OneshotSender<T>(core), OneshotReceiver<T>(core)};
}

}  // namespace tavik::async
