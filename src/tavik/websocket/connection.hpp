#pragma once
// One local WebSocket client: a reading task hands each text message, one at a time, to the
// message handler; a forwarding task writes every text of the event broadcast to the client, in
// broadcast order, those queued meanwhile in one write. When either ends, the connection ends: a
// close frame (1008) is tried for a moment, the socket is shut, and the forwarding task is
// stopped; a reading task still inside a message finishes it first. A client that falls further
// behind than its queue in the broadcast holds loses the oldest frames of its own queue, is told
// how many (a "frames_missed" frame before the next one) and goes on with the rest; one whose
// write does not finish within the write limit loses its forwarding task, and its close frame,
// with a reason, waits behind what its socket holds for another write limit. Either way its queue stays bounded, and a
// producer that waits for room sets its pace by the client least behind.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tavik/async/broadcast.hpp"
#include "tavik/http/websocket.hpp"

namespace tavik::state {
class AppState;
}
namespace tavik::link {
class LinkState;
}

namespace tavik::websocket {

// The `type` of the frame a client gets before the first frame after a loss: {"missed": N,
// "type": "frames_missed"}, N the frames it lost.
inline constexpr std::string_view kMissedFrameType = "frames_missed";
// The reason of the close frame (1008) of a client that took no frame within the write limit.
inline constexpr std::string_view kWriteLimitReason = "client took no frame within the write limit";

struct ConnectionOptions {
    std::chrono::milliseconds write_limit{10'000};
    std::chrono::milliseconds close_limit{1'000};
};

// Runs on the socket's executor until the connection has ended. `subscription` is the client's
// receiving end of `events`, taken before the handshake was answered: a client that has its 101
// misses nothing published after it.
boost::asio::awaitable<void> run_ws_connection(std::shared_ptr<http::WebSocket> ws, async::BroadcastSender events,
                                               async::BroadcastReceiver subscription,
                                               std::shared_ptr<state::AppState> state,
                                               std::shared_ptr<link::LinkState> link, ConnectionOptions options = {});

// The frame's `type` when it is a JSON object with a string `type`; else "<unknown>". For logs.
std::string frame_op(std::string_view text);

}  // namespace tavik::websocket
