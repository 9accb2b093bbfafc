#pragma once
// The daemon's client of the cloud link. Idle it has no WebSocket: the heartbeat reports the
// device over HTTP and brings back what the cloud held for it, and frames to send wait in the
// pending cache, in order and without limit, until the next connect sends them. Nothing here
// knows the shared state; the link's tasks (link/) hold the client under its own lock.
//
//     auto client = seed::SeedClient::create(ex, ws_url, rest_url, token, device);
//     client->enter_idle();                       // no socket: only the state changes
//     co_await client->send(frame);               // cached while there is no socket
//     auto reply = co_await client->http_heartbeat();  // {next_interval, messages} or SeedError
//
// Online it holds the link's WebSocket (seed/link_socket.hpp opens it):
//
//     auto opened = co_await client->connect(deadline);   // handshake, then the cached frames
//     auto got = co_await client->recv(now + 100ms);      // a message, closed, an error or quiet

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tavik/error.hpp"
#include "tavik/net/http_client.hpp"
#include "tavik/seed/device.hpp"
#include "tavik/seed/frames.hpp"

namespace tavik::seed {

// Online means the WebSocket is open; every other state counts as not online.
enum class LinkState { Disconnected, Connecting, Online, Idle, Unauthorized };

struct SeedError {
    enum class Kind {
        ConnectionFailed,
        AuthenticationFailed,
        RequestTimeout,
        InvalidResponse,
        RateLimit,
        Json,
        WebSocket
    };
    Kind kind;
    std::string text;  // the cause; unused for RequestTimeout and RateLimit

    // "Connection failed: …", "Authentication failed: …", "Request timeout", "Invalid response: …",
    // "Rate limit exceeded", "JSON error: …", "WebSocket error: …".
    std::string display() const;
};

template <class T>
using LinkResult = std::expected<T, SeedError>;

// What one read of the link's socket brought. Pings and pongs never show up here: the socket
// answers a ping itself and reads on.
struct SocketItem {
    enum class Kind { Text, Binary, Close, Error, End };
    Kind kind = Kind::End;
    std::string text;                         // the frame (Text) or the reason (Error)
    std::optional<std::uint16_t> close_code;  // Close: none when the frame carried no code
};

// The open WebSocket of the link, as far as this client needs it.
class LinkSocket {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~LinkSocket() = default;
    virtual boost::asio::awaitable<Result<void>> send_text(std::string text) = 0;
    // One close frame without code or reason, flushed; failures are of no interest.
    virtual boost::asio::awaitable<void> close() = 0;
    // The next item read, or none when `until` passes first. A frame that arrives later is not
    // lost: it waits for the next call.
    virtual boost::asio::awaitable<std::optional<SocketItem>> receive(Clock::time_point until) = 0;
    // From `at` on the socket is shut and every operation on it fails at once; none disarms it.
    virtual void abort_at(std::optional<Clock::time_point> at) {}
};

// The link's own durations, set by link start; tests use shorter ones.
struct LinkDurations {
    std::chrono::milliseconds connect_limit{10'000};  // the lazy connect, flush included
    std::chrono::milliseconds receive_slice{100};     // the longest single wait for a frame
    std::chrono::milliseconds ping_after{15'000};     // keep-alive PING after this long without one
    std::chrono::milliseconds idle_after{30'000};     // back to the heartbeat after this long without a message
    std::chrono::milliseconds close_bound{2'000};     // how long a close frame may take before the socket is dropped
};

// The outcome of one receive step.
struct Received {
    enum class Kind { Message, Closed, Error, Quiet };
    Kind kind = Kind::Closed;
    std::optional<WsOutboundMessage> message;  // Message
    std::optional<SeedError> error;            // Error
};

struct HeartbeatReply {
    std::uint64_t next_interval = 0;
    std::vector<PendingMessage> messages;
};

class SeedClient {
public:
    static constexpr std::chrono::milliseconds kHeartbeatTimeout{10'000};

    // State disconnected, no socket, an empty cache, interval 1000 ms, step 0, and a heartbeat
    // HTTP client of its own. Fails only when that client cannot be made.
    static Result<std::unique_ptr<SeedClient>> create(const boost::asio::any_io_executor& ex, std::string ws_url,
                                                      std::string rest_url, std::string token,
                                                      std::shared_ptr<const DeviceContext> device,
                                                      std::chrono::milliseconds heartbeat_timeout = kHeartbeatTimeout);

    const std::string& ws_url() const { return ws_url_; }
    const std::string& rest_url() const { return rest_url_; }
    const std::string& token() const { return token_; }
    LinkState state() const { return state_; }
    void set_state(LinkState s) { state_ = s; }
    bool has_socket() const { return static_cast<bool>(socket_); }
    void attach_socket(std::unique_ptr<LinkSocket> socket) { socket_ = std::move(socket); }
    // The open socket, for a wait that must not hold the client (the receive loop's): a frame
    // read from it is then handed to `take`, once the client is held again and still has it.
    std::shared_ptr<LinkSocket> socket() const { return socket_; }
    const std::vector<WsInboundMessage>& pending() const { return pending_; }
    std::vector<WsInboundMessage> take_pending() { return std::exchange(pending_, {}); }

    LinkDurations durations;

    // Index into the heartbeat's delay table, and the delay last chosen (or the last reply's
    // nextInterval), both kept by the heartbeat loop.
    std::uint32_t heartbeat_step = 0;
    std::uint64_t heartbeat_interval_ms = 1000;

    // Closes the socket if there is one; the link is idle afterwards.
    boost::asio::awaitable<void> enter_idle();
    // Closes the socket if there is one; the link is disconnected afterwards.
    boost::asio::awaitable<void> disconnect();
    // Writes the frame to the socket, or caches it (and succeeds) while there is none. A write
    // that fails drops the frame and the socket: the link is idle afterwards, so the next lazy
    // connect opens a fresh one.
    boost::asio::awaitable<LinkResult<void>> send(WsInboundMessage frame);
    // Opens the WebSocket at ws_url + "/ws/agent" and sends the cached frames, oldest first; the
    // whole of it ends by `deadline`. Passing it during the handshake gives RequestTimeout with
    // the state left Connecting; during the flush, the frames not yet written go back to the
    // front of the cache in their order, the new socket is closed and the link is idle.
    boost::asio::awaitable<LinkResult<void>> connect(std::chrono::steady_clock::time_point deadline);
    // One frame of the open socket, waited for until `until` (Quiet when none came). Closed
    // without a socket, for a close frame (after handle_close_code), a binary frame or the end.
    boost::asio::awaitable<Received> recv(std::chrono::steady_clock::time_point until);
    // What one item of the socket's (none: the wait passed) means for the link; recv's second half.
    Received take(std::optional<SocketItem> item);
    void handle_close_code(std::uint16_t code);
    // {"type":"PING"} on the open socket.
    boost::asio::awaitable<LinkResult<void>> send_ping();

    // POST {rest_url}/ws/heartbeat without a body.
    boost::asio::awaitable<LinkResult<HeartbeatReply>> http_heartbeat() const;

private:
    SeedClient() = default;
    boost::asio::awaitable<void> close_socket();
    boost::asio::awaitable<LinkResult<void>> write_frame(const WsInboundMessage& frame);
    boost::asio::awaitable<LinkResult<void>> flush_pending(std::chrono::steady_clock::time_point deadline);

    std::string ws_url_;
    std::string rest_url_;
    std::string token_;
    std::shared_ptr<const DeviceContext> device_;
    net::HttpClient heartbeat_http_;
    LinkState state_ = LinkState::Disconnected;
    std::shared_ptr<LinkSocket> socket_;
    std::vector<WsInboundMessage> pending_;
};

// The heartbeat reply's body: nextInterval when it is a whole number ≥ 0 (else 10000), and the
// elements of "messages" that read as pending messages (the others left out).
LinkResult<HeartbeatReply> read_heartbeat_reply(std::string_view body);

}  // namespace tavik::seed
