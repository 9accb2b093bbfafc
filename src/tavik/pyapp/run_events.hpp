#pragma once
// What a run of an app produces, and the run's bounded history with its live fan-out.
//
//     history.push(tx, RunTextDelta{id, "stdout", "hello"});
//     RunSubscription sub = history.snapshot(tx, counter, [] { start_watchdog(); });
//     for (auto& ev : sub.events) write(run_event_json(ev));   // what was recorded before
//     auto item = co_await sub.live.recv();                     // then each later event's JSON
//
// Recording and sending happen under one lock, and a snapshot copies the record and subscribes
// under the same lock, so what a subscriber gets has no gap and no duplicate at the seam.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "tavik/async/broadcast.hpp"

namespace tavik::pyapp {

struct RunStarted {
    std::string run_id;
    bool operator==(const RunStarted&) const = default;
};
struct RunTextDelta {
    std::string run_id;
    std::string channel;  // "stdout" or "stderr"
    std::string text;     // one line without its line ending
    bool operator==(const RunTextDelta&) const = default;
};
struct RunClosed {
    std::string run_id;
    std::int32_t exit_code = 0;
    bool operator==(const RunClosed&) const = default;
};
struct RunFailed {
    std::string run_id;
    std::string error_code;
    std::string message;
    bool operator==(const RunFailed&) const = default;
};
using RunEvent = std::variant<RunStarted, RunTextDelta, RunClosed, RunFailed>;

// {"type":"text_delta","runId":…,"channel":…,"text":…}: `type` first, then the declared order.
std::string run_event_json(const RunEvent& event);

// How many streams follow a run; shared by the run and every subscription of it.
class SubscriberCounter {
public:
    std::size_t value() const;
    void add();
    // The value before the release (the counter never goes below zero).
    std::size_t release();

private:
    mutable std::mutex mu_;
    std::size_t count_ = 0;
};

// The events recorded up to the moment of subscribing, then the live ones (their JSON texts).
// Releasing it gives back its place in the counter; the release that brings the counter to
// zero runs the action, once.
class RunSubscription {
public:
    RunSubscription(std::vector<RunEvent> events, async::BroadcastReceiver live,
                    std::shared_ptr<SubscriberCounter> counter, std::function<void()> last_action);
    RunSubscription(RunSubscription&&) noexcept = default;
    RunSubscription& operator=(RunSubscription&&) = delete;
    ~RunSubscription();

    std::vector<RunEvent> events;
    async::BroadcastReceiver live;

private:
    std::shared_ptr<SubscriberCounter> counter_;
    std::function<void()> last_action_;
};

class RunHistory {
public:
    static constexpr std::size_t kMaxEvents = 1024;
    static constexpr std::size_t kReserved = 64;
    // What each receiver of a run's live channel may have queued: a stream that falls further
    // behind loses its oldest events. As much as a /ws client may have queued, far more than a
    // socket's buffers hold, so that only a reader slower than the run loses.
    static constexpr std::size_t kLiveQueueBytes = std::size_t{16} << 20;
    static async::BroadcastSender live_channel() { return async::BroadcastSender::bounded_in_bytes(kLiveQueueBytes); }

    RunHistory();
    // Records the event (the oldest is dropped at the bound) and sends it on `live`.
    void push(const async::BroadcastSender& live, const RunEvent& event);
    RunSubscription snapshot(const async::BroadcastSender& live, std::shared_ptr<SubscriberCounter> counter,
                             std::function<void()> last_action = {});
    std::size_t size() const;

private:
    std::vector<RunEvent> ordered_locked() const;

    mutable std::mutex mu_;
    std::vector<RunEvent> ring_;  // grows to kMaxEvents, then wraps at `head_`
    std::size_t head_ = 0;        // the oldest event once the ring is full
};

}  // namespace tavik::pyapp
