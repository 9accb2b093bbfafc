#include "tavik/link/link_state.hpp"

#include "tavik/link/link_loop.hpp"

namespace tavik::link {

// Every connect sets the time of the last message; until the first, it is the time the link
// state was made.
LinkState::LinkState() { last_ws_activity_.set(std::chrono::steady_clock::now()); }

boost::asio::any_io_executor LinkState::idle_executor(const boost::asio::any_io_executor& otherwise) {
    LinkLoop* const loop = idle_loop_.copy();
    return loop ? loop->executor() : otherwise;
}

}  // namespace tavik::link
