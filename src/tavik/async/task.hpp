#pragma once
// Background tasks that can be stopped from outside: `spawn` starts a coroutine on its own strand
// and returns a handle whose `abort` cancels whatever the task is waiting for (terminal cancellation).

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tavik::async {

class TaskHandle {
public:
    TaskHandle() = default;
    // Safe from any thread; a finished task ignores it.
    void abort() const;
    bool finished() const;
    // Resumes once the task has ended (at once when it already has, or when there is none).
    boost::asio::awaitable<void> wait() const;
    // abort() and then wait().
    boost::asio::awaitable<void> abort_and_wait() const;
    explicit operator bool() const { return static_cast<bool>(state_); }

    struct State;

private:
    explicit TaskHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
    friend TaskHandle spawn(const boost::asio::any_io_executor&, boost::asio::awaitable<void>);
};

// Starts `task`; an exception escaping it is swallowed (tasks report failures by logging).
TaskHandle spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task);

}  // namespace tavik::async
