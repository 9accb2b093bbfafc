#pragma once
// The link socket over any Beast WebSocket stream: the read kept pending, the inbox, writes, the
// close, and the steps of an open that do not depend on the stream's layers (the connect, the
// WebSocket handshake). For the sources of the link socket only. Each stream type's templates
// are instantiated in a few units, none over about a gigabyte and a half of compiler memory in
// the sanitized build: ws:// in link_socket_plain.cpp (the open) and link_socket_plain_io.cpp
// (the socket's operations); wss:// as link_socket_tls.hpp says.

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "tavik/seed/link_socket_open.hpp"

namespace tavik::seed::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Frames read ahead of the link's receive loop; the reader waits for room beyond that, which
// leaves the rest in the kernel's buffers and so pushes back on the peer.
inline constexpr std::size_t kInboxCapacity = 16;

// The stream and everything that touches it; every member is used on `strand` only.
template <class Ws>
struct SocketCore {
    template <class... StreamArgs>
    SocketCore(LinkStrand s, std::chrono::milliseconds bound, std::shared_ptr<void> keep, StreamArgs&&... args)
        : strand(s),
          kept(std::move(keep)),
          ws(std::forward<StreamArgs>(args)...),
          abort_timer(s),
          room(s),
          close_bound(bound) {}

    LinkStrand strand;
    std::shared_ptr<void> kept;  // what the stream refers to (a TLS context): outlives it
    Ws ws;
    asio::steady_timer abort_timer;
    asio::steady_timer room;  // the reader waits here while the inbox is full
    std::deque<SocketItem> inbox;
    asio::steady_timer* waiter = nullptr;  // the receive waiting for an item, if any
    std::chrono::milliseconds close_bound;
    bool shut = false;
    bool close_received = false;  // set by the control callback, before the read completes

    // Closing the TCP socket ends every pending operation of the stream with an error.
    void shut_down() {
        shut = true;
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws).socket().close(ignored);
        abort_timer.cancel();
        room.cancel();
        if (waiter) waiter->cancel();
    }

    void arm_abort(std::shared_ptr<SocketCore> self, std::optional<Clock::time_point> at) {
        abort_timer.cancel();
        if (!at || shut) return;
        abort_timer.expires_at(*at);
        abort_timer.async_wait([weak = std::weak_ptr<SocketCore>(self)](boost::system::error_code ec) {
            if (ec) return;
            if (auto core = weak.lock()) core->shut_down();
        });
    }
};

template <class Ws>
asio::awaitable<void> push_item(std::shared_ptr<SocketCore<Ws>> core, SocketItem item) {
    while (core->inbox.size() >= kInboxCapacity && !core->shut) {
        core->room.expires_at(Clock::time_point::max());
        (void)co_await core->room.async_wait(kTuple);  // woken by a receive taking an item, or the shut
    }
    core->inbox.push_back(std::move(item));
    if (core->waiter) core->waiter->cancel();
}

// The one read of the socket, pending from the handshake to the end of the stream.
template <class Ws>
asio::awaitable<void> read_frames(std::shared_ptr<SocketCore<Ws>> core) {
    beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        auto [ec, n] = co_await core->ws.async_read(buffer, kTuple);
        SocketItem item;
        if (!ec) {
            item.kind = core->ws.got_text() ? SocketItem::Kind::Text : SocketItem::Kind::Binary;
            if (item.kind == SocketItem::Kind::Text) item.text = beast::buffers_to_string(buffer.data());
        } else if (ec == websocket::error::closed || core->close_received) {
            // A peer that drops the connection right after its close frame fails Beast's
            // teardown; the frame came all the same.
            item.kind = SocketItem::Kind::Close;
            const auto code = core->ws.reason().code;
            if (code != websocket::close_code::none) item.close_code = static_cast<std::uint16_t>(code);
        } else if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) {
            item.kind = SocketItem::Kind::End;
        } else {
            item.kind = SocketItem::Kind::Error;
            item.text = ec.message();
        }
        const bool last = item.kind != SocketItem::Kind::Text && item.kind != SocketItem::Kind::Binary;
        co_await push_item(core, std::move(item));
        if (last) co_return;
    }
}

template <class Ws>
asio::awaitable<std::optional<SocketItem>> take_item(std::shared_ptr<SocketCore<Ws>> core, Clock::time_point until) {
    if (core->inbox.empty()) {
        asio::steady_timer wait(core->strand, until);
        core->waiter = &wait;
        (void)co_await wait.async_wait(kTuple);  // ends at `until`, or early when an item comes
        core->waiter = nullptr;
    }
    if (core->inbox.empty()) co_return std::nullopt;
    SocketItem item = std::move(core->inbox.front());
    core->inbox.pop_front();
    core->room.cancel();
    co_return item;
}

template <class Ws>
asio::awaitable<Result<void>> write_text(std::shared_ptr<SocketCore<Ws>> core, std::string text) {
    auto [ec, n] = co_await core->ws.async_write(asio::buffer(text), kTuple);
    if (ec) co_return fail(ec.message());
    co_return Result<void>{};
}

// The close frame waits for nothing longer than the bound: a peer that stops reading would hold
// the link client, and every sender with it.
template <class Ws>
asio::awaitable<void> close_stream(std::shared_ptr<SocketCore<Ws>> core) {
    if (core->shut) co_return;
    asio::steady_timer bound(core->strand, core->close_bound);
    bound.async_wait([weak = std::weak_ptr<SocketCore<Ws>>(core)](boost::system::error_code ec) {
        if (ec) return;
        if (auto c = weak.lock()) c->shut_down();
    });
    (void)co_await core->ws.async_close(websocket::close_reason{}, kTuple);
    bound.cancel();
    core->shut_down();
}

template <class Ws>
class BeastLinkSocket final : public LinkSocket {
public:
    explicit BeastLinkSocket(std::shared_ptr<SocketCore<Ws>> core) : core_(std::move(core)) {}
    ~BeastLinkSocket() override {
        // The reader holds the core until its read ends, which the shut brings about.
        asio::post(core_->strand, [core = core_] { core->shut_down(); });
    }

    asio::awaitable<Result<void>> send_text(std::string text) override {
        auto task = write_text(core_, std::move(text));
        co_return co_await asio::co_spawn(core_->strand, std::move(task), asio::use_awaitable);
    }
    asio::awaitable<void> close() override {
        auto task = close_stream(core_);
        co_await asio::co_spawn(core_->strand, std::move(task), asio::use_awaitable);
    }
    asio::awaitable<std::optional<SocketItem>> receive(Clock::time_point until) override {
        auto task = take_item(core_, until);
        co_return co_await asio::co_spawn(core_->strand, std::move(task), asio::use_awaitable);
    }
    void abort_at(std::optional<Clock::time_point> at) override {
        asio::post(core_->strand, [core = core_, at] { core->arm_abort(core, at); });
    }

private:
    std::shared_ptr<SocketCore<Ws>> core_;
};

// The socket of an open stream, its reader started. Where the stream's operations are
// instantiated: explicitly, in a unit of their own per stream type (link_socket_*_io.cpp).
template <class Ws>
std::unique_ptr<LinkSocket> start_socket(std::shared_ptr<SocketCore<Ws>> core) {
    asio::co_spawn(core->strand, read_frames(core), asio::detached);
    return std::make_unique<BeastLinkSocket<Ws>>(std::move(core));
}

// A failed open: the socket shut, and the failure a time-out when the deadline has passed.
template <class Ws>
OpenResult open_failed(SocketCore<Ws>& core, Clock::time_point deadline, std::string text) {
    core.shut_down();
    if (Clock::now() >= deadline) return std::unexpected(SocketOpenError{SocketOpenError::Kind::TimedOut, 0, {}});
    return std::unexpected(open_failure(std::move(text)));
}

// Every address of the name, in order, until one takes the connection; then no delay on the
// socket. Runs on the socket's strand, with the abort armed.
template <class Ws>
asio::awaitable<boost::system::error_code> connect_stream(std::shared_ptr<SocketCore<Ws>> core,
                                                          tcp::resolver::results_type endpoints) {
    auto& tcp_socket = beast::get_lowest_layer(core->ws).socket();
    boost::system::error_code connect_ec = asio::error::host_not_found;
    for (auto it = endpoints.begin(); connect_ec && it != endpoints.end() && !core->shut; ++it) {
        boost::system::error_code ignored;
        tcp_socket.close(ignored);
        connect_ec = std::get<0>(co_await tcp_socket.async_connect(*it, kTuple));
    }
    if (connect_ec) co_return connect_ec;
    // Frames are small and often come in a burst (a chat turn sends one per model): without this,
    // each one after the first waits for the peer's delayed acknowledgement.
    boost::system::error_code nodelay_ec;
    tcp_socket.set_option(tcp::no_delay(true), nodelay_ec);
    co_return boost::system::error_code{};
}

// The Host header of the upgrade: the port only when it is not the scheme's, an IPv6 literal in
// brackets.
inline std::string upgrade_host(const WsUrl& url) {
    const bool default_port = url.port == (url.tls ? 443 : 80);
    std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    if (!default_port) host += ":" + std::to_string(url.port);
    return host;
}

// The WebSocket handshake on a connected (and, for wss, secured) stream, then the reader.
template <class Ws>
asio::awaitable<OpenResult> upgrade_stream(std::shared_ptr<SocketCore<Ws>> core, std::vector<net::HttpHeader> headers,
                                           std::string host, std::string target, Clock::time_point deadline) {
    core->ws.set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::request_type& req) {
        for (const auto& h : headers) req.set(h.name, h.value);
    }));
    websocket::response_type reply;
    auto [ws_ec] = co_await core->ws.async_handshake(reply, host, target, kTuple);
    if (ws_ec) {
        if (ws_ec == websocket::error::upgrade_declined && reply.result_int() != 0 && Clock::now() < deadline) {
            core->shut_down();
            co_return std::unexpected(SocketOpenError{SocketOpenError::Kind::Declined,
                                                      static_cast<int>(reply.result_int()), ws_ec.message()});
        }
        co_return open_failed(*core, deadline, ws_ec.message());
    }
    core->ws.text(true);
    // Pings are answered by Beast itself; of the control frames only the close is of interest.
    core->ws.control_callback(
        [weak = std::weak_ptr<SocketCore<Ws>>(core)](websocket::frame_type kind, beast::string_view) {
            if (kind != websocket::frame_type::close) return;
            if (auto c = weak.lock()) c->close_received = true;
        });
    co_return OpenResult(start_socket(core));
}

// ws:// : plain TCP. Opened by link_socket_plain.cpp, operated by link_socket_plain_io.cpp.
using PlainWs = websocket::stream<beast::tcp_stream>;
extern template std::unique_ptr<LinkSocket> start_socket<PlainWs>(std::shared_ptr<SocketCore<PlainWs>>);

}  // namespace tavik::seed::detail
