/*
 * Answers tasks for the on-device agent with a short fixed stream: a starting text, then an error,
 * because creating the agent always fails. submit_task makes a queue, hands its sending end to a
 * detached coroutine and returns the receiving end at once. The queue closes when that coroutine
 * finishes and releases the sender.
 */
#include "tavik/gateway/tavik_native.hpp"

#include <boost/asio/this_coro.hpp>

#include "tavik/async/task.hpp"
#include "tavik/log/log.hpp"

namespace tavik::gateway {

namespace asio = boost::asio;
using records::AgentEvent;
using records::AgentEventKind;

namespace {

constexpr std::string_view kNativeTarget = "tavik::agent";
constexpr std::string_view kNativeAgent = "tavik_native";

// An agent needs a model provider, and none exists in this build.
Result<void> create_native_agent() { return fail(std::string(kNoModelProvider)); }

// Both parameters are taken by value because the coroutine is detached and outlives the
// submit_task call that started it.
asio::awaitable<void> run_native_task(std::string task_id, EventSender events) {
    TLOG_INFO(kNativeTarget, "executing native task", {"agent", kNativeAgent}, {"task_id", task_id});
    // A consumer that is gone changes nothing: the steps run to their end. (Each send is named
    // before it is awaited: HACKING.md, coroutine rule 1.)
    auto started = events.send(AgentEvent::text_delta("Task started..."));
    (void)co_await std::move(started);
    Result<void> agent = create_native_agent();
    // The error text is the prefix plus kNoModelProvider. The task id goes into the event too, so
    // a consumer can tell which task failed.
    if (!agent) {
        TLOG_ERROR(kNativeTarget, "failed to create agent", {"agent", kNativeAgent}, {"error", agent.error()},
                   {"task_id", task_id});
        auto failed = events.send(AgentEvent::of(
            AgentEventKind::Error,
            json::Value{{"message", "Failed to create agent: " + agent.error().message()}, {"task_id", task_id}}));
        (void)co_await std::move(failed);
    }
}

}  // namespace

TavikNativeBackend::TavikNativeBackend()
    : AgentBackendBase("tavik_native", {.tools = {"file_tool", "shell_tool", "git_tool"},
                                        .max_tokens = 8192,
                                        .streaming = true,
                                        .tool_use = true,
                                        .multi_turn = true,
                                        .requires_approval = true}) {}

asio::awaitable<Result<void>> TavikNativeBackend::start() {
    TLOG_INFO(kNativeTarget, "starting native agent", {"agent", kNativeAgent});
    running_ = true;
    TLOG_INFO(kNativeTarget, "native agent started", {"agent", kNativeAgent});
    co_return Result<void>{};
}

// Only the flag changes; a task already spawned still delivers its events.
asio::awaitable<Result<void>> TavikNativeBackend::stop() {
    TLOG_INFO(kNativeTarget, "stopping native agent", {"agent", kNativeAgent});
    running_ = false;
    TLOG_INFO(kNativeTarget, "native agent stopped", {"agent", kNativeAgent});
    co_return Result<void>{};
}

// Does not look at running_, and the task's content is used only for its length in the log.
asio::awaitable<Result<EventReceiver>> TavikNativeBackend::submit_task(AgentTask task) {
    const std::string task_id = task.id.to_string();
    TLOG_DEBUG(kNativeTarget, "submitting native task", {"agent", kNativeAgent}, {"task_id", task_id},
               {"session_id", task.session_id ? fmt::format("{}", *task.session_id) : std::string("none")},
               {"content_len", task.content.size()});
    const auto ex = co_await asio::this_coro::executor;
    // The capacity is far above the two events a task sends, so the coroutine does not have to
    // wait for a slow consumer.
    auto [events, receiver] = async::make_queue<AgentEvent>(ex, kEventCapacity);
    async::spawn(ex, kNativeTarget, run_native_task(task_id, std::move(events)));
    co_return std::move(receiver);
}

// Reports success although nothing is stopped, so a caller cannot take the result as proof that
// the task ended.
asio::awaitable<Result<void>> TavikNativeBackend::cancel_task(memory::Uuid task_id) {
    TLOG_WARN(kNativeTarget, "cancel native task not yet implemented", {"agent", kNativeAgent},
              {"task_id", task_id.to_string()});
    co_return Result<void>{};
}

}  // namespace tavik::gateway
