/*
 * Hands out one mutex per app id through a process-wide table of weak pointers, which own nothing:
 * the returned guard and the waiting coroutines keep a mutex alive.
 */
#include "tavik/pyapp/app_locks.hpp"

#include <memory>
#include <mutex>
#include <unordered_map>

namespace tavik::pyapp {

namespace {

struct AppLockTable {
    std::mutex mu;
    std::unordered_map<std::string, std::weak_ptr<async::AsyncMutex>> locks;

    std::shared_ptr<async::AsyncMutex> get(const std::string& app_id) {
        std::lock_guard l(mu);
        // Drops entries whose mutex has no owner left.
        for (auto it = locks.begin(); it != locks.end();) it = it->second.expired() ? locks.erase(it) : std::next(it);
        auto& slot = locks[app_id];
        auto m = slot.lock();
        if (!m) {
            m = std::make_shared<async::AsyncMutex>();
            slot = m;
        }
        return m;
    }
};

AppLockTable& app_lock_table() {
    static AppLockTable table;
    return table;
}

}  // namespace

boost::asio::awaitable<AppLockGuard> lock_app(std::string app_id) {
    // The table's own lock is released before the wait, so one busy app does not block lookups for
    // another.
    auto mutex = app_lock_table().get(app_id);
    auto guard = co_await mutex->lock();
    co_return AppLockGuard(std::move(mutex), std::move(guard));
}

}  // namespace tavik::pyapp
