/*
 * Runs agent tasks in the cloud over a shared link and turns the responses into a stream of
 * events. Submitting brings the link up, records the task's request id in a table and spawns a
 * detached coroutine, which subscribes, sends the request and relays mapped responses until a
 * terminal event, a long silence, a closed subscription or a departed consumer ends it. The
 * backend and those coroutines share the table, which lets a cancel name the request its task was
 * sent under. The subscription has to exist before the request is sent, and the table entry before
 * the coroutine is spawned.
 */
#include "tavik/gateway/tavik_cloud.hpp"

#include <mutex>
#include <unordered_map>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavik/async/task.hpp"
#include "tavik/json/writer.hpp"
#include "tavik/log/log.hpp"
#include "tavik/seed/request_id.hpp"

namespace tavik::gateway {

namespace asio = boost::asio;
using records::AgentEvent;
using records::AgentEventKind;

namespace {

constexpr std::string_view kCloudTarget = "tavik::gateway::tavik_cloud";

AgentEvent cloud_error_event(std::string message) {
    return AgentEvent::of(AgentEventKind::Error, json::Value{{"message", std::move(message)}});
}

// Waits for room; false once the consumer is gone. (The send is named before it is awaited:
// HACKING.md, coroutine rule 1.)
asio::awaitable<bool> push_cloud_event(const EventSender& events, AgentEvent event) {
    auto pushing = events.send(std::move(event));
    co_return co_await std::move(pushing);
}

// Gives nothing for a value that is not an object, a missing key or a member of another type, so
// callers can pass JSON they have not checked: {"model": 7} asked for "model" yields nullopt.
std::optional<std::string> string_of(const json::Value& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Picks the event kind by name and decides whether the task is over. run_cloud_task stops after
// passing on a terminal event, so a name wrongly marked terminal cuts the stream short, and an
// ending left unmarked keeps the pump waiting for the idle limit or the end of the subscription.
CloudEvent from_cloud_agent_event(const seed::CloudAgentEvent& e) {
    const std::string& name = e.event;
    // Both helpers pass the data through unchanged and differ only in the terminal flag.
    auto copy = [&](AgentEventKind kind) { return CloudEvent{AgentEvent::of(kind, e.data), false}; };
    auto last = [&](AgentEventKind kind) { return CloudEvent{AgentEvent::of(kind, e.data), true}; };
    if (name == "device_preparing") return copy(AgentEventKind::DevicePreparing);
    if (name == "device_ready") return copy(AgentEventKind::DeviceReady);
    if (name == "text_delta") {
        // The text may be a bare string or sit inside an object: "hi" and {"text": "hi"} both give
        // "hi". With any other shape the text stays empty, and the empty delta is still an event.
        std::string text;
        if (e.data.is_string())
            text = e.data.get<std::string>();
        else if (auto inner = string_of(e.data, "text"))
            text = std::move(*inner);
        return {AgentEvent::text_delta(std::move(text)), false};
    }
    if (name == "tool_start") return copy(AgentEventKind::ToolCallStart);
    if (name == "tool_done") return copy(AgentEventKind::ToolCallDone);
    if (name == "tool_executed") return copy(AgentEventKind::ToolExecuted);
    if (name == "done" || name == "complete" || name == "task_completed") return last(AgentEventKind::TaskCompleted);
    if (name == "task_cancelled") return last(AgentEventKind::TaskCancelled);
    if (name == "error") return last(AgentEventKind::Error);
    // The name itself serves as the error code: not_found gives the message "Resume failed:
    // not_found", with the cloud's own data kept beside it.
    if (name == "not_found" || name == "buffer_truncated")
        return {AgentEvent::of(AgentEventKind::Error,
                               json::Value{{"error", name}, {"message", "Resume failed: " + name}, {"data", e.data}}),
                true};
    // A name this side does not know still reaches the user, as text.
    return {AgentEvent::text_delta(fmt::format("[{}] {}", name, json::write_compact(e.data))), false};
}

// What one task's pump owns; nothing of the backend itself, which may be replaced meanwhile.
struct CloudTaskRun {
    std::shared_ptr<CloudLink> link;
    // The same table cancel_task reads. Sharing it lets a pump remove its entry even when the
    // backend is already gone.
    std::shared_ptr<TavikCloudBackend::RunningTasks> tasks;
    std::string task_id;
    seed::CloudAgentTaskReq request;
    // Moved in by submit_task. Its release at the end of the pump closes the queue, which is how
    // the consumer learns that nothing more will come.
    EventSender events;
    std::chrono::milliseconds idle_limit;
};

}  // namespace

// Written by submit_task and by pumps that end, read by cancel_task. Each method locks for a
// single map operation, so the mutex is not held across a co_await.
class TavikCloudBackend::RunningTasks {
public:
    void insert(const std::string& task_id, const std::string& request_id) {
        std::lock_guard lock(mu_);
        // A task id submitted again takes over the entry, so a later cancel names the newer
        // request.
        map_.insert_or_assign(task_id, request_id);
    }
    void erase(const std::string& task_id) {
        std::lock_guard lock(mu_);
        map_.erase(task_id);
    }
    // Returns a copy, since a reference into the map could dangle once the lock is released and a
    // pump erases the entry.
    std::optional<std::string> find(const std::string& task_id) const {
        std::lock_guard lock(mu_);
        auto it = map_.find(task_id);
        if (it == map_.end()) return std::nullopt;
        return it->second;
    }

private:
    mutable std::mutex mu_;
    std::unordered_map<std::string, std::string> map_;
};

namespace {

// Takes its state by value because it runs detached: submit_task has usually returned long before
// it ends. Failures are reported to the consumer as an error event, not to a caller.
asio::awaitable<void> run_cloud_task(CloudTaskRun run) {
    using namespace asio::experimental::awaitable_operators;
    const std::string request_id = run.request.request_id;
    const auto ex = co_await asio::this_coro::executor;
    // Subscribed before the request leaves: an answer that comes back at once has a listener.
    async::QueueReceiver<seed::ResponsePayload> responses = run.link->subscribe(ex, request_id);
    // Every end removes the subscription and the task's entry before the event queue closes (the
    // sender is released after the locals), so a consumer that sees the end finds both gone.
    struct Leave {
        CloudTaskRun& run;
        const std::string& request_id;
        // Declared after the receiver and so destroyed before it: the link drops the subscription
        // while the receiving end still exists. Being a destructor, it covers each co_return below
        // and an exception as well.
        ~Leave() {
            run.link->unsubscribe(request_id);
            run.tasks->erase(run.task_id);
        }
    } leave{run, request_id};

    auto sending = run.link->send(seed::RequestPayload{run.request});
    std::optional<Result<void>> sent = co_await std::move(sending);
    // Two layers of failure: an empty optional means there was no client to send through, while a
    // held error means the send itself failed.
    if (!sent) {
        TLOG_ERROR(kCloudTarget, "Seed client not connected");
        auto pushing = push_cloud_event(run.events, cloud_error_event("Seed server not connected"));
        (void)co_await std::move(pushing);  // the end either way
        co_return;
    }
    if (!*sent) {
        TLOG_ERROR(kCloudTarget, "Failed to send cloud_agent_task to seed", {"error", sent->error()});
        auto pushing = push_cloud_event(run.events,
                                        cloud_error_event("Failed to send task to seed: " + sent->error().message()));
        (void)co_await std::move(pushing);  // the end either way
        co_return;
    }
    TLOG_INFO(kCloudTarget, "Cloud task submitted to seed", {"task_id", run.task_id}, {"request_id", request_id});

    asio::steady_timer idle(ex);
    while (true) {
        // Counted from the last response, skipped ones included.
        idle.expires_after(run.idle_limit);
        auto response_in = responses.recv();
        auto expiry = idle.async_wait(asio::as_tuple(asio::use_awaitable));
        // Whichever finishes first wins and the other is cancelled; index 0 is the response, index
        // 1 the timer. as_tuple makes the cancelled wait finish with an error code instead of an
        // exception.
        auto next = co_await (std::move(response_in) || std::move(expiry));
        if (next.index() == 1) {
            TLOG_WARN(kCloudTarget, "Cloud task event stream timeout");
            auto pushing = push_cloud_event(run.events, cloud_error_event("Cloud task timeout after 5 minutes"));
            (void)co_await std::move(pushing);  // the end either way
            co_return;
        }
        std::optional<seed::ResponsePayload>& response = std::get<0>(next);
        // A closed subscription ends the stream without an error event, so the consumer sees only
        // the queue close.
        if (!response) {
            TLOG_INFO(kCloudTarget, "Event subscription channel closed");
            co_return;
        }
        std::optional<CloudEvent> mapped = map_cloud_response(*response);
        if (!mapped) {
            TLOG_DEBUG(kCloudTarget, "Ignoring non-cloud response in cloud event stream");
            continue;
        }
        auto pushing = push_cloud_event(run.events, std::move(mapped->event));
        // Waits while the queue is full, which holds back further reads from the subscription.
        // That wait does not count towards the idle limit, as the timer is set again at the top of
        // the loop.
        const bool delivered = co_await std::move(pushing);
        if (mapped->terminal || !delivered) co_return;
    }
}

}  // namespace

// Chosen by the payload's type alone; matching a response to its task is left to the subscription.
// A chat error is terminal, just like the cloud's own "error" event.
std::optional<CloudEvent> map_cloud_response(const seed::ResponsePayload& response) {
    if (const auto* e = std::get_if<seed::CloudAgentEvent>(&response)) return from_cloud_agent_event(*e);
    if (const auto* e = std::get_if<seed::ChatErrorPayload>(&response))
        return CloudEvent{
            AgentEvent::of(AgentEventKind::Error, json::Value{{"error", e->error}, {"message", e->message}}), true};
    return std::nullopt;
}

seed::CloudAgentTaskReq cloud_task_request(const AgentTask& task, std::string request_id) {
    seed::CloudAgentTaskReq req{std::move(request_id), task.content, task.session_id, std::nullopt, std::nullopt};
    // Metadata {"device_id": "d1", "model": 7} gives the device id "d1" and no model: a member of
    // the wrong type is dropped silently, not rejected.
    if (task.metadata) {
        req.device_id = string_of(*task.metadata, "device_id");
        req.model = string_of(*task.metadata, "model");
    }
    return req;
}

// The table is created here and lives as long as the backend or any pump holding a share of it.
// make_shared needs the complete type, so RunningTasks must be defined above this point.
TavikCloudBackend::TavikCloudBackend(std::shared_ptr<CloudLink> link, std::chrono::milliseconds idle_limit)
    : AgentBackendBase("tavik_cloud", {.tools = {"file_tool", "shell_tool", "git_tool"},
                                       .max_tokens = 16384,
                                       .streaming = true,
                                       .tool_use = true,
                                       .multi_turn = true,
                                       .requires_approval = false}),
      link_(std::move(link)),
      idle_limit_(idle_limit),
      tasks_(std::make_shared<RunningTasks>()) {}

asio::awaitable<Result<void>> TavikCloudBackend::start() {
    TLOG_INFO(kCloudTarget, "Starting Tavik Cloud Agent");
    // Awaited as a statement of its own (HACKING.md, coroutine rule 2).
    auto checking = link_->has_client();
    const bool signed_in = co_await std::move(checking);
    // Only a warning: submit_task brings the link up itself, so the backend can start before
    // anyone is connected.
    if (!signed_in)
        TLOG_WARN(kCloudTarget, "Seed client not initialized, cloud agent may not function until connected");
    running_ = true;
    TLOG_INFO(kCloudTarget, "Tavik Cloud Agent started");
    co_return Result<void>{};
}

// Clears the flag and nothing more. Pumps already spawned hold their own shares of the link and
// the table and run on to their usual end.
asio::awaitable<Result<void>> TavikCloudBackend::stop() {
    TLOG_INFO(kCloudTarget, "Stopping Tavik Cloud Agent");
    running_ = false;
    TLOG_INFO(kCloudTarget, "Tavik Cloud Agent stopped");
    co_return Result<void>{};
}

asio::awaitable<Result<EventReceiver>> TavikCloudBackend::submit_task(AgentTask task) {
    const auto ex = co_await asio::this_coro::executor;
    auto [events, receiver] = async::make_queue<records::AgentEvent>(ex, kEventCapacity);
    const std::string task_id = task.id.to_string();
    TLOG_INFO(kCloudTarget, "Submitting task to Cloud Agent via seed", {"task_id", task_id});
    // Done before a request id is made or the table is touched, so a task that fails here leaves
    // no entry behind.
    auto bringing_up = link_->ensure_online();
    if (Result<void> online = co_await std::move(bringing_up); !online) {
        TLOG_ERROR(kCloudTarget, "ensure_seed_online failed before cloud_agent_task", {"error", online.error()});
        // The queue has room for it; the sender goes with this scope, so the event is its last.
        auto pushing = push_cloud_event(events, cloud_error_event("seed offline: " + online.error().chain_text()));
        (void)co_await std::move(pushing);  // there is room: the queue is new
        co_return std::move(receiver);
    }
    std::string request_id = seed::new_request_id();
    // Entered before the spawn, so that a cancel arriving right after this returns finds the id,
    // and so that the pump's erase cannot come before the insert.
    tasks_->insert(task_id, request_id);
    CloudTaskRun run{link_,      tasks_, task_id, cloud_task_request(task, std::move(request_id)), std::move(events),
                     idle_limit_};
    async::spawn(ex, kCloudTarget, run_cloud_task(std::move(run)));
    // A structured binding is not moved implicitly on return, so the move is written out.
    co_return std::move(receiver);
}

asio::awaitable<Result<void>> TavikCloudBackend::cancel_task(memory::Uuid task_id) {
    const std::string id = task_id.to_string();
    TLOG_WARN(kCloudTarget, "Cancelling cloud task via seed", {"task_id", id});
    auto bringing_up = link_->ensure_online();
    // Not a reason to give up: the send below is still tried and decides the outcome.
    if (Result<void> online = co_await std::move(bringing_up); !online)
        TLOG_WARN(kCloudTarget, "ensure_seed_online failed before cloud_agent_cancel", {"error", online.error()});
    // The running task's own request id names the task to the cloud; an unknown task gets a
    // fresh one, as there is nothing better to name.
    std::optional<std::string> known = tasks_->find(id);
    std::string request_id = known ? std::move(*known) : seed::new_request_id();
    auto sending = link_->send(seed::RequestPayload{seed::CloudAgentCancelReq{std::move(request_id)}});
    std::optional<Result<void>> sent = co_await std::move(sending);
    // Reported as success, since having no client is only logged; a send that was tried and failed
    // is returned as an error.
    if (!sent) {
        TLOG_WARN(kCloudTarget, "Cannot cancel: seed client not connected");
        co_return Result<void>{};
    }
    if (!*sent) co_return fail("Failed to send cancel request: " + sent->error().message());
    TLOG_INFO(kCloudTarget, "Cloud task cancel request sent", {"task_id", id});
    co_return Result<void>{};
}

}  // namespace tavik::gateway
