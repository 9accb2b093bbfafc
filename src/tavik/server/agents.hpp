#pragma once
// The agent gateway the daemon starts with: the outside coding agents and the ACP agent,
// registered in their fixed order before the gateway joins the shared state.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "tavik/gateway/agent_gateway.hpp"

namespace tavik::server {

// `ex`: where the ACP agent's HTTP client runs.
std::shared_ptr<gateway::AgentGateway> build_gateway(const boost::asio::any_io_executor& ex);

}  // namespace tavik::server
