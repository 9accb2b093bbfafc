#pragma once
// A value that is only reached while its own lock is held, for the short sections of the shared
// state: the callback runs under the lock and must not wait for anything (no co_await inside).
// Fields that are held across a wait use async::AsyncLocked instead.

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace tavik::state {

template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}

    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard lock(mu_);
        return std::forward<F>(f)(value_);
    }
    template <class F>
    decltype(auto) with(F&& f) const {
        std::lock_guard lock(mu_);
        return std::forward<F>(f)(std::as_const(value_));
    }
    T copy() const {
        std::lock_guard lock(mu_);
        return value_;
    }
    void set(T value) {
        std::lock_guard lock(mu_);
        value_ = std::move(value);
    }
    T take() {
        std::lock_guard lock(mu_);
        return std::exchange(value_, T{});
    }

private:
    mutable std::mutex mu_;
    T value_{};
};

// Many readers at once, one writer.
template <class T>
class SharedGuarded {
public:
    SharedGuarded() = default;
    explicit SharedGuarded(T value) : value_(std::move(value)) {}

    template <class F>
    decltype(auto) read(F&& f) const {
        std::shared_lock lock(mu_);
        return std::forward<F>(f)(std::as_const(value_));
    }
    template <class F>
    decltype(auto) write(F&& f) {
        std::unique_lock lock(mu_);
        return std::forward<F>(f)(value_);
    }
    T copy() const {
        std::shared_lock lock(mu_);
        return value_;
    }
    void set(T value) {
        std::unique_lock lock(mu_);
        value_ = std::move(value);
    }
    T take() {
        std::unique_lock lock(mu_);
        return std::exchange(value_, T{});
    }

private:
    mutable std::shared_mutex mu_;
    T value_{};
};

}  // namespace tavik::state
