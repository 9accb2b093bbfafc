#include "tavik/async/task.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavik::async {

namespace asio = boost::asio;

struct TaskHandle::State {
    explicit State(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;  // touched only on the strand
    std::atomic<bool> done{false};
    std::mutex waiters_mu;
    struct Waiter {
        asio::any_io_executor ex;
        asio::any_completion_handler<void()> handler;
    };
    std::vector<Waiter> waiters;  // resumed when the task ends

    void finish() {
        std::vector<Waiter> ready;
        {
            std::lock_guard lock(waiters_mu);
            done.store(true);
            ready.swap(waiters);
        }
        // On each waiter's own executor, never inline on the finishing task's strand.
        for (auto& w : ready) asio::post(w.ex, std::move(w.handler));
    }
};

void TaskHandle::abort() const {
    if (!state_ || state_->done.load()) return;
    asio::post(state_->strand, [s = state_] {
        if (!s->done.load()) s->signal.emit(asio::cancellation_type::terminal);
    });
}

bool TaskHandle::finished() const { return !state_ || state_->done.load(); }

asio::awaitable<void> TaskHandle::wait() const {
    if (finished()) co_return;
    auto ex = co_await asio::this_coro::executor;
    // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
    auto initiation = [s = state_, ex](auto handler) {
        std::unique_lock lock(s->waiters_mu);
        if (s->done.load()) {
            lock.unlock();
            asio::post(ex, std::move(handler));
            return;
        }
        s->waiters.push_back({ex, asio::any_completion_handler<void()>(std::move(handler))});
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiation, asio::use_awaitable);
}

asio::awaitable<void> TaskHandle::abort_and_wait() const {
    abort();
    co_await wait();
}

TaskHandle spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
    auto state = std::make_shared<TaskHandle::State>(ex);
    asio::co_spawn(state->strand, std::move(task),
                   asio::bind_cancellation_slot(state->signal.slot(),
                                                [state](std::exception_ptr) { state->finish(); }));
    return TaskHandle(state);
}

}  // namespace tavik::async
