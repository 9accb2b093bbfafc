#pragma once
// Blocking calls (the credential store, file work) wait on a few worker threads, never on the
// event loop:
//
//     auto value = co_await async::run_blocking<Result<T>>([copies...] { return blocking_call(); });
//
// The workers belong to the awaiting side's execution context. A worker that finishes a call
// hands the result back on that context, so it holds work there until then; the context's own
// destruction therefore shuts its workers down first: a call that has begun is waited for (every
// blocking call of the program bounds itself), a call not yet begun is dropped together with its
// waiter. No worker can touch a context that is gone.
//
// `work` holds copies of everything it needs: nothing refers to the caller's objects once
// `run_blocking` returns. The call cannot be cancelled (a blocking call cannot be interrupted); a
// caller aborted meanwhile sees its cancellation once the call is done.
//
// The workers start as they are needed: a call that finds every worker busy starts one more, up
// to the full set, so that a start made of one call after another runs on one of them;
// `blocking_executor` starts the full set at once.

#include <exception>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavik::async {

// The workers of the execution context that `caller` runs on (all of them started on first use).
boost::asio::any_io_executor blocking_executor(const boost::asio::any_io_executor& caller);

namespace detail {
class BlockingWorkers;

// One call of run_blocking, counted from its posting until `end` (or its destruction, for a call
// that threw or was dropped unbegun): while it is counted, the workers know it keeps one of them
// busy.
class BlockingCall {
public:
    explicit BlockingCall(const boost::asio::any_io_executor& caller);
    BlockingCall(BlockingCall&& other) noexcept : workers_(std::exchange(other.workers_, nullptr)) {}
    BlockingCall& operator=(BlockingCall&&) = delete;
    ~BlockingCall() { end(); }
    boost::asio::any_io_executor executor() const;
    void end();

private:
    BlockingWorkers* workers_;
};

template <class T, class F>
boost::asio::awaitable<T> call_blocking(F work, BlockingCall call) {
    T result = work();
    call.end();  // the worker is free before its caller resumes, and may take the caller's next call
    co_return result;
}
}  // namespace detail

// Not a coroutine itself, so that `work` is moved into the operation before this returns.
template <class T, class F>
boost::asio::awaitable<T> run_blocking(F work) {
    namespace asio = boost::asio;
    auto initiation = [work = std::move(work)](auto handler) mutable {
        detail::BlockingCall call(asio::get_associated_executor(handler));
        auto workers = call.executor();
        asio::co_spawn(workers, detail::call_blocking<T>(std::move(work), std::move(call)),
                       asio::bind_cancellation_slot(asio::cancellation_slot(), std::move(handler)));
    };
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, T)>(std::move(initiation),
                                                                                            asio::use_awaitable);
}

}  // namespace tavik::async
