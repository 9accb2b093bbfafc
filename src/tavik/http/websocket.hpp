#pragma once
// A server-side WebSocket connection as the modules above the HTTP layer see it: plain reads of
// whole messages, text writes and a close, with Beast kept inside websocket.cpp. The limits are
// fixed at the switch: messages up to 64 MiB, client frames masked, text valid UTF-8, each text
// written as one frame, no sub-protocol, no compression. Pings are answered by the layer itself;
// `on_control` only hears of them. Every frame written goes through one queue in order, so the
// texts queued while the socket was busy leave in one socket write.
//
// One read and one write may be in progress at once (a reading task and a writing task), and a
// close beside them. Every operation is started from `executor()`, the connection's strand.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tavik/http/message.hpp"

namespace tavik::http {

struct WsIncoming {
    // End: the stream ended without a close frame, or a read failed (a protocol violation,
    // invalid UTF-8, a message over the limit, a broken connection).
    enum class Kind { Text, Binary, Close, End };
    Kind kind = Kind::End;
    std::string data;                         // Text and Binary
    std::optional<std::uint16_t> close_code;  // Close: the code the frame carried, if any
};

enum class WsControl { Ping, Pong };

class WebSocket {
public:
    virtual ~WebSocket() = default;

    virtual boost::asio::any_io_executor executor() const = 0;
    // Called from within `read` for each ping and pong received.
    virtual void on_control(std::function<void(WsControl)> callback) = 0;
    // The next message. After Close or End nothing more comes.
    virtual boost::asio::awaitable<WsIncoming> read() = 0;
    // One text message. False when it failed, or when the wait for it was cut short through
    // `cancel`: its frame stays queued, whole, so a close frame can still follow it.
    virtual boost::asio::awaitable<bool> write_text(std::string text, boost::asio::cancellation_slot cancel) = 0;
    // Several text messages, one frame each, in order, as one write where the connection can: true
    // once all have gone, false as for `write_text` (then some may have gone). By default, one
    // `write_text` after the other.
    virtual boost::asio::awaitable<bool> write_texts(std::vector<std::string> texts,
                                                     boost::asio::cancellation_slot cancel);
    // Sends a close frame with `code` and `reason` (at most 123 bytes; empty: none) behind every
    // frame queued before it, and waits for the client's; false when that failed or was cut
    // short through `cancel`. After a protocol violation of the client's, the close frame that
    // says so (1002) has been queued already: this waits until it has gone.
    virtual boost::asio::awaitable<bool> close(std::uint16_t code, std::string reason,
                                               boost::asio::cancellation_slot cancel) = 0;
    // Shuts the connection both ways at once: whatever still waits on it ends.
    virtual void shut() = 0;
};

// The server's side of the switch: answers the handshake `req` with 101 (the headers of `res`
// added) on `socket`, whose executor must be a strand of its own, and runs `res.upgrade` on the
// connection until it returns. A handshake that fails ends the connection silently.
boost::asio::awaitable<void> serve_websocket(boost::asio::ip::tcp::socket socket, const Request& req,
                                             const Response& res);

}  // namespace tavik::http
