#pragma once
// A value that is only reached while its own lock is held, for the short sections of the shared
// state: the callback runs under the lock and must not wait for anything (no co_await inside).
// Fields that are held across a wait use async::AsyncLocked, or AsyncShared below.

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "tavik/async/mutex.hpp"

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

// A read-write lock whose writer may wait while it holds the write side (a file write on a
// worker): writers queue on an asynchronous lock, so no thread blocks on them, and each works on
// its own copy that it publishes whole. Readers take the value as last published under a short
// lock and never wait for a writer's wait, nor see half of a change.
//
//     auto w = co_await shared.write();   // other writers wait here, suspended
//     w->field = ...;
//     w.publish();                        // readers see the change from now on
//     co_await persist(*w);               // still the only writer
template <class T>
class AsyncShared {
public:
    class Writer {
    public:
        T& operator*() { return draft_; }
        T* operator->() { return &draft_; }
        void publish() { owner_->published_.set(draft_); }

    private:
        friend class AsyncShared;
        Writer(async::AsyncMutexGuard g, AsyncShared* owner)
            : guard_(std::move(g)), owner_(owner), draft_(owner->published_.copy()) {}
        async::AsyncMutexGuard guard_;
        AsyncShared* owner_;
        T draft_;
    };

    AsyncShared() = default;
    explicit AsyncShared(T value) : published_(std::move(value)) {}

    T copy() const { return published_.copy(); }
    template <class F>
    decltype(auto) read(F&& f) const {
        return published_.read(std::forward<F>(f));
    }
    // A change that is dropped without publish() leaves the value as it was.
    boost::asio::awaitable<Writer> write() {
        async::AsyncMutexGuard g = co_await writers_.lock();
        co_return Writer(std::move(g), this);
    }
    // None while another writer holds the write side.
    std::optional<Writer> try_write() {
        auto g = writers_.try_lock();
        if (!g) return std::nullopt;
        return Writer(std::move(*g), this);
    }

private:
    async::AsyncMutex writers_;
    SharedGuarded<T> published_;
};

}  // namespace tavik::state
