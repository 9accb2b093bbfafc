#include "tavik/link/online.hpp"

#include "tavik/seed/link_client.hpp"
#include "tavik/state/app_state.hpp"

namespace tavik::link {
namespace asio = boost::asio;

asio::awaitable<Result<bool>> is_seed_online(const state::AppState& state) {
    auto client = co_await state.seed_client()->lock();
    if (!*client) co_return fail("seed client not initialized (not logged in)");
    co_return (*client)->state() == seed::LinkState::Online;
}

// Without a WebSocket client every connect fails like a refused one.
asio::awaitable<Result<void>> ensure_seed_online(const std::shared_ptr<state::AppState>& state) {
    CO_TRY_LET(const bool online, co_await is_seed_online(*state));
    if (online) co_return Result<void>{};
    co_return fail("seed connect failed: Connection failed: no WebSocket client");
}

}  // namespace tavik::link
