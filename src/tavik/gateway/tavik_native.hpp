#pragma once
// The product's on-device agent. Its tasks need an agent with a model provider, and this build
// has no kind of provider, so every task answers "Task started..." and then the error that no
// provider is configured. Only the unified product backend (tavik_backend.hpp) holds one.

#include <string>

#include "tavik/gateway/agent_backend.hpp"

namespace tavik::gateway {

// The error text of a task that cannot get an agent, after "Failed to create agent: ".
inline constexpr std::string_view kNoModelProvider =
    "No ModelProvider configured. Please configure a model provider (e.g., OpenAI, Anthropic) in the agent settings.";

class TavikNativeBackend final : public AgentBackendBase {
public:
    static constexpr std::size_t kEventCapacity = 100;

    TavikNativeBackend();

    boost::asio::awaitable<Result<void>> start() override;
    boost::asio::awaitable<Result<void>> stop() override;
    // Runs whether started or not; the stream is two events and its end.
    boost::asio::awaitable<Result<EventReceiver>> submit_task(AgentTask task) override;
    // Changes nothing: a native task cannot be stopped.
    boost::asio::awaitable<Result<void>> cancel_task(memory::Uuid task_id) override;

private:
};

}  // namespace tavik::gateway
