#pragma once
// The product's cloud agent: a task goes to the cloud service over the link as a
// "cloud_agent_task" request, and the link's responses to that request come back as the task's
// events. `submit_task` only makes sure the link is up and hands out the event queue; a detached
// task sends the request and pumps the responses until a terminal event, the idle limit or the
// end of the subscription.
//
// Only the unified product backend (tavik_backend.hpp) holds one; it is never in the gateway.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "tavik/gateway/agent_backend.hpp"
#include "tavik/gateway/cloud_link.hpp"
#include "tavik/seed/frames.hpp"
#include "tavik/seed/payloads.hpp"

namespace tavik::gateway {

// A response turned into an event, and whether it ends the task.
struct CloudEvent {
    records::AgentEvent event;
    bool terminal = false;
};

// The event a response gives; none for the responses the agent skips (chat chunks and
// completions, approval results).
std::optional<CloudEvent> map_cloud_response(const seed::ResponsePayload& response);

// The request for `task`: deviceId and model come from the metadata members "device_id" and
// "model" when those are strings.
seed::CloudAgentTaskReq cloud_task_request(const AgentTask& task, std::string request_id);

class TavikCloudBackend final : public AgentBackendBase {
public:
    static constexpr std::size_t kEventCapacity = 100;
    static constexpr std::chrono::milliseconds kIdleLimit{300'000};

    // `idle_limit`: the longest wait for the next response (tests shorten it).
    explicit TavikCloudBackend(std::shared_ptr<CloudLink> link, std::chrono::milliseconds idle_limit = kIdleLimit);

    boost::asio::awaitable<Result<void>> start() override;
    boost::asio::awaitable<Result<void>> stop() override;
    // Never an error: a link that cannot be brought up gives one "seed offline: ..." event.
    boost::asio::awaitable<Result<EventReceiver>> submit_task(AgentTask task) override;
    // Sends "cloud_agent_cancel" with the request id of the task while it runs (a fresh one for
    // a task it does not know). The running task goes on until the cloud ends it.
    boost::asio::awaitable<Result<void>> cancel_task(memory::Uuid task_id) override;

    // Task id -> the request id it was sent under, while its pump runs.
    class RunningTasks;

private:
    std::shared_ptr<CloudLink> link_;
    std::chrono::milliseconds idle_limit_;
    std::shared_ptr<RunningTasks> tasks_;
};

}  // namespace tavik::gateway
