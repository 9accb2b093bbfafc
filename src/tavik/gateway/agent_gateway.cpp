/*
 * Routes calls to the agent backend registered under an id and makes the checks that come before a
 * backend is involved. Start, stop and submit follow one path: look the id up, answer from the
 * running flag where that is enough, and otherwise await the backend and pass its result up. The
 * flag belongs to the backend, so the gateway keeps no run state of its own.
 */
#include "tavik/gateway/agent_gateway.hpp"

#include <fmt/format.h>

#include "tavik/log/log.hpp"

namespace tavik::gateway {
namespace asio = boost::asio;

namespace {
constexpr std::string_view kGatewayTarget = "tavik::gateway";

std::unexpected<Error> not_found(std::string_view id) { return failf("Agent '{}' not found", id); }
}  // namespace

// Leaves out tools and max_tokens. The order of the assignments does not matter: the written text
// has its keys sorted, with multi_turn before streaming.
json::Value write_agent_status(const AgentStatus& status) {
    json::Value caps = json::Value::object();
    caps["streaming"] = status.capabilities.streaming;
    caps["tool_use"] = status.capabilities.tool_use;
    caps["multi_turn"] = status.capabilities.multi_turn;
    caps["requires_approval"] = status.capabilities.requires_approval;
    json::Value out = json::Value::object();
    out["id"] = status.id;
    out["is_running"] = status.is_running;
    out["capabilities"] = std::move(caps);
    return out;
}

asio::awaitable<void> AgentBackend::stop_tasks() { co_return; }

asio::awaitable<void> AgentGateway::stop_tasks() {
    for (const auto& [id, backend] : backends_) {
        auto stopping = backend->stop_tasks();
        co_await std::move(stopping);
    }
}

void AgentGateway::register_backend(std::unique_ptr<AgentBackend> backend) {
    std::string id = backend->id();
    // Logged before the id is moved into the map. If the key exists, the assignment below destroys
    // the old backend without calling its stop.
    TLOG_INFO(kGatewayTarget, "registering agent backend", {"agent_id", id});
    backends_[std::move(id)] = std::move(backend);
}

// The map keeps ownership: the pointer holds until the id is registered again, so it must not be
// kept beyond the caller's lock.
AgentBackend* AgentGateway::find(std::string_view id) const {
    auto it = backends_.find(std::string(id));
    return it == backends_.end() ? nullptr : it->second.get();
}

// Starting a running agent succeeds without a call to the backend. The id is a view read again
// after the await, so the caller's string must live until then.
asio::awaitable<Result<void>> AgentGateway::start_agent(std::string_view id) {
    AgentBackend* backend = find(id);
    if (!backend) co_return not_found(id);
    if (backend->is_running()) co_return Result<void>{};
    TLOG_INFO(kGatewayTarget, "starting agent", {"agent_id", id});
    CO_TRY_VOID(co_await backend->start());
    TLOG_INFO(kGatewayTarget, "agent started", {"agent_id", id});
    co_return Result<void>{};
}

asio::awaitable<Result<void>> AgentGateway::stop_agent(std::string_view id) {
    AgentBackend* backend = find(id);
    if (!backend) co_return not_found(id);
    if (!backend->is_running()) co_return Result<void>{};
    TLOG_INFO(kGatewayTarget, "stopping agent", {"agent_id", id});
    CO_TRY_VOID(co_await backend->stop());
    TLOG_INFO(kGatewayTarget, "agent stopped", {"agent_id", id});
    co_return Result<void>{};
}

asio::awaitable<Result<EventReceiver>> AgentGateway::submit_task(AgentTask task) {
    AgentBackend* backend = find(task.agent);
    if (!backend) co_return not_found(task.agent);
    if (!backend->is_running()) co_return failf("Agent '{}' is not running", task.agent);
    TLOG_INFO(kGatewayTarget, "submitting task to agent", {"agent_id", task.agent}, {"task_id", task.id.to_string()});
    // Moved last, since the checks and the log line read the task's agent and id.
    co_return co_await backend->submit_task(std::move(task));
}

std::optional<AgentStatus> AgentGateway::status(std::string_view id) const {
    AgentBackend* backend = find(id);
    if (!backend) return std::nullopt;
    return AgentStatus{backend->id(), backend->capabilities(), backend->is_running()};
}

std::vector<AgentStatus> AgentGateway::list() const {
    std::vector<AgentStatus> out;
    out.reserve(backends_.size());
    for (const auto& [id, backend] : backends_)
        out.push_back(AgentStatus{backend->id(), backend->capabilities(), backend->is_running()});
    return out;
}

}  // namespace tavik::gateway
