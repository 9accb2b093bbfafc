#include "tavik/async/loops.hpp"

#include <cstddef>
#include <system_error>
#include <utility>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tavik/error.hpp"
#include "tavik/log/log.hpp"

namespace tavik::async {

namespace asio = boost::asio;

namespace detail {

struct LoopSet {
    explicit LoopSet(asio::io_context& h) : home(h), running{&h} {}
    asio::io_context& home;
    std::mutex mu;
    std::vector<asio::io_context*> running;  // the home loop first
    std::size_t turn = 0;                    // under mu
};

}  // namespace detail

namespace {

// On every loop of a runtime: which loops there are and which one is home.
class LoopRegistry final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;
    LoopRegistry(asio::execution_context& owner, std::shared_ptr<detail::LoopSet> set)
        : asio::execution_context::service(owner), set(std::move(set)) {}
    // For use_service, which is only asked once has_service has said the registry is there.
    explicit LoopRegistry(asio::execution_context& owner) : asio::execution_context::service(owner) {}
    const std::shared_ptr<detail::LoopSet> set;

private:
    void shutdown() override {}
};

detail::LoopSet* loop_set(asio::execution_context& ctx) {
    return asio::has_service<LoopRegistry>(ctx) ? asio::use_service<LoopRegistry>(ctx).set.get() : nullptr;
}

}  // namespace

LoopThreads::LoopThreads(Loop& home, unsigned count)
    : home_(home), count_(count), set_(std::make_shared<detail::LoopSet>(home)) {
    asio::make_service<LoopRegistry>(home_, set_);
}

LoopThreads::~LoopThreads() {
    stop();
    join();
    shutdown();
}

void LoopThreads::start() { start_next(); }

void LoopThreads::stop() {
    std::lock_guard lock(mu_);
    closed_ = true;  // a thread still starting its successor starts none
    for (auto& loop : loops_) loop->stop();
}

void LoopThreads::join() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
}

void LoopThreads::shutdown() {
    home_.shut_down();
    std::lock_guard lock(mu_);
    for (auto& loop : loops_) loop->shut_down();
}

void LoopThreads::start_next() {
    std::lock_guard lock(mu_);
    if (closed_ || loops_.size() >= count_) return;
    try {
        auto loop = std::make_unique<Loop>(1);
        // The loop's reactor (its epoll, wake-up and timer descriptors) is made here, where a
        // failure only leaves the loop out, rather than by the first connection handed to it,
        // whose accept would then throw.
        { asio::steady_timer reactor_now(*loop); }
        asio::make_service<LoopRegistry>(*loop, set_);
        Loop* raw = loop.get();
        loops_.push_back(std::move(loop));
        try {
            threads_.emplace_back([this, raw] {
                start_next();
                auto work = asio::make_work_guard(*raw);
                raw->run();
            });
        } catch (...) {
            loops_.pop_back();
            throw;
        }
        // Taken by accepts only once its thread runs it (or is about to).
        std::lock_guard set_lock(set_->mu);
        set_->running.push_back(raw);
    } catch (const std::system_error& e) {
        TLOG_WARN("tavik::runtime", "Failed to start a loop thread", {"started", loops_.size()},
                  {"error", Error::from_error_code(e.code())});
    }
}

asio::execution_context& home_context(const asio::any_io_executor& ex) {
    asio::execution_context& ctx = asio::query(ex, asio::execution::context);
    if (detail::LoopSet* set = loop_set(ctx)) return set->home;
    return ctx;
}

asio::io_context* loop_of(const asio::any_io_executor& ex) {
    if (const auto* io = ex.target<asio::io_context::executor_type>()) return &io->context();
    asio::execution_context& ctx = asio::query(ex, asio::execution::context);
    detail::LoopSet* set = loop_set(ctx);
    if (!set) return nullptr;
    std::lock_guard lock(set->mu);
    for (asio::io_context* loop : set->running)
        if (static_cast<asio::execution_context*>(loop) == &ctx) return loop;
    return nullptr;
}

asio::io_context& next_loop(asio::io_context& home) {
    detail::LoopSet* set = loop_set(home);
    if (!set) return home;
    std::lock_guard lock(set->mu);
    return *set->running[set->turn++ % set->running.size()];
}

}  // namespace tavik::async
