#pragma once
// The agent gateway the daemon starts with: the outside coding agents and the ACP agent,
// registered in their fixed order before the gateway joins the shared state.

#include <memory>

#include "tavik/gateway/agent_gateway.hpp"

namespace tavik::server {

std::shared_ptr<gateway::AgentGateway> build_gateway();

}  // namespace tavik::server
