#include "tavik/websocket/handler.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "tavik/async/task.hpp"
#include "tavik/gateway/agent_gateway.hpp"
#include "tavik/json/writer.hpp"
#include "tavik/link/online.hpp"
#include "tavik/log/log.hpp"
#include "tavik/memory/memory.hpp"
#include "tavik/records/run_context.hpp"
#include "tavik/seed/frames.hpp"
#include "tavik/seed/link_client.hpp"
#include "tavik/state/app_state.hpp"
#include "tavik/websocket/chat.hpp"

namespace tavik::websocket {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kHandlerTarget = "tavik::websocket::handler";
// How long a client whose queue is full may take nothing before a task's events stop waiting for
// it: counted from its own last take, so a client that keeps reading, however slowly, is waited
// for; one that has stopped holds the task back for at most this.
constexpr std::chrono::milliseconds kSlowClientPatience{1000};

const json::Value* member(const json::Value& message, std::string_view key) {
    if (!message.is_object()) return nullptr;
    auto it = message.find(std::string(key));
    return it == message.end() ? nullptr : &*it;
}

void publish(const async::BroadcastSender& events, const json::Value& frame) {
    (void)events.send(json::write_compact(frame));  // nobody listening: the frame is dropped
}

// Until the gateway is in place nothing is registered, and every agent is unknown.
Error agent_not_found(const std::string& agent) { return Error(fmt::format("Agent '{}' not found", agent)); }

// Forwards one accepted task's events to every client until the backend lets go of its end. It
// does not belong to the connection that submitted the task and outlives it.
asio::awaitable<void> forward_agent_events(gateway::EventReceiver events_in, async::BroadcastSender events,
                                           std::string task_id) {
    while (true) {
        std::optional<records::AgentEvent> event = co_await events_in.recv();
        if (!event) co_return;
        std::string frame = json::write_compact(
            json::Value{{"event", records::write_agent_event(*event)}, {"task_id", task_id}, {"type", "agent_event"}});
        // The task goes at the pace of the client least behind, so a client that keeps up gets
        // every event of it; a slower one loses events from its own queue (one that has stopped
        // reading is later dropped by its write limit) while the others go on. With nobody
        // listening the frame is dropped.
        const std::size_t left_behind = co_await events.send_when_room(std::move(frame), kSlowClientPatience);
        if (left_behind > 0)
            TLOG_WARN(kHandlerTarget, "ws clients left behind by a task's events", {"task_id", task_id},
                      {"clients", left_behind}, {"patience_ms", kSlowClientPatience.count()});
    }
}

// The connection's messages are handled on its strand; a task's forwarder runs on a strand of
// its own over the plain loop, not queued behind the connection that happened to submit it.
asio::any_io_executor task_executor(asio::any_io_executor ex) {
    if (const auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>())
        return strand->get_inner_executor();
    return ex;
}

asio::awaitable<Result<void>> handle_task(const json::Value& message, const async::BroadcastSender& events,
                                          const std::shared_ptr<state::AppState>& state) {
    gateway::AgentTask task;
    task.id = memory::Uuid::v4();  // never the client's: every task gets a fresh id
    task.agent = string_member(message, "agent").value_or("");
    task.content = string_member(message, "content").value_or("");
    task.working_dir = string_member(message, "working_dir");
    task.session_id = unsigned_member(message, "session_id");
    const std::string task_id = task.id.to_string();
    const std::string agent = task.agent;
    TLOG_INFO(kHandlerTarget, "Task submission received", {"agent", agent}, {"content_len", task.content.size()});

    Result<gateway::EventReceiver> submitted = std::unexpected(agent_not_found(agent));
    {
        // Held while the backend accepts the task, as every gateway operation holds it.
        auto gw = co_await state->gateway().lock();
        if (*gw) {
            auto submitting = (*gw)->submit_task(std::move(task));
            submitted = co_await std::move(submitting);
        }
    }
    if (!submitted) {
        TLOG_ERROR(kHandlerTarget, "Failed to submit task", {"error", submitted.error()});
        publish(events, json::Value{{"data", {{"message", submitted.error().message()}}},
                                    {"event", "error"},
                                    {"task_id", task_id},
                                    {"type", "agent_event"}});
        co_return Result<void>{};
    }
    TLOG_INFO(kHandlerTarget, "Task submitted successfully", {"task_id", task_id});
    // Started first, so the agent's first events may reach the clients before "task_submitted".
    const asio::any_io_executor here = co_await asio::this_coro::executor;
    async::spawn(task_executor(here), kHandlerTarget, forward_agent_events(std::move(*submitted), events, task_id));
    publish(
        events,
        json::Value{
            {"data", {{"agent", agent}}}, {"event", "task_submitted"}, {"task_id", task_id}, {"type", "agent_event"}});
    co_return Result<void>{};
}

seed::WsInboundMessage cancel_request(const std::string& request_id) {
    return seed::RequestFrame{seed::ChatCompletionCancelReq{request_id}};
}

// Sends a cancel for each request over the link, under the link client's lock. Without a client
// only local state is cleaned.
asio::awaitable<void> send_cancels(const std::shared_ptr<state::AppState>& state,
                                   const std::vector<std::string>& request_ids) {
    auto client = co_await state->seed_client()->lock();
    if (!*client) {
        TLOG_WARN(kHandlerTarget, "Seed client not connected, cancel only cleans local state");
        co_return;
    }
    for (const auto& request_id : request_ids) {
        auto sending = (*client)->send(cancel_request(request_id));
        auto sent = co_await std::move(sending);
        if (!sent)
            TLOG_WARN(kHandlerTarget, "Failed to send cancel to seed", {"error", sent.error().display()},
                      {"request_id", request_id});
    }
}

asio::awaitable<Result<void>> handle_cancel(const json::Value& message, const async::BroadcastSender& events,
                                            const std::shared_ptr<state::AppState>& state,
                                            const std::shared_ptr<link::LinkState>& link) {
    const std::uint64_t session_id = unsigned_member(message, "session_id").value_or(0);
    const std::uint64_t node_id = unsigned_member(message, "node_id").value_or(0);
    if (node_id == 0) {
        TLOG_WARN(kHandlerTarget, "Cancel without node_id, ignored");
        co_return Result<void>{};
    }
    TLOG_INFO(kHandlerTarget, "Cancel request received", {"session_id", session_id}, {"node_id", node_id});
    const auto found = state->node_chat_requests(node_id);
    if (found.empty()) {
        TLOG_DEBUG(kHandlerTarget, "No active dispatches for node", {"node_id", node_id});
        co_return Result<void>{};
    }
    if (auto online = co_await link::ensure_seed_online(state, link); !online)
        TLOG_WARN(kHandlerTarget, "ensure_seed_online failed before chat_completion_cancel",
                  {"error", online.error().chain_text()});
    std::vector<std::string> seen;
    seen.reserve(found.size());
    for (const auto& [request_id, context] : found) seen.push_back(request_id);
    co_await send_cancels(state, seen);

    auto removed = state->remove_node_chat_requests(node_id);
    // Entries registered for the node since the first look are cancelled too: reporting them as
    // cancelled while the cloud keeps answering them would leave replies nobody waits for.
    std::vector<std::string> late;
    for (const auto& [request_id, context] : removed)
        if (std::ranges::find(seen, request_id) == seen.end()) late.push_back(request_id);
    if (!late.empty()) co_await send_cancels(state, late);

    for (const auto& [request_id, context] : removed)
        publish(events, json::Value{{"message_id", context.message_id.to_string()},
                                    {"model_id", context.model_id},
                                    {"node_id", context.node_id},
                                    {"session_id", context.session_id},
                                    {"status", "cancelled"},
                                    {"type", "node_done"}});
    publish(
        events,
        json::Value{{"node_id", node_id}, {"reason", "cancelled"}, {"session_id", session_id}, {"type", "node_done"}});
    co_return Result<void>{};
}

asio::awaitable<Result<void>> handle_approval_response(const json::Value& message,
                                                       const std::shared_ptr<state::AppState>& state,
                                                       const std::shared_ptr<link::LinkState>& link) {
    const std::string approval_id = string_member(message, "id").value_or("");
    const bool approved = bool_member(message, "approved").value_or(false);
    const std::string request_id = string_member(message, "request_id").value_or("");
    TLOG_INFO(kHandlerTarget, "Approval response received", {"approval_id", approval_id}, {"approved", approved},
              {"request_id", request_id});
    if (auto online = co_await link::ensure_seed_online(state, link); !online) {
        const std::string reason = online.error().chain_text();
        TLOG_ERROR(kHandlerTarget, "ensure_seed_online failed before approval_response", {"error", reason});
        co_return fail("seed offline: " + reason);
    }
    auto client = co_await state->seed_client()->lock();
    if (!*client) {
        TLOG_ERROR(kHandlerTarget, "Seed client not connected");
        co_return Result<void>{};
    }
    seed::WsInboundMessage frame = seed::RequestFrame{seed::ApprovalResponseReq{request_id, approval_id, approved}};
    auto sending = (*client)->send(std::move(frame));
    auto sent = co_await std::move(sending);
    if (!sent) {
        const std::string reason = sent.error().display();
        TLOG_ERROR(kHandlerTarget, "Failed to send approval_response to seed", {"error", reason});
        co_return fail("Failed to send approval response: " + reason);
    }
    TLOG_INFO(kHandlerTarget, "Approval response sent to seed");
    co_return Result<void>{};
}

}  // namespace

std::optional<std::string> string_member(const json::Value& message, std::string_view key) {
    const json::Value* v = member(message, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<std::uint64_t> unsigned_member(const json::Value& message, std::string_view key) {
    const json::Value* v = member(message, key);
    if (!v || !v->is_number_unsigned()) return std::nullopt;
    return v->get<std::uint64_t>();
}

std::optional<bool> bool_member(const json::Value& message, std::string_view key) {
    const json::Value* v = member(message, key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

asio::awaitable<Result<void>> handle_client_message(std::string text, const async::BroadcastSender& events,
                                                    const std::shared_ptr<state::AppState>& state,
                                                    const std::shared_ptr<link::LinkState>& link) {
    CO_TRY_LET(const json::Value message, json::parse_value(text));
    const std::string type = string_member(message, "type").value_or("");
    TLOG_DEBUG(kHandlerTarget, "Processing client message", {"message_type", type});
    // Exact names: "Chat" or "TASK" are unknown types.
    if (type == "chat") co_return co_await handle_chat_message(message, events, state, link);
    if (type == "task") co_return co_await handle_task(message, events, state);
    if (type == "cancel") co_return co_await handle_cancel(message, events, state, link);
    if (type == "approval_response") co_return co_await handle_approval_response(message, state, link);
    TLOG_DEBUG(kHandlerTarget, "Unknown message type", {"message_type", type});
    co_return Result<void>{};
}

}  // namespace tavik::websocket
