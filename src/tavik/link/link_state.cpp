#include "tavik/link/link_state.hpp"

namespace tavik::link {

// Every connect sets the time of the last message; until the first, it is the time the link
// state was made.
LinkState::LinkState() { last_ws_activity_.set(std::chrono::steady_clock::now()); }

}  // namespace tavik::link
