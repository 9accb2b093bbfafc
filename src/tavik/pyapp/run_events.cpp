/*
 * Writes run events as JSON, keeps a bounded history of them for late subscribers, and counts the
 * subscribers so that an action can run when the last one leaves. RunHistory::push stores and
 * sends under the same lock under which snapshot copies and subscribes, so an event falls either
 * into a subscriber's copy or into its live stream, not both. The subscription made from a
 * snapshot holds its place in the shared counter until it is destroyed.
 */
#include "tavik/pyapp/run_events.hpp"

#include <optional>
#include <utility>

#include "tavik/json/writer.hpp"

namespace tavik::pyapp {

namespace {

// Writes only the members, so the caller must have opened the object. A new kind of event needs an
// overload here, or std::visit does not compile.
struct RunEventWriter {
    json::Writer& w;
    void operator()(const RunStarted& e) const {
        w.key("type");
        w.string("started");
        w.key("runId");
        w.string(e.run_id);
    }
    void operator()(const RunTextDelta& e) const {
        w.key("type");
        w.string("text_delta");
        w.key("runId");
        w.string(e.run_id);
        w.key("channel");
        w.string(e.channel);
        w.key("text");
        w.string(e.text);
    }
    void operator()(const RunClosed& e) const {
        w.key("type");
        w.string("closed");
        w.key("runId");
        w.string(e.run_id);
        w.key("exitCode");
        w.i64(e.exit_code);
    }
    void operator()(const RunFailed& e) const {
        w.key("type");
        w.string("failed");
        w.key("runId");
        w.string(e.run_id);
        w.key("errorCode");
        w.string(e.error_code);
        w.key("message");
        w.string(e.message);
    }
};

}  // namespace

// A RunClosed with run id "r1" and exit code 0 gives the members type "closed", runId "r1" and
// exitCode 0, in that order.
std::string run_event_json(const RunEvent& event) {
    json::Writer w;
    w.begin_object();
    std::visit(RunEventWriter{w}, event);
    w.end_object();
    return w.take();
}

std::size_t SubscriberCounter::value() const {
    std::lock_guard l(mu_);
    return count_;
}

void SubscriberCounter::add() {
    std::lock_guard l(mu_);
    ++count_;
}

// Returns the count from before the release: of two holders the first gets 2 and the second 1, so
// just one of them learns that it was the last. At 0 the count stays, as the unsigned value would
// wrap.
std::size_t SubscriberCounter::release() {
    std::lock_guard l(mu_);
    const std::size_t old = count_;
    if (count_ > 0) --count_;
    return old;
}

// `counter` must not be null; it is used at once.
RunSubscription::RunSubscription(std::vector<RunEvent> events_in, async::BroadcastReceiver live_in,
                                 std::shared_ptr<SubscriberCounter> counter, std::function<void()> last_action)
    : events(std::move(events_in)),
      live(std::move(live_in)),
      counter_(std::move(counter)),
      last_action_(std::move(last_action)) {
    counter_->add();
}

RunSubscription::~RunSubscription() {
    if (!counter_) return;  // moved from
    const std::size_t old = counter_->release();
    // The counter's lock is already released here, so the action may read the counter. It must not
    // throw, since it runs inside a destructor.
    if (old < 2 && last_action_) {
        auto action = std::exchange(last_action_, {});
        action();
    }
}

RunHistory::RunHistory() { ring_.reserve(kReserved); }

void RunHistory::push(const async::BroadcastSender& live, const RunEvent& event) {
    // Formatted before locking, to keep the critical section short.
    std::string text = run_event_json(event);
    std::lock_guard l(mu_);
    if (ring_.size() < kMaxEvents) {
        ring_.push_back(event);
    } else {
        // Once full, head_ marks the oldest event, which is overwritten before head_ moves on.
        // With room for 4, event 5 replaces event 1 in slot 0 and head_ becomes 1, so reading from
        // there gives 2, 3, 4, 5.
        ring_[head_] = event;
        head_ = (head_ + 1) % kMaxEvents;
    }
    (void)live.send(std::move(text));  // nobody listening is not an error
}

// The caller holds mu_. Until the ring is full head_ is 0 and the second insert adds nothing.
std::vector<RunEvent> RunHistory::ordered_locked() const {
    std::vector<RunEvent> out;
    out.reserve(ring_.size());
    out.insert(out.end(), ring_.begin() + static_cast<std::ptrdiff_t>(head_), ring_.end());
    out.insert(out.end(), ring_.begin(), ring_.begin() + static_cast<std::ptrdiff_t>(head_));
    return out;
}

RunSubscription RunHistory::snapshot(const async::BroadcastSender& live, std::shared_ptr<SubscriberCounter> counter,
                                     std::function<void()> last_action) {
    std::vector<RunEvent> copies;
    // Optional, so that the receiver can be made under the lock and outlive that block.
    std::optional<async::BroadcastReceiver> rx;
    {
        std::lock_guard l(mu_);
        copies = ordered_locked();
        rx.emplace(live.subscribe());
    }
    return RunSubscription(std::move(copies), std::move(*rx), std::move(counter), std::move(last_action));
}

std::size_t RunHistory::size() const {
    std::lock_guard l(mu_);
    return ring_.size();
}

}  // namespace tavik::pyapp
