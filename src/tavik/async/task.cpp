#include "tavik/async/task.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "tavik/log/log.hpp"

namespace tavik::async {

namespace asio = boost::asio;

struct TaskHandle::State {
    explicit State(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;  // touched only on the strand
    std::atomic<bool> done{false};
    bool aborted = false;  // strand only: the task was told to stop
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
        if (s->done.load()) return;
        s->aborted = true;
        s->signal.emit(asio::cancellation_type::terminal);
    });
}

bool TaskHandle::finished() const { return !state_ || state_->done.load(); }

asio::awaitable<void> TaskHandle::wait() const {
    if (finished()) co_return;
    auto ex = co_await asio::this_coro::executor;
    // Named, not a temporary inside the co_await (HACKING.md, coroutine rule 1).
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

namespace {

// What escaped a task, as text; nothing for the cancellation an abort() itself caused, which
// is how a stopped task ends and no failure.
std::optional<std::string> escaped_failure(const std::exception_ptr& failure, bool aborted) {
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        // A channel reports its cancelled wait by an error of its own.
        const bool cancelled = e.code() == asio::error::operation_aborted ||
                               e.code() == asio::experimental::error::channel_cancelled;
        if (aborted && cancelled) return std::nullopt;
        return std::string(e.what());
    } catch (const std::exception& e) {
        return std::string(e.what());
    } catch (...) {
        return std::string("unknown exception");
    }
}

}  // namespace

TaskHandle spawn(const asio::any_io_executor& ex, std::string_view target, asio::awaitable<void> task) {
    auto state = std::make_shared<TaskHandle::State>(ex);
    auto done = [state, target = std::string(target)](std::exception_ptr failure) {
        // Runs on the task's strand, where `aborted` is written.
        if (failure) {
            if (auto what = escaped_failure(failure, state->aborted))
                TLOG_ERROR(target, "Background task failed", {"error", *what});
        }
        state->finish();
    };
    asio::co_spawn(state->strand, std::move(task), asio::bind_cancellation_slot(state->signal.slot(), std::move(done)));
    return TaskHandle(state);
}

}  // namespace tavik::async
