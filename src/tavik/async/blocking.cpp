#include "tavik/async/blocking.hpp"

#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "tavik/async/loops.hpp"

namespace tavik::async {

namespace asio = boost::asio;

namespace detail {

namespace {

// A few threads are enough: each call is bounded, and blocking calls are short and rare next
// to the requests they serve.
constexpr std::size_t kWorkers = 4;

}  // namespace

// The workers as a service of the awaiting context (of its home loop, when the runtime has
// several: one set of workers per program), so that they go with it. Services are shut
// down in the reverse order of their making, and the context's own scheduler, made with the
// context, comes last: when `shutdown` runs, results handed back still have a scheduler to land
// in (it destroys them with everything else that was pending).
//
// The pool starts with one thread; the others join it (thread_pool::attach) as the calls in
// flight outnumber them.
class BlockingWorkers final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit BlockingWorkers(asio::execution_context& owner) : asio::execution_context::service(owner) {
        pool_.emplace(1);
    }

    asio::any_io_executor executor() { return pool_->get_executor(); }

    asio::any_io_executor all_workers() {
        std::lock_guard lock(mu_);
        while (threads_ < kWorkers && add_thread()) {
        }
        return pool_->get_executor();
    }

    void call_posted() {
        std::lock_guard lock(mu_);
        ++in_flight_;
        if (in_flight_ > threads_ && threads_ < kWorkers) add_thread();
    }

    void call_ended() {
        std::lock_guard lock(mu_);
        --in_flight_;
    }

private:
    // Under mu_. A thread that cannot be started leaves the calls to those that run.
    bool add_thread() {
        if (stopped_) return false;
        try {
            attached_.emplace_back([pool = &*pool_] { pool->attach(); });
        } catch (const std::system_error&) {
            return false;
        }
        ++threads_;
        return true;
    }

    void shutdown() override {
        if (!pool_) return;
        std::vector<std::thread> attached;
        {
            std::lock_guard lock(mu_);
            stopped_ = true;
            attached.swap(attached_);
        }
        pool_->stop();  // calls not yet begun are not begun
        for (auto& t : attached) t.join();
        pool_->join();  // calls that have begun end
        pool_.reset();  // the dropped calls and their waiters go while every service is still there
    }

    std::optional<asio::thread_pool> pool_;
    std::mutex mu_;
    std::size_t threads_ = 1;
    std::size_t in_flight_ = 0;
    bool stopped_ = false;
    std::vector<std::thread> attached_;
};

asio::execution_context::id BlockingWorkers::id;

namespace {

BlockingWorkers& workers_of(const asio::any_io_executor& caller) {
    return asio::use_service<BlockingWorkers>(home_context(caller));
}

}  // namespace

BlockingCall::BlockingCall(const asio::any_io_executor& caller) : workers_(&workers_of(caller)) {
    workers_->call_posted();
}

void BlockingCall::end() {
    if (workers_) std::exchange(workers_, nullptr)->call_ended();
}

asio::any_io_executor BlockingCall::executor() const { return workers_->executor(); }

}  // namespace detail

asio::any_io_executor blocking_executor(const asio::any_io_executor& caller) {
    return detail::workers_of(caller).all_workers();
}

}  // namespace tavik::async
