#include "tavik/async/task.hpp"

#include <atomic>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace tavik::async {

namespace asio = boost::asio;

struct TaskHandle::State {
    explicit State(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;  // touched only on the strand
    std::atomic<bool> done{false};
};

void TaskHandle::abort() const {
    if (!state_ || state_->done.load()) return;
    asio::post(state_->strand, [s = state_] {
        if (!s->done.load()) s->signal.emit(asio::cancellation_type::terminal);
    });
}

bool TaskHandle::finished() const { return !state_ || state_->done.load(); }

TaskHandle spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
    auto state = std::make_shared<TaskHandle::State>(ex);
    asio::co_spawn(state->strand, std::move(task),
                   asio::bind_cancellation_slot(state->signal.slot(),
                                                [state](std::exception_ptr) { state->done.store(true); }));
    return TaskHandle(state);
}

}  // namespace tavik::async
