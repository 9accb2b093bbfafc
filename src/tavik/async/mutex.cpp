/*
 * Builds the lock from a flag and a queue of waiters under a briefly held std::mutex, with a
 * channel per waiter to wake its coroutine. A release that finds waiters leaves the flag set and
 * hands ownership to the front one, so no newcomer can take the lock in between.
 */
#include "tavik/async/mutex.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavik::async {

namespace asio = boost::asio;

namespace {
struct Waiter {
    // Room for one message keeps a wake-up sent before the waiter has reached its async_receive.
    explicit Waiter(const asio::any_io_executor& ex) : wake(ex, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
    bool granted = false;  // under State::mu: the lock was handed to this waiter
};
}  // namespace

struct AsyncMutex::State {
    std::mutex mu;
    bool locked = false;
    std::deque<std::shared_ptr<Waiter>> waiters;
};

AsyncMutex::AsyncMutex() : state_(std::make_unique<State>()) {}
AsyncMutex::~AsyncMutex() = default;

std::optional<AsyncMutexGuard> AsyncMutex::try_lock() {
    std::lock_guard l(state_->mu);
    if (state_->locked) return std::nullopt;
    state_->locked = true;
    return AsyncMutexGuard(this);
}

asio::awaitable<AsyncMutexGuard> AsyncMutex::lock() {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> w;
    {
        std::lock_guard l(state_->mu);
        if (!state_->locked) {
            state_->locked = true;
        } else {
            w = std::make_shared<Waiter>(ex);
            state_->waiters.push_back(w);
        }
    }
    if (!w) co_return AsyncMutexGuard(this);

    auto [ec] = co_await w->wake.async_receive(asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return AsyncMutexGuard(this);

    // Cancelled. The lock may have been handed over at the same moment: pass it on then.
    bool granted;
    {
        std::lock_guard l(state_->mu);
        granted = w->granted;
        // Leaving the queue under the same lock as the check means release() cannot pick this
        // waiter afterwards.
        if (!granted) std::erase(state_->waiters, w);
    }
    // Called after the block because release() locks mu itself.
    if (granted) release();
    throw boost::system::system_error(asio::error::operation_aborted);
}

void AsyncMutex::release() {
    std::shared_ptr<Waiter> next;
    {
        std::lock_guard l(state_->mu);
        if (state_->waiters.empty()) {
            state_->locked = false;
        } else {
            next = std::move(state_->waiters.front());
            state_->waiters.pop_front();
            next->granted = true;
        }
    }
    // `next` shares ownership of the waiter, so the channel outlives the send even if the waiting
    // task ends meanwhile.
    if (next) next->wake.try_send(boost::system::error_code{});
}

AsyncMutexGuard& AsyncMutexGuard::operator=(AsyncMutexGuard&& o) noexcept {
    if (this != &o) {
        unlock();
        mutex_ = std::exchange(o.mutex_, nullptr);
    }
    return *this;
}

void AsyncMutexGuard::unlock() {
    // Clearing the pointer first makes a second unlock, such as the destructor's after an explicit
    // one, do nothing instead of releasing a later holder's lock.
    if (auto* m = std::exchange(mutex_, nullptr)) m->release();
}

}  // namespace tavik::async
