#include "tavik/api/do_endpoint/intent_events.hpp"

#include <array>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "tavik/api/common/reply_builders.hpp"
#include "tavik/async/task.hpp"
#include "tavik/json/writer.hpp"
#include "tavik/pyapp/run_table.hpp"

namespace tavik::api::do_endpoint {

namespace asio = boost::asio;

// The run a stream ends with: written by the producer before it ends, read by the source once
// the producer's queue has given its end (the queue's channel orders the two).
struct RunHandover {
    struct Run {
        RunsRef runs;
        std::string run_id;
        pyapp::RunSubscription subscription;
        std::size_t sent = 0;  // of the recorded events
        bool ended = false;
        RunStreamLoss loss;
    };
    std::optional<Run> run;
};

namespace {

// Where the run part of an intent stream logs.
constexpr std::string_view kRunStreamTarget = "tavik::http::do_endpoint::sse_running";

constexpr std::array<std::string_view, 4> kRunEventNames = {"started", "text_delta", "closed", "failed"};
static_assert(std::variant_size_v<pyapp::RunEvent> == kRunEventNames.size());

// The producer's queue holds one event: the producer runs at most one event ahead of the
// writer, which already batches what is waiting.
constexpr std::size_t kIntentQueue = 1;

// The producer of one stream, started at the first pull and aborted with the source.
struct LazyProducer {
    IntentProducer producer;
    std::string target;
    std::optional<async::QueueReceiver<SseEvent>> rx;
    bool produced = false;  // the producer has ended and its queue is drained
    std::shared_ptr<RunHandover> handover;
    async::TaskHandle task;

    ~LazyProducer() { task.abort(); }
};

// Holds the producer (and so its lambda's captures) for as long as its coroutine runs.
asio::awaitable<void> run_intent_producer(IntentProducer producer, IntentSink sink) {
    auto running = producer(std::move(sink));
    co_await std::move(running);
}

// The next event of a followed run, or nullopt once it has ended.
asio::awaitable<std::optional<SseEvent>> next_run_event(RunHandover::Run& run) {
    if (run.ended) co_return std::nullopt;
    SseEvent event;
    if (run.sent < run.subscription.events.size()) {
        const pyapp::RunEvent& recorded = run.subscription.events[run.sent++];
        event = {std::string(run_event_name(recorded)), pyapp::run_event_json(recorded)};
    } else {
        auto receiving = run_live_event_next(run.subscription.live, run.loss);
        std::optional<std::string> text = co_await std::move(receiving);
        if (!text) {
            run.ended = true;  // the channel closed: the run's closer is done with it
            co_return std::nullopt;
        }
        event.event = std::string(run_event_name_of_json(*text));
        event.data = std::move(*text);
    }
    if (is_terminal_run_event(*event.event)) {
        run.ended = true;
        (void)run.runs->remove_run(run.run_id);  // the record goes with the last reference
    }
    co_return event;
}

}  // namespace

std::string_view run_event_name(const pyapp::RunEvent& event) { return kRunEventNames[event.index()]; }

std::string_view run_event_name_of_json(std::string_view json) {
    constexpr std::string_view kPrefix = R"({"type":")";
    if (!json.starts_with(kPrefix)) return {};
    json.remove_prefix(kPrefix.size());
    const auto end = json.find('"');
    return end == std::string_view::npos ? std::string_view{} : json.substr(0, end);
}

bool is_terminal_run_event(std::string_view name) { return name == kRunEventNames[2] || name == kRunEventNames[3]; }

SseEvent json_event(std::string name, const json::Value& data) { return {std::move(name), json::write_compact(data)}; }

SseEvent progress_event(const json::Value& data) { return json_event("do_progress", data); }

SseEvent failed_event(std::string message) {
    return json_event("failed", json::Value{{"message", std::move(message)}});
}

asio::awaitable<bool> IntentSink::send(SseEvent event) const {
    auto sending = tx_.send(std::move(event));
    co_return co_await std::move(sending);
}

void IntentSink::follow_run(RunsRef runs, std::string run_id, pyapp::RunSubscription subscription) const {
    RunStreamLoss loss{kRunStreamTarget, run_id};
    handover_->run.emplace(
        RunHandover::Run{std::move(runs), std::move(run_id), std::move(subscription), 0, false, std::move(loss)});
}

SseSource intent_source(IntentProducer producer, std::string_view target) {
    auto lazy = std::make_shared<LazyProducer>();
    lazy->producer = std::move(producer);
    lazy->target = std::string(target);
    lazy->handover = std::make_shared<RunHandover>();
    return [lazy]() -> asio::awaitable<std::optional<SseEvent>> {
        if (!lazy->rx) {
            auto ex = co_await asio::this_coro::executor;
            auto [tx, rx] = async::make_queue<SseEvent>(ex, kIntentQueue);
            lazy->rx.emplace(std::move(rx));
            IntentSink sink(std::move(tx), lazy->handover);
            lazy->task = async::spawn(ex, lazy->target,
                                      run_intent_producer(std::exchange(lazy->producer, {}), std::move(sink)));
        }
        if (!lazy->produced) {
            auto next = lazy->rx->recv();
            std::optional<SseEvent> event = co_await std::move(next);
            if (event) co_return std::move(event);
            lazy->produced = true;
        }
        if (!lazy->handover->run) co_return std::nullopt;
        auto following = next_run_event(*lazy->handover->run);
        co_return co_await std::move(following);
    };
}

}  // namespace tavik::api::do_endpoint
