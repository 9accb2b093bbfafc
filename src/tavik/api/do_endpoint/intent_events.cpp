#include "tavik/api/do_endpoint/intent_events.hpp"

#include <array>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "tavik/async/task.hpp"
#include "tavik/json/writer.hpp"
#include "tavik/pyapp/run_table.hpp"

namespace tavik::api::do_endpoint {

namespace asio = boost::asio;

namespace {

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
    async::TaskHandle task;

    ~LazyProducer() { task.abort(); }
};

// Holds the producer (and so its lambda's captures) for as long as its coroutine runs.
asio::awaitable<void> run_intent_producer(IntentProducer producer, IntentSink sink) {
    auto running = producer(std::move(sink));
    co_await std::move(running);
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

SseSource intent_source(IntentProducer producer, std::string_view target) {
    auto lazy = std::make_shared<LazyProducer>();
    lazy->producer = std::move(producer);
    lazy->target = std::string(target);
    return [lazy]() -> asio::awaitable<std::optional<SseEvent>> {
        if (!lazy->rx) {
            auto ex = co_await asio::this_coro::executor;
            auto [tx, rx] = async::make_queue<SseEvent>(ex, kIntentQueue);
            lazy->rx.emplace(std::move(rx));
            lazy->task = async::spawn(
                ex, lazy->target, run_intent_producer(std::exchange(lazy->producer, {}), IntentSink(std::move(tx))));
        }
        auto next = lazy->rx->recv();
        co_return co_await std::move(next);
    };
}

asio::awaitable<bool> forward_run_events(const IntentSink& out, RunsRef runs, std::string run_id,
                                         pyapp::RunSubscription subscription) {
    for (const auto& event : subscription.events) {
        const std::string_view name = run_event_name(event);
        auto sending = out.send({std::string(name), pyapp::run_event_json(event)});
        if (!co_await std::move(sending)) co_return false;
        if (is_terminal_run_event(name)) {
            (void)runs->remove_run(run_id);  // the record goes with the last reference
            co_return true;
        }
    }
    while (true) {
        auto receiving = subscription.live.recv();
        async::BroadcastItem item = co_await std::move(receiving);
        if (std::holds_alternative<async::Lagged>(item)) continue;
        if (std::holds_alternative<async::Closed>(item)) co_return true;
        std::string text = std::move(std::get<std::string>(item));
        const std::string name(run_event_name_of_json(text));
        auto sending = out.send({name, std::move(text)});
        if (!co_await std::move(sending)) co_return false;
        if (is_terminal_run_event(name)) {
            (void)runs->remove_run(run_id);
            co_return true;
        }
    }
}

}  // namespace tavik::api::do_endpoint
