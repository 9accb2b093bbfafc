#include "tavik/server/agents.hpp"

#include "tavik/gateway/acp.hpp"
#include "tavik/gateway/cli_agent.hpp"
#include "tavik/log/log.hpp"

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

}  // namespace tavik::server
