#include "tavik/seed/link_socket.hpp"

// Asio's TLS through our header, ahead of every header that brings it in.
#include "tavik/net/asio_ssl.hpp"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <deque>
#include <optional>
#include <utility>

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
#include <boost/beast/websocket/ssl.hpp>

namespace tavik::seed {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Frames read ahead of the link's receive loop; the reader waits for room beyond that, which
// leaves the rest in the kernel's buffers and so pushes back on the peer.
constexpr std::size_t kInboxCapacity = 16;

using PlainWs = websocket::stream<beast::tcp_stream>;
// Asio's own TLS stream rather than Beast's ssl_stream wrapper: Boost 1.81 declares the wrapper's
// teardown twice in a way clang reads as ambiguous, and the fuzzing build is clang's.
using TlsWs = websocket::stream<asio::ssl::stream<beast::tcp_stream>>;

// The stream and everything that touches it; every member is used on `strand` only.
template <class Ws>
struct SocketCore {
    template <class... StreamArgs>
    SocketCore(Strand s, std::chrono::milliseconds bound, std::shared_ptr<asio::ssl::context> tls, StreamArgs&&... args)
        : strand(s),
          tls_context(std::move(tls)),
          ws(std::forward<StreamArgs>(args)...),
          abort_timer(s),
          room(s),
          close_bound(bound) {}

    Strand strand;
    std::shared_ptr<asio::ssl::context> tls_context;  // outlives the stream that refers to it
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

using OpenResult = std::expected<std::unique_ptr<LinkSocket>, SocketOpenError>;

SocketOpenError open_failure(std::string text) { return {SocketOpenError::Kind::Failed, 0, std::move(text)}; }

bool is_ip_literal(const std::string& host) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Trust as the HTTP client does: the files the environment names, else the system store.
Result<std::shared_ptr<asio::ssl::context>> client_tls_context() {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    ctx->set_verify_mode(asio::ssl::verify_peer, ec);
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dir = std::getenv("SSL_CERT_DIR");
    const bool named = (file && *file) || (dir && *dir);
    if (file && *file && !ec) ctx->load_verify_file(file, ec);
    if (dir && *dir && !ec) ctx->add_verify_path(dir, ec);
    if (!named && !ec) ctx->set_default_verify_paths(ec);
    if (ec) return failf("TLS set-up failed: {}", ec.message());
    return ctx;
}

template <class Ws>
void set_upgrade_headers(Ws& ws, std::vector<net::HttpHeader> headers) {
    ws.set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::request_type& req) {
        for (const auto& h : headers) req.set(h.name, h.value);
    }));
}

// The handshake and what follows on one stream type; runs on the socket's strand.
template <class Ws>
asio::awaitable<OpenResult> finish_open(std::shared_ptr<SocketCore<Ws>> core, SocketOpenRequest request,
                                        tcp::resolver::results_type endpoints) {
    const auto timed_out = [&] { return Clock::now() >= request.deadline; };
    const auto failure = [&](std::string text) -> OpenResult {
        core->shut_down();
        if (timed_out()) return std::unexpected(SocketOpenError{SocketOpenError::Kind::TimedOut, 0, {}});
        return std::unexpected(open_failure(std::move(text)));
    };
    core->arm_abort(core, request.deadline);

    auto& tcp_socket = beast::get_lowest_layer(core->ws).socket();
    boost::system::error_code connect_ec = asio::error::host_not_found;
    // Every address of the name, in order, until one takes the connection.
    for (auto it = endpoints.begin(); connect_ec && it != endpoints.end() && !core->shut; ++it) {
        boost::system::error_code ignored;
        tcp_socket.close(ignored);
        connect_ec = std::get<0>(co_await tcp_socket.async_connect(*it, kTuple));
    }
    if (connect_ec) co_return failure(connect_ec.message());
    // Frames are small and often come in a burst (a chat turn sends one per model): without this,
    // each one after the first waits for the peer's delayed acknowledgement.
    boost::system::error_code nodelay_ec;
    tcp_socket.set_option(tcp::no_delay(true), nodelay_ec);

    if constexpr (std::is_same_v<Ws, TlsWs>) {
        auto& tls = core->ws.next_layer();
        SSL* ssl = tls.native_handle();
        // OpenSSL checks the name too, so that a mismatch comes back named in the verify result.
        if (is_ip_literal(request.url.host)) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), request.url.host.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl, request.url.host.c_str());
            SSL_set1_host(ssl, request.url.host.c_str());
        }
        tls.set_verify_callback(asio::ssl::host_name_verification(request.url.host));
        auto [tls_ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kTuple);
        if (tls_ec) {
            std::string text = "TLS handshake failed: " + tls_ec.message();
            const long verify = SSL_get_verify_result(ssl);
            if (verify != X509_V_OK) text += std::string(": ") + X509_verify_cert_error_string(verify);
            co_return failure(std::move(text));
        }
    }

    set_upgrade_headers(core->ws, std::move(request.headers));
    const bool default_port = request.url.port == (request.url.tls ? 443 : 80);
    std::string host = request.url.host.find(':') != std::string::npos ? "[" + request.url.host + "]"
                                                                       : request.url.host;
    if (!default_port) host += ":" + std::to_string(request.url.port);
    websocket::response_type reply;
    auto [ws_ec] = co_await core->ws.async_handshake(reply, host, request.url.target, kTuple);
    if (ws_ec) {
        if (ws_ec == websocket::error::upgrade_declined && reply.result_int() != 0 && !timed_out()) {
            core->shut_down();
            co_return std::unexpected(SocketOpenError{SocketOpenError::Kind::Declined,
                                                      static_cast<int>(reply.result_int()), ws_ec.message()});
        }
        co_return failure(ws_ec.message());
    }
    core->ws.text(true);
    // Pings are answered by Beast itself; of the control frames only the close is of interest.
    core->ws.control_callback(
        [weak = std::weak_ptr<SocketCore<Ws>>(core)](websocket::frame_type kind, beast::string_view) {
            if (kind != websocket::frame_type::close) return;
            if (auto c = weak.lock()) c->close_received = true;
        });
    asio::co_spawn(core->strand, read_frames(core), asio::detached);
    co_return OpenResult(std::make_unique<BeastLinkSocket<Ws>>(core));
}

asio::awaitable<OpenResult> open_on_strand(Strand strand, SocketOpenRequest request) {
    tcp::resolver resolver(strand);
    auto [resolve_ec, endpoints] = co_await resolver.async_resolve(request.url.host, std::to_string(request.url.port),
                                                                   kTuple);
    if (Clock::now() >= request.deadline)
        co_return std::unexpected(SocketOpenError{SocketOpenError::Kind::TimedOut, 0, {}});
    if (resolve_ec) co_return std::unexpected(open_failure(resolve_ec.message()));
    if (endpoints.empty()) co_return std::unexpected(open_failure("no address for " + request.url.host));

    const auto bound = request.close_bound;
    if (!request.url.tls) {
        auto core = std::make_shared<SocketCore<PlainWs>>(strand, bound, nullptr, strand);
        co_return co_await finish_open(core, std::move(request), std::move(endpoints));
    }
    auto ctx = client_tls_context();
    if (!ctx) co_return std::unexpected(open_failure(ctx.error().message()));
    auto core = std::make_shared<SocketCore<TlsWs>>(strand, bound, *ctx, strand, **ctx);
    co_return co_await finish_open(core, std::move(request), std::move(endpoints));
}

}  // namespace

Result<WsUrl> parse_ws_url(std::string_view url) {
    WsUrl out;
    std::string_view rest;
    if (url.starts_with("ws://")) {
        rest = url.substr(5);
    } else if (url.starts_with("wss://")) {
        out.tls = true;
        rest = url.substr(6);
    } else {
        return failf("URL scheme is not ws or wss: {}", url);
    }
    const std::size_t path_at = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, path_at);
    std::string_view target = path_at == std::string_view::npos ? std::string_view("/") : rest.substr(path_at);
    if (const std::size_t hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
    out.target = std::string(target);
    if (out.target.empty() || out.target.front() == '?') out.target.insert(0, "/");
    if (authority.find('@') != std::string_view::npos) return failf("URL carries user information: {}", url);

    std::string_view port_text;
    if (authority.starts_with("[")) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return failf("unclosed IPv6 address in URL: {}", url);
        out.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return failf("invalid authority in URL: {}", url);
            port_text = after.substr(1);
        }
    } else {
        const std::size_t colon = authority.rfind(':');
        out.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    }
    if (out.host.empty()) return failf("URL has no host: {}", url);
    out.port = out.tls ? 443 : 80;
    if (!port_text.empty()) {
        unsigned long port = 0;
        for (char c : port_text) {
            if (c < '0' || c > '9') return failf("invalid port in URL: {}", url);
            port = port * 10 + static_cast<unsigned long>(c - '0');
            if (port > 65535) return failf("invalid port in URL: {}", url);
        }
        if (port == 0) return failf("invalid port in URL: {}", url);
        out.port = static_cast<std::uint16_t>(port);
    }
    return out;
}

asio::awaitable<OpenResult> open_link_socket(asio::any_io_executor ex, SocketOpenRequest request) {
    Strand strand = asio::make_strand(ex);
    auto task = open_on_strand(strand, std::move(request));
    co_return co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

}  // namespace tavik::seed
