#include "tavik/async/broadcast.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavik::async {

namespace asio = boost::asio;
using Wakeup = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct BroadcastReceiver::Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : wake(ex, 1) {}
    Wakeup wake;
};

struct BroadcastSender::RoomWaiter {
    explicit RoomWaiter(const asio::any_io_executor& ex) : wake(ex, 1) {}
    Wakeup wake;
    std::atomic<bool> out_of_patience{false};
};

struct BroadcastSender::State {
    std::mutex mu;
    std::size_t capacity;
    std::deque<std::string> buf;
    std::uint64_t head_seq = 0;  // sequence number of buf.front()
    std::list<Cursor> cursors;  // one per receiver
    bool closed = false;
    std::vector<std::weak_ptr<BroadcastReceiver::Waiter>> waiters;
    std::vector<std::weak_ptr<RoomWaiter>> room_waiters;

    std::uint64_t next_seq() const { return head_seq + buf.size(); }
    bool full(const Cursor& c) const { return next_seq() - c.next >= capacity; }
    // Whether one more message would push a receiver that is waited for past the capacity.
    bool full() const {
        for (const Cursor& c : cursors)
            if (!c.left_behind && full(c)) return true;
        return false;
    }
};

namespace {

// Collected under the lock, woken after it.
template <typename W>
void take_waiters(std::vector<std::weak_ptr<W>>& from, std::vector<std::shared_ptr<W>>& to) {
    for (auto& w : from)
        if (auto s = w.lock()) to.push_back(std::move(s));
    from.clear();
}

template <typename W>
void wake_all(const std::vector<std::shared_ptr<W>>& waiters) {
    for (auto& w : waiters) (void)w->wake.try_send(boost::system::error_code{});
}

}  // namespace

struct BroadcastSender::Life {
    explicit Life(const BroadcastSender& s) : sender(s.state_) {}
    ~Life() { BroadcastSender::close_state(*sender); }
    std::shared_ptr<State> sender;
};

BroadcastSender::BroadcastSender(std::size_t capacity) : state_(std::make_shared<State>()) {
    state_->capacity = std::max<std::size_t>(capacity, 1);
    life_ = std::make_shared<Life>(*this);
}

std::size_t BroadcastSender::send(std::string message) const {
    std::vector<std::shared_ptr<BroadcastReceiver::Waiter>> wake;
    std::size_t n;
    {
        std::lock_guard lock(state_->mu);
        n = state_->cursors.size();
        if (n == 0 || state_->closed) return 0;
        state_->buf.push_back(std::move(message));
        if (state_->buf.size() > state_->capacity) {
            state_->buf.pop_front();
            ++state_->head_seq;
        }
        take_waiters(state_->waiters, wake);
    }
    wake_all(wake);
    return n;
}

asio::awaitable<std::size_t> BroadcastSender::send_when_room(std::string message,
                                                            std::chrono::milliseconds patience) const {
    std::shared_ptr<RoomWaiter> waiter;
    std::optional<asio::steady_timer> timer;  // ends with the wait: a late expiry finds no waiter
    std::size_t left_behind = 0;
    while (true) {
        {
            std::lock_guard lock(state_->mu);
            State& st = *state_;
            if (st.closed || !st.full()) break;
            if (waiter && waiter->out_of_patience) {
                for (Cursor& c : st.cursors)
                    if (!c.left_behind && st.full(c)) {
                        c.left_behind = true;
                        ++left_behind;
                    }
                break;
            }
            if (!waiter) {
                const auto ex = co_await asio::this_coro::executor;
                waiter = std::make_shared<RoomWaiter>(ex);
                timer.emplace(ex, patience);
                timer->async_wait([w = std::weak_ptr<RoomWaiter>(waiter)](boost::system::error_code ec) {
                    if (ec) return;
                    if (auto s = w.lock()) {
                        s->out_of_patience = true;
                        (void)s->wake.try_send(boost::system::error_code{});
                    }
                });
            }
            st.room_waiters.push_back(waiter);
        }
        co_await waiter->wake.async_receive(asio::use_awaitable);
    }
    (void)send(std::move(message));
    co_return left_behind;
}

BroadcastReceiver BroadcastSender::subscribe() const {
    std::lock_guard lock(state_->mu);
    auto cursor = state_->cursors.insert(state_->cursors.end(), Cursor{state_->next_seq()});
    return BroadcastReceiver(state_, cursor);
}

std::size_t BroadcastSender::receiver_count() const {
    std::lock_guard lock(state_->mu);
    return state_->cursors.size();
}

void BroadcastSender::close() const { close_state(*state_); }

void BroadcastSender::close_state(State& st) {
    std::vector<std::shared_ptr<BroadcastReceiver::Waiter>> wake;
    std::vector<std::shared_ptr<RoomWaiter>> room;
    {
        std::lock_guard lock(st.mu);
        st.closed = true;
        take_waiters(st.waiters, wake);
        take_waiters(st.room_waiters, room);
    }
    wake_all(wake);
    wake_all(room);
}

BroadcastReceiver::BroadcastReceiver(std::shared_ptr<BroadcastSender::State> s,
                                     std::list<BroadcastSender::Cursor>::iterator cursor)
    : state_(std::move(s)), cursor_(cursor) {}
BroadcastReceiver::BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
BroadcastReceiver& BroadcastReceiver::operator=(BroadcastReceiver&&) noexcept = default;

BroadcastReceiver::~BroadcastReceiver() {
    if (!state_) return;
    std::vector<std::shared_ptr<BroadcastSender::RoomWaiter>> room;
    {
        std::lock_guard lock(state_->mu);
        state_->cursors.erase(cursor_);
        take_waiters(state_->room_waiters, room);  // the slowest reader may have been this one
    }
    wake_all(room);
}

asio::awaitable<BroadcastItem> BroadcastReceiver::recv() {
    if (!waiter_) waiter_ = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    while (true) {
        std::optional<BroadcastItem> item;
        std::vector<std::shared_ptr<BroadcastSender::RoomWaiter>> room;
        {
            std::lock_guard lock(state_->mu);
            auto& st = *state_;
            std::uint64_t& next = cursor_->next;
            if (next < st.head_seq) {
                std::uint64_t missed = st.head_seq - next;
                next = st.head_seq;
                item = Lagged{missed};
            } else if (next < st.next_seq()) {
                item = st.buf[static_cast<std::size_t>(next++ - st.head_seq)];
                // Caught up: from here on a waiting sender waits for this receiver again.
                if (next == st.next_seq()) cursor_->left_behind = false;
                take_waiters(st.room_waiters, room);
            } else if (st.closed) {
                item = Closed{};
            } else {
                st.waiters.push_back(waiter_);
            }
        }
        wake_all(room);
        if (item) co_return std::move(*item);
        co_await waiter_->wake.async_receive(asio::use_awaitable);
    }
}

}  // namespace tavik::async
