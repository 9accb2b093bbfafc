/*
 * Fills the agent gateway in two steps. The first builds it with the backends that need no shared
 * state, before anyone else can see it, and so takes no lock. The second adds the product backend,
 * which reaches the cloud through the state and the link, and works under the gateway's lock.
 */
#include "tavik/server/agents.hpp"

#include "tavik/gateway/acp.hpp"
#include "tavik/gateway/cli_agent.hpp"
#include "tavik/gateway/tavik_backend.hpp"
#include "tavik/link/agent_link.hpp"
#include "tavik/log/log.hpp"
#include "tavik/state/app_state.hpp"

namespace tavik::server {

std::shared_ptr<gateway::AgentGateway> build_gateway(const boost::asio::any_io_executor& ex) {
    auto agents = std::make_shared<gateway::AgentGateway>();
    // Registered in this order; none is started until a client asks.
    agents->register_backend(gateway::make_cli_agent(gateway::codex_spec()));
    agents->register_backend(gateway::make_cli_agent(gateway::claude_code_spec()));
    agents->register_backend(gateway::make_cli_agent(gateway::qoder_spec()));
    agents->register_backend(std::make_unique<gateway::AcpBackend>(ex));
    TLOG_INFO("tavik::state", "Gateway agents registered", {"agents_count", agents->size()});
    return agents;
}

boost::asio::awaitable<void> register_product_agent(std::shared_ptr<state::AppState> state,
                                                    std::shared_ptr<link::LinkState> link) {
    auto backend = std::make_unique<gateway::TavikBackend>(std::make_shared<link::StateCloudLink>(state, link));
    // The guard lives until the coroutine returns, so the check and the registration see the same
    // gateway. An empty slot ends the call and the new backend is dropped.
    auto agents = co_await state->gateway().lock();
    if (!*agents) co_return;
    (*agents)->register_backend(std::move(backend));
    TLOG_INFO("tavik::state", "Unified tavik backend registered");
}

}  // namespace tavik::server
