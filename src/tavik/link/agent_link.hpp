#pragma once
// The cloud agent's view of the link, on the shared state: the lazy connect, the link client
// under its lock, and the table of response subscribers. It holds the state weakly (the state
// holds the gateway that holds the agent): once the state is gone it is a link with no client.

#include <memory>

#include "tavik/gateway/cloud_link.hpp"

namespace tavik::state {
class AppState;
}

namespace tavik::link {

class StateCloudLink final : public gateway::CloudLink {
public:
    explicit StateCloudLink(std::weak_ptr<state::AppState> state) : state_(std::move(state)) {}

    boost::asio::awaitable<Result<void>> ensure_online() override;
    boost::asio::awaitable<bool> has_client() override;
    boost::asio::awaitable<std::optional<Result<void>>> send(seed::RequestPayload payload) override;
    async::QueueReceiver<seed::ResponsePayload> subscribe(const boost::asio::any_io_executor& ex,
                                                          const std::string& request_id) override;
    void unsubscribe(const std::string& request_id) override;

private:
    std::weak_ptr<state::AppState> state_;
};

}  // namespace tavik::link
