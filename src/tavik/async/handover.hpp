#pragma once
// One value that a thread hands to a coroutine waiting for it on an event loop:
//
//     auto handover = std::make_shared<async::Handover<T>>();
//     handover->put(value);                            // the producing thread, once (or drop())
//     std::optional<T> v = co_await handover->take();  // the loop; none after a drop()
//
// A value already there is taken without suspending, so without a turn of the event loop, which
// a wait on a channel or on a task's end costs even when the value is ready. Otherwise the waiter
// is resumed on its own executor by the put. One value and one waiter; the wait cannot be
// cancelled. The handover must outlive the wait (both sides hold it).

#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavik::async {

template <class T>
class Handover {
public:
    // Only the first of put() and drop() counts.
    void put(T value) { settle(std::optional<T>(std::move(value))); }
    void drop() { settle(std::nullopt); }

    boost::asio::awaitable<std::optional<T>> take() {
        if (auto ready = taken_if_settled()) co_return std::move(*ready);
        auto ex = co_await boost::asio::this_coro::executor;
        // Named, not a temporary inside the co_await (HACKING.md, coroutine rule 1).
        auto initiation = [this, ex](auto handler) {
            std::unique_lock lock(mu_);
            if (settled_) {
                lock.unlock();
                boost::asio::post(ex, std::move(handler));
                return;
            }
            waiter_.emplace(Waiter{ex, boost::asio::any_completion_handler<void()>(std::move(handler))});
        };
        co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(initiation,
                                                                                           boost::asio::use_awaitable);
        std::lock_guard lock(mu_);
        co_return std::move(value_);
    }

private:
    struct Waiter {
        boost::asio::any_io_executor ex;
        boost::asio::any_completion_handler<void()> handler;
    };

    // The value once settled (an empty one after a drop); nothing while it is still to come.
    std::optional<std::optional<T>> taken_if_settled() {
        std::lock_guard lock(mu_);
        if (!settled_) return std::nullopt;
        return std::move(value_);
    }

    void settle(std::optional<T> value) {
        std::optional<Waiter> waiter;
        {
            std::lock_guard lock(mu_);
            if (settled_) return;
            settled_ = true;
            value_ = std::move(value);
            waiter.swap(waiter_);
        }
        if (waiter) boost::asio::post(waiter->ex, std::move(waiter->handler));
    }

    std::mutex mu_;
    bool settled_ = false;
    std::optional<T> value_;
    std::optional<Waiter> waiter_;
};

}  // namespace tavik::async
