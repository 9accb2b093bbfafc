#pragma once
// The registry of agent backends, keyed by their ids (exact byte comparison). The daemon keeps it
// in its shared state behind an async lock that every caller holds across the awaited start, stop
// and submit, so gateway operations never overlap.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavik/error.hpp"
#include "tavik/gateway/agent_backend.hpp"
#include "tavik/json/value.hpp"

namespace tavik::gateway {

struct AgentStatus {
    std::string id;
    AgentCapabilities capabilities;
    bool is_running = false;
};

// {"capabilities":{"multi_turn":…,"requires_approval":…,"streaming":…,"tool_use":…},"id":…,"is_running":…}
json::Value write_agent_status(const AgentStatus& status);

class AgentGateway {
public:
    // Takes ownership; an entry with the same id is replaced (and the old backend destroyed).
    void register_backend(std::unique_ptr<AgentBackend> backend);

    // Errors: "Agent '<id>' not found"; otherwise the backend's own error, unchanged.
    boost::asio::awaitable<Result<void>> start_agent(std::string_view id);
    boost::asio::awaitable<Result<void>> stop_agent(std::string_view id);
    // Errors: "Agent '<agent>' not found", "Agent '<agent>' is not running" (backend not called).
    boost::asio::awaitable<Result<EventReceiver>> submit_task(AgentTask task);

    // Every backend's `stop_tasks`, one after the other.
    boost::asio::awaitable<void> stop_tasks();

    std::optional<AgentStatus> status(std::string_view id) const;
    std::vector<AgentStatus> list() const;  // in no particular order
    std::size_t size() const { return backends_.size(); }

private:
    AgentBackend* find(std::string_view id) const;
    std::unordered_map<std::string, std::unique_ptr<AgentBackend>> backends_;
};

}  // namespace tavik::gateway
