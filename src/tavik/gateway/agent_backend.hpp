#pragma once
// What every agent backend offers the gateway: a fixed id, its capabilities, start and stop
// (called with the gateway lock held, so a backend needs no lock of its own for them), and task
// submission, which hands back the receiving end of the task's event queue as soon as the task is
// under way. The producer pushes events in order, waits while the queue is full, and releases its
// end when it is done; pushes after the receiver is gone fail quietly.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavik/async/queue.hpp"
#include "tavik/error.hpp"
#include "tavik/json/value.hpp"
#include "tavik/memory/memory.hpp"
#include "tavik/records/run_context.hpp"

namespace tavik::gateway {

struct AgentCapabilities {
    std::vector<std::string> tools;
    std::optional<std::uint32_t> max_tokens;  // carried, not used by the gateway
    bool streaming = false;
    bool tool_use = false;
    bool multi_turn = false;
    bool requires_approval = false;
};

struct AgentTask {
    memory::Uuid id;
    std::string agent;
    std::string content = {};
    std::optional<std::string> working_dir = {};  // none: the backend's default
    std::optional<std::uint64_t> session_id = {};
    std::optional<json::Value> metadata = {};
};

using EventSender = async::QueueSender<records::AgentEvent>;
using EventReceiver = async::QueueReceiver<records::AgentEvent>;

class AgentBackend {
public:
    virtual ~AgentBackend() = default;

    virtual const std::string& id() const = 0;
    virtual AgentCapabilities capabilities() const = 0;
    virtual boost::asio::awaitable<Result<void>> start() = 0;
    virtual boost::asio::awaitable<Result<void>> stop() = 0;
    virtual bool is_running() const = 0;
    virtual boost::asio::awaitable<Result<EventReceiver>> submit_task(AgentTask task) = 0;
    virtual boost::asio::awaitable<Result<void>> cancel_task(memory::Uuid task_id) = 0;
    // At the daemon's shutdown: ends the tasks this backend still runs on the daemon's loop and
    // waits for them, for a bounded time. Nothing to do for a backend that runs none.
    virtual boost::asio::awaitable<void> stop_tasks();
};

// The part every backend keeps alike: its id and capabilities, fixed at construction, and the
// running flag that its start and stop set.
class AgentBackendBase : public AgentBackend {
public:
    const std::string& id() const final { return id_; }
    AgentCapabilities capabilities() const final { return capabilities_; }
    bool is_running() const final { return running_; }

protected:
    AgentBackendBase(std::string id, AgentCapabilities capabilities)
        : id_(std::move(id)), capabilities_(std::move(capabilities)) {}

    const std::string id_;
    const AgentCapabilities capabilities_;
    bool running_ = false;
};

}  // namespace tavik::gateway
