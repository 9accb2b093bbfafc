#pragma once
// The cloud agent's view of the link: the lazy connect, the link client under its lock (in the
// shared state), and the table of response subscribers (in the link state). It holds both
// weakly (the state holds the gateway that holds the agent): once either is gone it is a link
// with no client.

#include <memory>

#include "tavik/gateway/cloud_link.hpp"

namespace tavik::state {
class AppState;
}

namespace tavik::link {

class LinkState;

class StateCloudLink final : public gateway::CloudLink {
public:
    StateCloudLink(std::weak_ptr<state::AppState> state, std::weak_ptr<LinkState> link)
        : state_(std::move(state)), link_(std::move(link)) {}

    boost::asio::awaitable<Result<void>> ensure_online() override;
    boost::asio::awaitable<bool> has_client() override;
    boost::asio::awaitable<std::optional<Result<void>>> send(seed::RequestPayload payload) override;
    async::QueueReceiver<seed::ResponsePayload> subscribe(const boost::asio::any_io_executor& ex,
                                                          const std::string& request_id) override;
    void unsubscribe(const std::string& request_id) override;

private:
    std::weak_ptr<state::AppState> state_;
    std::weak_ptr<LinkState> link_;
};

}  // namespace tavik::link
