#pragma once
// One lock per app id, for the work that rewrites an app's directory (sync, install, removal):
// two of them on the same app take turns, different apps go on side by side. The table keeps an
// entry only while someone holds or waits for its lock.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "tavik/async/mutex.hpp"

namespace tavik::pyapp {

class AppLockGuard {
public:
    AppLockGuard(std::shared_ptr<async::AsyncMutex> mutex, async::AsyncMutexGuard guard)
        : mutex_(std::move(mutex)), guard_(std::move(guard)) {}

private:
    std::shared_ptr<async::AsyncMutex> mutex_;  // declared first: the guard unlocks before it goes
    async::AsyncMutexGuard guard_;
};

boost::asio::awaitable<AppLockGuard> lock_app(std::string app_id);

}  // namespace tavik::pyapp
