/*
 * Keeps a callback in a service of an execution context, where code that holds only an executor
 * can find it. Installing creates the service if needed and replaces the callback.
 */
#include "tavik/async/loop_growth.hpp"

#include <mutex>
#include <utility>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace tavik::async {

namespace asio = boost::asio;

namespace {

class LoopGrowth final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;
    explicit LoopGrowth(asio::execution_context& owner) : asio::execution_context::service(owner) {}

    void set(std::function<void()> grow) {
        std::lock_guard lock(mu_);
        grow_ = std::move(grow);
    }
    void run_once() {
        std::function<void()> grow;
        {
            std::lock_guard lock(mu_);
            // Leaves an empty function behind, so of two concurrent callers only one gets the
            // callback.
            grow = std::exchange(grow_, nullptr);
        }
        // Called with mu_ released, so `grow` may install another callback without deadlocking.
        if (grow) grow();
    }

private:
    void shutdown() override { set(nullptr); }

    std::mutex mu_;
    std::function<void()> grow_;
};

}  // namespace

void install_loop_growth(asio::execution_context& ctx, std::function<void()> grow) {
    asio::use_service<LoopGrowth>(ctx).set(std::move(grow));
}

void grow_loop_threads(const asio::any_io_executor& ex) {
    asio::execution_context& ctx = asio::query(ex, asio::execution::context);
    // Asked first because use_service would create the service on a context that has none.
    if (asio::has_service<LoopGrowth>(ctx)) asio::use_service<LoopGrowth>(ctx).run_once();
}

}  // namespace tavik::async
