#include "tavik/async/blocking.hpp"

#include <optional>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tavik::async {

namespace asio = boost::asio;

namespace {

// A few threads are enough: each call is bounded, and blocking calls are short and rare next
// to the requests they serve.
constexpr std::size_t kWorkers = 4;

// The workers as a service of the awaiting context, so that they go with it. Services are shut
// down in the reverse order of their making, and the context's own scheduler, made with the
// context, comes last: when `shutdown` runs, results handed back still have a scheduler to land
// in (it destroys them with everything else that was pending).
class BlockingWorkers final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit BlockingWorkers(asio::execution_context& owner) : asio::execution_context::service(owner) {
        pool_.emplace(kWorkers);
    }

    asio::any_io_executor executor() { return pool_->get_executor(); }

private:
    void shutdown() override {
        if (!pool_) return;
        pool_->stop();  // calls not yet begun are not begun
        pool_->join();  // calls that have begun end
        pool_.reset();  // the dropped calls and their waiters go while every service is still there
    }

    std::optional<asio::thread_pool> pool_;
};

asio::execution_context::id BlockingWorkers::id;

}  // namespace

asio::any_io_executor blocking_executor(const asio::any_io_executor& caller) {
    asio::execution_context& context = asio::query(caller, asio::execution::context);
    return asio::use_service<BlockingWorkers>(context).executor();
}

}  // namespace tavik::async
