#pragma once
// A mutual-exclusion lock for tasks that keep it across a wait (a connect, a backend call):
// waiting for it suspends the task instead of blocking its thread. Ownership passes straight
// to the longest waiter on unlock, so waiters are served first come, first served. A waiting
// `lock()` can be cancelled (TaskHandle::abort); it then leaves the queue without the lock.
//
// Short sections that never wait inside use std::mutex instead.

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace tavik::async {

class AsyncMutex;

// Holds the lock until destroyed or `unlock()`ed; movable, not copyable.
class AsyncMutexGuard {
public:
    AsyncMutexGuard() = default;
    AsyncMutexGuard(AsyncMutexGuard&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)) {}
    AsyncMutexGuard& operator=(AsyncMutexGuard&& o) noexcept;
    AsyncMutexGuard(const AsyncMutexGuard&) = delete;
    AsyncMutexGuard& operator=(const AsyncMutexGuard&) = delete;
    ~AsyncMutexGuard() { unlock(); }

    void unlock();
    bool owns_lock() const { return mutex_ != nullptr; }

private:
    friend class AsyncMutex;
    explicit AsyncMutexGuard(AsyncMutex* m) : mutex_(m) {}
    AsyncMutex* mutex_ = nullptr;
};

class AsyncMutex {
public:
    AsyncMutex();
    ~AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits for the lock. Cancellation throws boost::system::system_error(operation_aborted)
    // like every other awaited operation, and the lock is not held afterwards.
    boost::asio::awaitable<AsyncMutexGuard> lock();
    std::optional<AsyncMutexGuard> try_lock();

    struct State;

private:
    friend class AsyncMutexGuard;
    void release();
    std::unique_ptr<State> state_;
};

// A value that is only reached while its AsyncMutex is held.
template <class T>
class AsyncLocked {
public:
    class Access {
    public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        friend class AsyncLocked;
        Access(AsyncMutexGuard g, T* v) : guard_(std::move(g)), value_(v) {}
        AsyncMutexGuard guard_;
        T* value_;
    };

    AsyncLocked() = default;
    explicit AsyncLocked(T value) : value_(std::move(value)) {}

    boost::asio::awaitable<Access> lock() { co_return Access(co_await mutex_.lock(), &value_); }
    std::optional<Access> try_lock() {
        auto g = mutex_.try_lock();
        if (!g) return std::nullopt;
        return Access(std::move(*g), &value_);
    }

private:
    AsyncMutex mutex_;
    T value_{};
};

}  // namespace tavik::async
