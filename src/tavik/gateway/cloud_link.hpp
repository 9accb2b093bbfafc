#pragma once
// What the product's cloud agent needs of the cloud link, and nothing more: bring it online,
// hand it one request, and listen to the responses that carry one request id. The daemon's
// implementation sits on the shared state (link/agent_link.hpp); tests put a scripted one in
// its place, which may deliver a response from inside `send` as the cloud can.

#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tavik/async/queue.hpp"
#include "tavik/error.hpp"
#include "tavik/seed/frames.hpp"

namespace tavik::gateway {

class CloudLink {
public:
    static constexpr std::size_t kSubscriptionCapacity = 64;

    virtual ~CloudLink() = default;

    // Success once the link is online; the error's text says why not.
    virtual boost::asio::awaitable<Result<void>> ensure_online() = 0;
    // Whether a link client exists (someone is signed in).
    virtual boost::asio::awaitable<bool> has_client() = 0;
    // Hands the request to the link client, holding the client's lock for the call. None when
    // there is no client; otherwise what the client's send gave (a frame it keeps for the next
    // connect counts as sent).
    virtual boost::asio::awaitable<std::optional<Result<void>>> send(seed::RequestPayload payload) = 0;
    // A new queue (capacity kSubscriptionCapacity) that receives every response carrying
    // `request_id`, made on `ex`; it replaces an earlier one under the same id.
    virtual async::QueueReceiver<seed::ResponsePayload> subscribe(const boost::asio::any_io_executor& ex,
                                                                  const std::string& request_id) = 0;
    virtual void unsubscribe(const std::string& request_id) = 0;
};

}  // namespace tavik::gateway
