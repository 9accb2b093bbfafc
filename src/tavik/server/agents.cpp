#include "tavik/server/agents.hpp"

#include "tavik/log/log.hpp"

namespace tavik::server {

std::shared_ptr<gateway::AgentGateway> build_gateway() {
    auto agents = std::make_shared<gateway::AgentGateway>();
    TLOG_INFO("tavik::state", "Gateway agents registered", {"agents_count", agents->size()});
    return agents;
}

}  // namespace tavik::server
