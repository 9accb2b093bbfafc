#include "tavik/async/broadcast.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavik::async {

namespace asio = boost::asio;
using Wakeup = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct BroadcastReceiver::Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : wake(ex, 1) {}
    Wakeup wake;
};

struct BroadcastSender::State {
    std::mutex mu;
    std::size_t capacity;
    std::deque<std::string> buf;
    std::uint64_t head_seq = 0;  // sequence number of buf.front()
    std::size_t receivers = 0;
    bool closed = false;
    std::vector<std::weak_ptr<BroadcastReceiver::Waiter>> waiters;

    std::uint64_t next_seq() const { return head_seq + buf.size(); }
};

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
        n = state_->receivers;
        if (n == 0 || state_->closed) return 0;
        state_->buf.push_back(std::move(message));
        if (state_->buf.size() > state_->capacity) {
            state_->buf.pop_front();
            ++state_->head_seq;
        }
        for (auto& w : state_->waiters)
            if (auto s = w.lock()) wake.push_back(std::move(s));
        state_->waiters.clear();
    }
    for (auto& w : wake) w->wake.try_send(boost::system::error_code{});
    return n;
}

BroadcastReceiver BroadcastSender::subscribe() const {
    std::lock_guard lock(state_->mu);
    ++state_->receivers;
    return BroadcastReceiver(state_, state_->next_seq());
}

std::size_t BroadcastSender::receiver_count() const {
    std::lock_guard lock(state_->mu);
    return state_->receivers;
}

void BroadcastSender::close() const { close_state(*state_); }

void BroadcastSender::close_state(State& st) {
    std::vector<std::shared_ptr<BroadcastReceiver::Waiter>> wake;
    {
        std::lock_guard lock(st.mu);
        st.closed = true;
        for (auto& w : st.waiters)
            if (auto s = w.lock()) wake.push_back(std::move(s));
        st.waiters.clear();
    }
    for (auto& w : wake) w->wake.try_send(boost::system::error_code{});
}

BroadcastReceiver::BroadcastReceiver(std::shared_ptr<BroadcastSender::State> s, std::uint64_t next)
    : state_(std::move(s)), next_(next) {}
BroadcastReceiver::BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
BroadcastReceiver& BroadcastReceiver::operator=(BroadcastReceiver&&) noexcept = default;

BroadcastReceiver::~BroadcastReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    --state_->receivers;
}

asio::awaitable<BroadcastItem> BroadcastReceiver::recv() {
    if (!waiter_) waiter_ = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    while (true) {
        {
            std::lock_guard lock(state_->mu);
            auto& st = *state_;
            if (next_ < st.head_seq) {
                std::uint64_t missed = st.head_seq - next_;
                next_ = st.head_seq;
                co_return Lagged{missed};
            }
            if (next_ < st.next_seq()) co_return st.buf[static_cast<std::size_t>(next_++ - st.head_seq)];
            if (st.closed) co_return Closed{};
            st.waiters.push_back(waiter_);
        }
        co_await waiter_->wake.async_receive(asio::use_awaitable);
    }
}

}  // namespace tavik::async
