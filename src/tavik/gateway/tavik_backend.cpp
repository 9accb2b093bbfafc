/*
 * Puts two agents behind one backend: start and stop run through both in sequence, a submission
 * goes to the one its metadata selects, and a cancel is offered to both. Submissions and cancels
 * hold the lock of the sub-backend they call, so a slow cloud call does not hold up a native
 * submission. Start and stop take neither lock.
 */
#include "tavik/gateway/tavik_backend.hpp"

#include "tavik/log/log.hpp"

namespace tavik::gateway {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kUnifiedTarget = "tavik::gateway::tavik";
constexpr std::string_view kCloudDevicePrefix = "cloud-";
}  // namespace

bool routes_to_cloud(const std::optional<json::Value>& metadata) {
    if (!metadata || !metadata->is_object()) return false;
    auto it = metadata->find("device_id");
    if (it == metadata->end() || !it->is_string()) return false;
    return it->get_ref<const std::string&>().starts_with(kCloudDevicePrefix);
}

TavikBackend::TavikBackend(std::shared_ptr<CloudLink> link, std::chrono::milliseconds cloud_idle_limit)
    : AgentBackendBase("tavik", {.tools = {"file_tool", "shell_tool", "git_tool"},
                                 .max_tokens = 16384,
                                 .streaming = true,
                                 .tool_use = true,
                                 .multi_turn = true,
                                 .requires_approval = true}),
      cloud_(std::move(link), cloud_idle_limit) {}

// The flag is set only after both starts succeed, so a cloud failure leaves it as it was even
// though the native agent has started.
asio::awaitable<Result<void>> TavikBackend::start() {
    TLOG_INFO(kUnifiedTarget, "Starting unified tavik backend");
    // Nothing is rolled back: a native agent started before a failing cloud start stays started.
    CO_TRY_VOID(co_await native_.start());
    CO_TRY_VOID(co_await cloud_.start());
    running_ = true;
    co_return Result<void>{};
}

// An error from the native stop returns before the cloud stop and leaves the flag unchanged.
asio::awaitable<Result<void>> TavikBackend::stop() {
    TLOG_INFO(kUnifiedTarget, "Stopping unified tavik backend");
    CO_TRY_VOID(co_await native_.stop());
    CO_TRY_VOID(co_await cloud_.stop());
    running_ = false;
    co_return Result<void>{};
}

asio::awaitable<Result<EventReceiver>> TavikBackend::submit_task(AgentTask task) {
    // Taken before the task is moved into the sub-backend, since both log lines need it.
    const std::string task_id = task.id.to_string();
    if (routes_to_cloud(task.metadata)) {
        TLOG_DEBUG(kUnifiedTarget, "Routing task to cloud (device_id=cloud-*)", {"task_id", task_id});
        // The lock is held until the sub-backend has answered, not until the task's event stream
        // ends.
        auto held = co_await cloud_lock_.lock();
        auto submitting = cloud_.submit_task(std::move(task));
        co_return co_await std::move(submitting);
    }
    TLOG_DEBUG(kUnifiedTarget, "Routing task to native (no cloud-* device_id)", {"task_id", task_id});
    auto held = co_await native_lock_.lock();
    auto submitting = native_.submit_task(std::move(task));
    co_return co_await std::move(submitting);
}

// No record is kept of which sub-backend took a task, so both are asked. The inner scopes release
// the cloud lock before the native one is awaited.
asio::awaitable<Result<void>> TavikBackend::cancel_task(memory::Uuid task_id) {
    {
        auto held = co_await cloud_lock_.lock();
        (void)co_await cloud_.cancel_task(task_id);  // the caller is told success whatever the cloud said
    }
    {
        auto held = co_await native_lock_.lock();
        (void)co_await native_.cancel_task(task_id);  // never fails
    }
    co_return Result<void>{};
}

}  // namespace tavik::gateway
