/*
 * Turns HTTP requests into calls on the shared agent gateway and its results into JSON. The four
 * agent handlers reach the gateway through a lock guard; the two task handlers touch no state and
 * answer with fixed content.
 */
#include "tavik/api/gateway_endpoints.hpp"

#include "tavik/api/common/error_reply.hpp"
#include "tavik/gateway/agent_gateway.hpp"
#include "tavik/log/log.hpp"
#include "tavik/state/app_state.hpp"

namespace tavik::api {
namespace asio = boost::asio;

namespace {
constexpr std::string_view kGatewayHttpTarget = "tavik::http::gateway";

// Only a string "id" of an object body counts; anything else is the empty id.
std::string body_agent_id(const json::Value& body) {
    // An array or a bare string as body leaves here with the empty id, which the handlers pass to
    // the gateway like another id.
    if (!body.is_object()) return {};
    auto it = body.find("id");
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Sets either "status" or "error", by the outcome: starting "a1" gives agent_id "a1", success true
// and status "started". On failure `done` is unused.
http::Response start_stop_reply(const std::string& id, const Result<void>& outcome, std::string_view done) {
    json::Value reply = json::Value::object();
    reply["agent_id"] = id;
    reply["success"] = outcome.has_value();
    if (outcome)
        reply["status"] = done;
    else
        reply["error"] = outcome.error().message();
    return json_reply(200, reply);
}
}  // namespace

asio::awaitable<http::Response> gateway_agents_list(StateRef state, http::Request&) {
    json::Value agents = json::Value::array();
    {
        // The guard lives in this block alone, so the gateway is free again before the reply is
        // put together.
        auto gw = co_await state->gateway().lock();
        for (const auto& status : (*gw)->list()) agents.push_back(gateway::write_agent_status(status));
    }
    json::Value reply = json::Value::object();
    reply["agents"] = std::move(agents);
    co_return json_reply(200, reply);
}

asio::awaitable<http::Response> gateway_agent_status(StateRef state, http::Request&, IdQuery query) {
    const std::string id = query.id.value_or("");
    // Declared outside the block so that the result outlives the lock.
    std::optional<gateway::AgentStatus> status;
    {
        auto gw = co_await state->gateway().lock();
        status = (*gw)->status(id);
    }
    if (status) co_return json_reply(200, gateway::write_agent_status(*status));
    json::Value reply = json::Value::object();
    reply["error"] = "Agent not found";
    reply["id"] = id;
    co_return json_reply(200, reply);
}

asio::awaitable<http::Response> gateway_agent_start(StateRef state, http::Request&, json::Value body) {
    const std::string id = body_agent_id(body);
    TLOG_INFO(kGatewayHttpTarget, "Starting agent via HTTP", {"agent_id", id});
    auto gw = co_await state->gateway().lock();  // held across the backend's start
    auto outcome = co_await (*gw)->start_agent(id);
    co_return start_stop_reply(id, outcome, "started");
}

asio::awaitable<http::Response> gateway_agent_stop(StateRef state, http::Request&, json::Value body) {
    const std::string id = body_agent_id(body);
    TLOG_INFO(kGatewayHttpTarget, "Stopping agent via HTTP", {"agent_id", id});
    // Held until the handler returns, so other requests that need the gateway wait while the
    // backend stops.
    auto gw = co_await state->gateway().lock();
    auto outcome = co_await (*gw)->stop_agent(id);
    co_return start_stop_reply(id, outcome, "stopped");
}

// Gives clients a well-formed empty list, with a total that matches it.
asio::awaitable<http::Response> gateway_tasks_list(StateRef, http::Request&) {
    json::Value reply = json::Value::object();
    reply["tasks"] = json::Value::array();
    reply["total"] = 0;
    co_return json_reply(200, reply);
}

// The id is echoed without a lookup, so "unknown" is the answer for any id, and a missing one
// comes back as an empty string.
asio::awaitable<http::Response> gateway_task_status(StateRef, http::Request&, IdQuery query) {
    json::Value reply = json::Value::object();
    reply["id"] = query.id.value_or("");
    reply["status"] = "unknown";
    co_return json_reply(200, reply);
}

}  // namespace tavik::api
