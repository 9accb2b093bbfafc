#pragma once
// "tavik", the product's own agent in the gateway: one entry behind which the on-device agent
// and the cloud agent stand. Each task goes to one of them by its metadata (a "device_id" that
// begins with "cloud-" names a cloud-hosted device); start, stop and cancel go to both. The
// two are never gateway entries of their own.
//
// The cloud link's start registers a new one at every sign-in (the server start installs that
// step), so after a new sign-in "tavik" is again not running.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "tavik/async/mutex.hpp"
#include "tavik/gateway/tavik_cloud.hpp"
#include "tavik/gateway/tavik_native.hpp"

namespace tavik::gateway {

// True when the metadata is an object whose "device_id" is a string beginning with the bytes
// "cloud-" (exactly, letter case included).
bool routes_to_cloud(const std::optional<json::Value>& metadata);

class TavikBackend final : public AgentBackendBase {
public:
    explicit TavikBackend(std::shared_ptr<CloudLink> link,
                          std::chrono::milliseconds cloud_idle_limit = TavikCloudBackend::kIdleLimit);

    // Native first, then cloud; the first error is returned and the other is not called.
    boost::asio::awaitable<Result<void>> start() override;
    boost::asio::awaitable<Result<void>> stop() override;
    // The chosen sub-backend's answer, unchanged; no fallback to the other.
    boost::asio::awaitable<Result<EventReceiver>> submit_task(AgentTask task) override;
    // Cloud, then native, one lock at a time; their errors are swallowed.
    boost::asio::awaitable<Result<void>> cancel_task(memory::Uuid task_id) override;

private:
    // Each sub-backend's submissions and cancels take turns under its own lock.
    async::AsyncMutex native_lock_;
    TavikNativeBackend native_;
    async::AsyncMutex cloud_lock_;
    TavikCloudBackend cloud_;
};

}  // namespace tavik::gateway
