#pragma once
// Background tasks that can be stopped from outside: `spawn` starts a coroutine on its own strand
// and returns a handle whose `abort` cancels whatever the task is waiting for (terminal cancellation).

#include <memory>
#include <string_view>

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
    friend TaskHandle spawn(const boost::asio::any_io_executor&, std::string_view, boost::asio::awaitable<void>);
};

// Starts `task`. Tasks report their failures by logging; an exception that still escapes one is
// logged as an ERROR under `target` (the task's own log target), so a background failure is never
// silent. The handle may be dropped: the task runs on regardless.
TaskHandle spawn(const boost::asio::any_io_executor& ex, std::string_view target, boost::asio::awaitable<void> task);

}  // namespace tavik::async
