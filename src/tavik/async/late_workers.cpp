/*
 * Runs one shared io_context on a chain of threads, each launching its successor, until the chain
 * reaches its count or is closed under the lock that guards the thread list.
 */
#include "tavik/async/late_workers.hpp"

#include <system_error>

#include "tavik/error.hpp"
#include "tavik/log/log.hpp"

namespace tavik::async {

LateWorkers::~LateWorkers() {
    ioc_.stop();
    join();
}

void LateWorkers::start() { start_next(); }

void LateWorkers::join() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        threads.swap(threads_);
    }
    // Joined with mu_ released, since a worker still inside start_next() needs it to finish.
    for (auto& t : threads) t.join();
}

void LateWorkers::start_next() {
    std::lock_guard lock(mu_);
    if (closed_ || threads_.size() >= count_) return;
    try {
        threads_.emplace_back([this] {
            start_next();
            ioc_.run();
        });
    } catch (const std::system_error& e) {
        TLOG_WARN("tavik::runtime", "Failed to start a loop thread", {"started", threads_.size()},
                  {"error", Error::from_error_code(e.code())});
    }
}

}  // namespace tavik::async
