#include "tavik/async/broadcast.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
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
    Waiter(const asio::any_io_executor& ex, const BroadcastSender::Cursor& c) : wake(ex, 1), cursor(c) {}
    Wakeup wake;
    const BroadcastSender::Cursor& cursor;  // read only while `waiting`: the receiver is there then
    // Under the state's lock.
    bool waiting = false;      // the receiver waits to be woken
    bool listed = false;       // in the state's list; one that no longer waits leaves it at the next send
    std::uint64_t enough = 0;  // woken once the texts queued come to this many bytes; 0: at the first
};

struct BroadcastSender::RoomWaiter {
    explicit RoomWaiter(const asio::any_io_executor& ex) : wake(ex, 1) {}
    Wakeup wake;
};

struct BroadcastSender::State {
    struct Entry {
        // Shared with the takes that copy it once the lock is let go.
        std::shared_ptr<const std::string> text;
        std::uint64_t end;  // the cost of every message kept so far, this one included
    };

    std::mutex mu;
    std::size_t max_messages;
    std::uint64_t max_bytes;
    std::deque<Entry> buf;
    std::uint64_t head_seq = 0;    // sequence number of buf.front()
    std::uint64_t head_start = 0;  // the cost of every message before buf.front()
    std::uint64_t total = 0;       // the cost of every message kept so far
    // next_seq(), for a receiver to see without the lock whether anything came (it only ever grows).
    std::atomic<std::uint64_t> sent{0};
    std::list<Cursor> cursors;  // one per receiver
    bool closed = false;
    std::vector<std::weak_ptr<BroadcastReceiver::Waiter>> waiters;
    std::vector<std::weak_ptr<RoomWaiter>> room_waiters;

    static std::uint64_t cost(const std::string& text) { return text.size() + kMessageOverhead; }
    std::uint64_t next_seq() const { return head_seq + buf.size(); }
    // The first message the receiver still has queued (the oldest kept once it has lost some).
    std::uint64_t first(const Cursor& c) const { return std::max(c.next, head_seq); }
    std::uint64_t queued_cost(const Cursor& c) const {
        const std::uint64_t seq = first(c);
        return total - (seq == head_seq ? head_start : buf[static_cast<std::size_t>(seq - head_seq - 1)].end);
    }
    // The bytes of the texts queued for the receiver, without their overhead.
    std::uint64_t queued_bytes(const Cursor& c) const {
        return queued_cost(c) - kMessageOverhead * (next_seq() - first(c));
    }
    // Whether a receiver that waits for `enough` bytes is to be woken: it has lost, they are
    // there, or its queue is half full (waiting for more would risk its oldest).
    bool ready(const Cursor& c, std::uint64_t enough) const {
        if (enough == 0 || c.next < head_seq) return true;
        const std::uint64_t queued = next_seq() - first(c);
        return queued_bytes(c) >= enough || queued * 2 >= max_messages || queued_cost(c) >= max_bytes / 2;
    }
    // The receiver's waiter waits, in the list once however often it waits.
    void listen(const std::shared_ptr<BroadcastReceiver::Waiter>& w, std::uint64_t enough) {
        w->waiting = true;
        w->enough = enough;
        if (w->listed) return;
        w->listed = true;
        waiters.push_back(w);
    }
    // The waiters to wake after a message came (all of them once `all`); those that wait for
    // more stay listed, those that no longer wait leave the list.
    void take_ready_waiters(std::vector<std::shared_ptr<BroadcastReceiver::Waiter>>& wake, bool all);
    // Whether `count` more messages of `cost` in all would make the receiver lose its oldest.
    bool full(const Cursor& c, std::uint64_t cost, std::uint64_t count) const {
        const std::uint64_t queued = next_seq() - first(c);
        return queued > 0 && (queued + count > max_messages || queued_cost(c) + cost > max_bytes);
    }
    // Whether a producer that waits for room has to: some receiver is waited for, and none of
    // those has room.
    bool no_room(std::uint64_t cost, std::uint64_t count) const {
        bool waited_for = false;
        for (const Cursor& c : cursors) {
            if (c.left_behind) continue;
            if (!full(c, cost, count)) return false;
            waited_for = true;
        }
        return waited_for;
    }
    // Leaves behind the receivers that are waited for and would lose by those messages.
    std::size_t leave_behind_the_full(std::uint64_t cost, std::uint64_t count) {
        std::size_t n = 0;
        for (Cursor& c : cursors)
            if (!c.left_behind && full(c, cost, count)) {
                c.left_behind = true;
                ++n;
            }
        return n;
    }
    // Leaves behind the receivers that are waited for, would lose by those messages and have
    // taken nothing for `patience`; `until` becomes the earliest moment another of the full ones
    // would be, if none is yet.
    std::size_t leave_behind_the_stalled(std::uint64_t cost, std::uint64_t count, std::chrono::milliseconds patience,
                                         std::chrono::steady_clock::time_point now,
                                         std::optional<std::chrono::steady_clock::time_point>& until) {
        std::size_t n = 0;
        until.reset();
        for (Cursor& c : cursors) {
            if (c.left_behind || !full(c, cost, count)) continue;
            const auto stalled_at = c.last_take + patience;
            if (stalled_at <= now) {
                c.left_behind = true;
                ++n;
            } else if (!until || stalled_at < *until) {
                until = stalled_at;
            }
        }
        return n;
    }
    // Appends the message for every receiver, dropping the oldest beyond the bound (the newest
    // always stays); returns how many receivers will see it. Their waiters go to `wake`.
    std::size_t deliver(std::string text, std::vector<std::shared_ptr<BroadcastReceiver::Waiter>>& wake);
    void push(std::string text) {
        total += cost(text);
        buf.push_back(Entry{std::make_shared<const std::string>(std::move(text)), total});
        sent.store(next_seq(), std::memory_order_release);
        while (buf.size() > 1 && (buf.size() > max_messages || total - head_start > max_bytes)) {
            head_start = buf.front().end;
            buf.pop_front();
            ++head_seq;
        }
    }
};

void BroadcastSender::State::take_ready_waiters(std::vector<std::shared_ptr<BroadcastReceiver::Waiter>>& wake,
                                                bool all) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < waiters.size(); ++i) {
        auto w = waiters[i].lock();
        if (!w) continue;
        if (w->waiting && !all && !ready(w->cursor, w->enough)) {
            if (kept != i) waiters[kept] = std::move(waiters[i]);
            ++kept;
            continue;
        }
        w->listed = false;
        if (!w->waiting) continue;
        w->waiting = false;
        wake.push_back(std::move(w));
    }
    waiters.resize(kept);
}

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

BroadcastSender::BroadcastSender(std::size_t capacity)
    : BroadcastSender(capacity, std::numeric_limits<std::uint64_t>::max()) {}

BroadcastSender BroadcastSender::bounded_in_bytes(std::size_t bytes) {
    return BroadcastSender(std::numeric_limits<std::size_t>::max(), bytes);
}

BroadcastSender::BroadcastSender(std::size_t max_messages, std::uint64_t max_bytes)
    : state_(std::make_shared<State>()) {
    state_->max_messages = std::max<std::size_t>(max_messages, 1);
    state_->max_bytes = max_bytes;
    life_ = std::make_shared<Life>(*this);
}

std::size_t BroadcastSender::State::deliver(std::string text,
                                            std::vector<std::shared_ptr<BroadcastReceiver::Waiter>>& wake) {
    if (cursors.empty() || closed) return 0;
    push(std::move(text));
    take_ready_waiters(wake, false);
    return cursors.size();
}

std::size_t BroadcastSender::send(std::string message) const {
    std::vector<std::shared_ptr<BroadcastReceiver::Waiter>> wake;
    std::size_t n;
    {
        std::lock_guard lock(state_->mu);
        n = state_->deliver(std::move(message), wake);
    }
    wake_all(wake);
    return n;
}

asio::awaitable<std::size_t> BroadcastSender::send_when_room(std::string message,
                                                             std::chrono::milliseconds patience) const {
    auto waiting = wait_room(State::cost(message), 1, &message, patience);
    co_return co_await std::move(waiting);
}

asio::awaitable<std::size_t> BroadcastSender::wait_for_room(std::size_t messages,
                                                            std::chrono::milliseconds patience) const {
    const std::uint64_t count = std::max<std::size_t>(messages, 1);
    auto waiting = wait_room(count * kMessageOverhead, count, nullptr, patience);
    co_return co_await std::move(waiting);
}

// `message` lives in the frame of the caller, which awaits this at once.
asio::awaitable<std::size_t> BroadcastSender::wait_room(std::uint64_t cost, std::uint64_t count, std::string* message,
                                                        std::chrono::milliseconds patience) const {
    std::shared_ptr<RoomWaiter> waiter;
    // Wakes the wait when the next of the full receivers would have taken nothing for the
    // patience; a late expiry only makes the wait look again.
    std::optional<asio::steady_timer> timer;
    std::size_t left_behind = 0;
    std::vector<std::shared_ptr<BroadcastReceiver::Waiter>> wake;
    while (true) {
        {
            std::lock_guard lock(state_->mu);
            State& st = *state_;
            std::optional<std::chrono::steady_clock::time_point> until;
            if (!st.closed && st.no_room(cost, count))
                left_behind += st.leave_behind_the_stalled(cost, count, patience, std::chrono::steady_clock::now(),
                                                           until);
            if (st.closed || !st.no_room(cost, count)) {
                // Under the same lock as the look at the queues, so no other message comes between.
                if (!st.closed) left_behind += st.leave_behind_the_full(cost, count);
                if (message) (void)st.deliver(std::move(*message), wake);
                break;
            }
            if (!waiter) waiter = std::make_shared<RoomWaiter>(co_await asio::this_coro::executor);
            if (until) {
                if (!timer) timer.emplace(waiter->wake.get_executor());
                timer->expires_at(*until);
                timer->async_wait([w = std::weak_ptr<RoomWaiter>(waiter)](boost::system::error_code ec) {
                    if (ec) return;
                    if (auto s = w.lock()) (void)s->wake.try_send(boost::system::error_code{});
                });
            }
            st.room_waiters.push_back(waiter);
        }
        co_await waiter->wake.async_receive(asio::use_awaitable);
    }
    wake_all(wake);
    co_return left_behind;
}

BroadcastReceiver BroadcastSender::subscribe() const {
    std::lock_guard lock(state_->mu);
    auto cursor = state_->cursors.insert(state_->cursors.end(),
                                         Cursor{state_->next_seq(), false, std::chrono::steady_clock::now()});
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
        st.take_ready_waiters(wake, true);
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
        // A sender no longer looks at this receiver's cursor through its waiter.
        if (waiter_) waiter_->waiting = false;
        state_->cursors.erase(cursor_);
        take_waiters(state_->room_waiters, room);  // the only one waited for may have been this one
    }
    wake_all(room);
}

void BroadcastReceiver::make_waiter(const asio::any_io_executor& ex) {
    waiter_ = std::make_shared<Waiter>(ex, *cursor_);
}

asio::awaitable<BroadcastItem> BroadcastReceiver::recv() {
    if (!waiter_) make_waiter(co_await asio::this_coro::executor);
    while (true) {
        std::optional<BroadcastItem> item;
        std::vector<std::shared_ptr<BroadcastSender::RoomWaiter>> room;
        {
            std::lock_guard lock(state_->mu);
            auto& st = *state_;
            waiter_->waiting = false;  // until it waits again below
            std::uint64_t& next = cursor_->next;
            if (next < st.head_seq) {
                std::uint64_t missed = st.head_seq - next;
                next = st.head_seq;
                item = Lagged{missed};
            } else if (next < st.next_seq()) {
                item = *st.buf[static_cast<std::size_t>(next++ - st.head_seq)].text;
                cursor_->last_take = std::chrono::steady_clock::now();
                // Caught up: from here on a waiting sender waits for this receiver again.
                if (next == st.next_seq()) cursor_->left_behind = false;
                take_waiters(st.room_waiters, room);
            } else if (st.closed) {
                item = Closed{};
            } else {
                st.listen(waiter_, 0);
            }
        }
        wake_all(room);
        if (item) co_return std::move(*item);
        co_await waiter_->wake.async_receive(asio::use_awaitable);
    }
}

std::optional<BroadcastReceiver::Taken> BroadcastReceiver::take_many(
    std::size_t max_bytes, bool wait, std::uint64_t enough,
    std::vector<std::shared_ptr<BroadcastSender::RoomWaiter>>& room) {
    std::lock_guard lock(state_->mu);
    auto& st = *state_;
    if (wait) waiter_->waiting = false;  // until it waits again below
    std::uint64_t& next = cursor_->next;
    if (next < st.head_seq) {
        if (!wait) return std::nullopt;
        const std::uint64_t missed = st.head_seq - next;
        next = st.head_seq;
        return Lagged{missed};
    }
    if (next < st.next_seq() && (st.closed || st.ready(*cursor_, enough))) {
        std::vector<std::shared_ptr<const std::string>> texts;
        std::size_t bytes = 0;
        do {
            const auto& text = st.buf[static_cast<std::size_t>(next - st.head_seq)].text;
            if (!texts.empty() && bytes + text->size() > max_bytes) break;
            bytes += text->size();
            texts.push_back(text);
            ++next;
        } while (next < st.next_seq());
        cursor_->last_take = std::chrono::steady_clock::now();
        // Caught up: from here on a waiting sender waits for this receiver again.
        if (next == st.next_seq()) cursor_->left_behind = false;
        take_waiters(st.room_waiters, room);
        return texts;
    }
    if (!wait) return std::nullopt;
    if (st.closed) return Closed{};  // nothing is queued: what was is taken at once above
    st.listen(waiter_, enough);
    return std::nullopt;
}

BroadcastBatch BroadcastReceiver::copied(Taken taken) {
    if (auto* lag = std::get_if<Lagged>(&taken)) return *lag;
    if (std::holds_alternative<Closed>(taken)) return Closed{};
    auto& shared = std::get<std::vector<std::shared_ptr<const std::string>>>(taken);
    std::vector<std::string> texts;
    texts.reserve(shared.size());
    for (const auto& text : shared) texts.push_back(*text);
    return texts;
}

asio::awaitable<BroadcastBatch> BroadcastReceiver::recv_many(std::size_t max_bytes, std::size_t enough,
                                                             std::chrono::steady_clock::time_point not_before) {
    const auto ex = co_await asio::this_coro::executor;
    if (!waiter_) make_waiter(ex);
    // Wakes the wait at `not_before`; ends with the take (a late expiry only wakes a wait that
    // then looks again).
    std::optional<asio::steady_timer> gate;
    while (true) {
        const bool gated = std::chrono::steady_clock::now() < not_before;
        std::vector<std::shared_ptr<BroadcastSender::RoomWaiter>> room;
        std::optional<Taken> batch = take_many(max_bytes, true, gated ? std::max<std::size_t>(enough, 1) : 0, room);
        wake_all(room);
        if (batch) co_return copied(std::move(*batch));
        if (gated && !gate) {
            gate.emplace(ex, not_before);
            gate->async_wait([w = std::weak_ptr<Waiter>(waiter_)](boost::system::error_code ec) {
                if (ec) return;
                if (auto s = w.lock()) (void)s->wake.try_send(boost::system::error_code{});
            });
        }
        co_await waiter_->wake.async_receive(asio::use_awaitable);
    }
}

std::vector<std::string> BroadcastReceiver::try_recv_many(std::size_t max_bytes) {
    // Nothing came since the last take: no lock needed to say so (the cursor is only this
    // receiver's to move).
    if (state_->sent.load(std::memory_order_acquire) == cursor_->next) return {};
    std::vector<std::shared_ptr<BroadcastSender::RoomWaiter>> room;
    std::optional<Taken> batch = take_many(max_bytes, false, 0, room);
    wake_all(room);
    if (!batch) return {};
    return std::get<std::vector<std::string>>(copied(std::move(*batch)));
}

}  // namespace tavik::async
