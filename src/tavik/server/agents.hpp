#pragma once
// The agent gateway the daemon starts with: the outside coding agents and the ACP agent,
// registered in their fixed order before the gateway joins the shared state. The product agent
// "tavik" joins later, at every start of the cloud link (register_product_agent).

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tavik/gateway/agent_gateway.hpp"

namespace tavik::state {
class AppState;
}
namespace tavik::link {
class LinkState;
}

namespace tavik::server {

// `ex`: where the ACP agent's HTTP client runs.
std::shared_ptr<gateway::AgentGateway> build_gateway(const boost::asio::any_io_executor& ex);

// Registers a new, stopped "tavik" in the state's gateway, replacing the one before. The server
// start installs it as the link state's start hook.
boost::asio::awaitable<void> register_product_agent(std::shared_ptr<state::AppState> state,
                                                    std::shared_ptr<link::LinkState> link);

}  // namespace tavik::server
