/*
 * Serves the agent's calls by turning the weak pointers into shared ones for the length of each
 * call. The coroutines keep that shared pointer in their frame, so the state outlives their
 * suspensions. When a pointer has expired, a call answers as if there were no client.
 */
#include "tavik/link/agent_link.hpp"

#include "tavik/link/link_state.hpp"
#include "tavik/link/online.hpp"
#include "tavik/seed/link_client.hpp"
#include "tavik/state/app_state.hpp"

namespace tavik::link {

namespace asio = boost::asio;

asio::awaitable<Result<void>> StateCloudLink::ensure_online() {
    std::shared_ptr<state::AppState> state = state_.lock();
    std::shared_ptr<LinkState> link = link_.lock();
    if (!state || !link) co_return fail("seed client not initialized (not logged in)");
    co_return co_await ensure_seed_online(state, link);
}

asio::awaitable<bool> StateCloudLink::has_client() {
    std::shared_ptr<state::AppState> state = state_.lock();
    if (!state) co_return false;
    auto client = co_await state->seed_client()->lock();
    co_return static_cast<bool>(*client);
}

asio::awaitable<std::optional<Result<void>>> StateCloudLink::send(seed::RequestPayload payload) {
    std::shared_ptr<state::AppState> state = state_.lock();
    if (!state) co_return std::nullopt;
    auto client = co_await state->seed_client()->lock();
    // An empty optional means that no send was tried; a failed attempt comes back as a filled
    // optional holding the error.
    if (!*client) co_return std::nullopt;
    seed::WsInboundMessage frame = seed::RequestFrame{std::move(payload)};
    auto sending = (*client)->send(std::move(frame));
    // The client lock is still held during this wait, so the client cannot be replaced under the
    // running send by code that takes the same lock.
    auto sent = co_await std::move(sending);
    if (!sent) co_return Result<void>(fail(sent.error().display()));
    co_return Result<void>{};
}

async::QueueReceiver<seed::ResponsePayload> StateCloudLink::subscribe(const asio::any_io_executor& ex,
                                                                      const std::string& request_id) {
    auto [sender, receiver] = async::make_queue<seed::ResponsePayload>(ex, kSubscriptionCapacity);
    // Without the link state the sender goes here, and the receiver sees the end at once.
    if (std::shared_ptr<LinkState> link = link_.lock()) link->event_subscribers().insert(request_id, std::move(sender));
    // The explicit move is needed because a structured binding is not moved implicitly on return.
    return std::move(receiver);
}

void StateCloudLink::unsubscribe(const std::string& request_id) {
    if (std::shared_ptr<LinkState> link = link_.lock()) link->event_subscribers().remove(request_id);
}

}  // namespace tavik::link
