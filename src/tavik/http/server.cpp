#include "tavik/http/server.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <list>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "tavik/http/loopback_guard.hpp"
#include "tavik/log/log.hpp"
#include "tavik/text/ascii.hpp"

namespace tavik::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

using Strand = asio::strand<asio::any_io_executor>;

// One accepted connection; everything but the flags is touched only on `strand`. The stream's
// deadline is the connection's current time limit (idle, head or body); expiry closes it.
struct Conn {
    Conn(tcp::socket s, Strand st) : stream(std::move(s)), strand(std::move(st)) {}
    beast::tcp_stream stream;
    Strand strand;
    asio::cancellation_signal cancel;
    std::atomic<bool> idle{true};
    std::atomic<bool> closing{false};
};

class BeastBody final : public BodySource {
public:
    BeastBody(beast::tcp_stream& s, beast::flat_buffer& b, bhttp::request_parser<bhttp::empty_body>& p,
              std::chrono::milliseconds pause_limit)
        : stream_(s), buffer_(b), header_parser_(p), pause_limit_(pause_limit), no_body_(p.is_done()) {}

    asio::awaitable<std::expected<std::string, BodyError>> read_all(std::size_t limit) override {
        if (consumed_) co_return std::unexpected(BodyError::Io);
        consumed_ = true;
        if (no_body_) co_return std::string();
        // A declared length over the limit is refused before a byte of it is read.
        if (auto len = header_parser_.content_length(); len && *len > limit)
            co_return std::unexpected(BodyError::TooLarge);
        if (auto expect = header_parser_.get()[bhttp::field::expect]; text::iequals(expect, "100-continue")) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), use_tuple);
            if (ec) co_return std::unexpected(BodyError::Io);
        }
        bhttp::request_parser<bhttp::string_body> parser(std::move(header_parser_));
        parser.body_limit(limit);
        // The limit is on silence, not on the whole body: it starts again with every read.
        error_code ec;
        while (!ec && !parser.is_done()) {
            stream_.expires_after(pause_limit_);
            auto [rec, n] = co_await bhttp::async_read_some(stream_, buffer_, parser, use_tuple);
            ec = rec;
        }
        stream_.expires_never();
        if (ec == bhttp::error::body_limit) co_return std::unexpected(BodyError::TooLarge);
        if (ec) co_return std::unexpected(BodyError::Io);
        complete_ = true;
        co_return std::move(parser.get().body());
    }

    // Whether the connection is positioned at the next request.
    bool at_next_request() const { return no_body_ || complete_; }

private:
    beast::tcp_stream& stream_;
    beast::flat_buffer& buffer_;
    bhttp::request_parser<bhttp::empty_body>& header_parser_;
    std::chrono::milliseconds pause_limit_;
    bool no_body_;
    bool consumed_ = false;
    bool complete_ = false;
};

// A head the parser refused (as opposed to a connection that went away or ran out of time).
bool is_malformed(const error_code& ec) {
    static const auto& http_errors = bhttp::make_error_code(bhttp::error::end_of_stream).category();
    return ec.category() == http_errors && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// Framing the parser lets through but a server must not guess at: a Transfer-Encoding beside a
// Content-Length (whichever came first), or one whose last coding is not chunked. Either way the
// body's end is unknown, and a guess is how requests get smuggled.
bool ambiguous_framing(const bhttp::request<bhttp::empty_body>& msg) {
    auto te = msg.find(bhttp::field::transfer_encoding);
    if (te == msg.end()) return false;
    if (msg.count(bhttp::field::content_length) > 0) return true;
    return !msg.chunked();
}

// EMFILE, ENFILE, ENOBUFS, ENOMEM: the pending connection stays queued, so trying again at once
// would fail again at once.
bool out_of_resources(const error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    const int v = ec.value();
    return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
}

Request to_request(const bhttp::request<bhttp::empty_body>& msg, const tcp::endpoint& peer) {
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    for (const auto& f : msg) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    req.remote_address = peer.address().to_string();
    return req;
}

template <class Body>
void copy_headers(bhttp::response<Body>& out, const Response& res) {
    for (const auto& h : res.headers) out.insert(h.name, h.value);
}

}  // namespace

struct Server::Impl {
    Impl(tcp::acceptor a, ServerOptions o) : acceptor(std::move(a)), options(o) {}

    tcp::acceptor acceptor;
    ServerOptions options;
    std::uint16_t port = 0;
    bool loopback = false;
    std::uint32_t user = 0;
    std::mutex mu;
    std::list<std::shared_ptr<Conn>> conns;
    bool shutting_down = false;
    std::unique_ptr<asio::experimental::concurrent_channel<void(error_code)>> drained;
    std::unique_ptr<asio::steady_timer> drain_timer;
    std::unique_ptr<asio::steady_timer> accept_backoff;  // on the acceptor's strand

    asio::awaitable<void> accept_loop(asio::any_io_executor ex, std::shared_ptr<Handler> handler);
    asio::awaitable<void> session(std::shared_ptr<Conn> conn, const Handler& handler);
    asio::awaitable<bool> write_response(Conn& conn, const Request& req, Response& res, bool keep_alive);
    void forget(const std::shared_ptr<Conn>& conn);
    void close_idle_connections();
    void force_close_all();
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

asio::awaitable<Result<std::shared_ptr<Server>>> Server::bind(std::string host, std::uint16_t port,
                                                              ServerOptions options) {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    auto [rec, results] =
        co_await resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service, use_tuple);
    if (rec) co_return std::unexpected(Error(fmt::format("failed to lookup address information: {}", rec.message())));
    if (results.empty()) co_return fail("could not resolve to any address");
    error_code last;
    for (const auto& entry : results) {
        tcp::acceptor acceptor(asio::make_strand(ex));
        error_code ec;
        acceptor.open(entry.endpoint().protocol(), ec);
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor.bind(entry.endpoint(), ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            last = ec;
            continue;
        }
        auto bound = acceptor.local_endpoint(ec);
        if (ec) co_return std::unexpected(Error::from_error_code(ec));
        auto impl = std::make_unique<Impl>(std::move(acceptor), options);
        impl->port = bound.port();
        impl->loopback = is_loopback_address(bound.address());
        impl->user = options.user.value_or(::geteuid());
        impl->drained = std::make_unique<asio::experimental::concurrent_channel<void(error_code)>>(ex, 1);
        impl->drain_timer = std::make_unique<asio::steady_timer>(impl->acceptor.get_executor());
        impl->accept_backoff = std::make_unique<asio::steady_timer>(impl->acceptor.get_executor());
        co_return std::shared_ptr<Server>(new Server(std::move(impl)));
    }
    co_return std::unexpected(Error::from_error_code(last));
}

std::uint16_t Server::port() const { return impl_->port; }
bool Server::listens_on_loopback() const { return impl_->loopback; }

void Server::shutdown() {
    Impl* impl = impl_.get();
    asio::post(impl->acceptor.get_executor(), [impl] {
        {
            std::lock_guard lock(impl->mu);
            if (impl->shutting_down) return;
            impl->shutting_down = true;
        }
        error_code ec;
        impl->acceptor.close(ec);
        impl->accept_backoff->cancel();
        impl->close_idle_connections();
        // Requests in progress get `drain_limit` to finish; open streams are then cut.
        impl->drain_timer->expires_after(impl->options.drain_limit);
        impl->drain_timer->async_wait([impl](error_code ec) {
            if (!ec) impl->force_close_all();
        });
    });
}

void Server::Impl::close_idle_connections() {
    std::lock_guard lock(mu);
    for (auto& c : conns) {
        c->closing = true;
        asio::post(c->strand, [c] {
            if (c->idle) {
                error_code ec;
                c->stream.socket().cancel(ec);
            }
        });
    }
}

void Server::Impl::force_close_all() {
    std::lock_guard lock(mu);
    for (auto& c : conns) {
        asio::post(c->strand, [c] {
            c->cancel.emit(asio::cancellation_type::terminal);
            error_code ec;
            c->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
            c->stream.close();
        });
    }
}

void Server::Impl::forget(const std::shared_ptr<Conn>& conn) {
    std::lock_guard lock(mu);
    conns.remove(conn);
    if (shutting_down && conns.empty()) drained->try_send(error_code{});
}

asio::awaitable<Result<void>> Server::serve(Handler handler) {
    auto handler_ptr = std::make_shared<Handler>(std::move(handler));
    Impl* impl = impl_.get();
    auto ex = co_await asio::this_coro::executor;
    // The accept loop runs on the acceptor's strand, where `shutdown` closes the acceptor.
    co_await asio::co_spawn(impl->acceptor.get_executor(), impl->accept_loop(ex, handler_ptr), asio::use_awaitable);
    bool wait;
    {
        std::lock_guard lock(impl->mu);
        wait = !impl->conns.empty();
    }
    if (wait) co_await impl->drained->async_receive(use_tuple);
    co_await asio::co_spawn(
        impl->acceptor.get_executor(),
        [impl]() -> asio::awaitable<void> {
            impl->drain_timer->cancel();
            co_return;
        },
        asio::use_awaitable);
    co_return Result<void>{};
}

asio::awaitable<void> Server::Impl::accept_loop(asio::any_io_executor ex, std::shared_ptr<Handler> handler_ptr) {
    Impl* impl = this;
    while (true) {
        auto strand = asio::make_strand(ex);
        auto [ec, socket] = co_await impl->acceptor.async_accept(strand, use_tuple);
        if (ec) {
            {
                std::lock_guard lock(impl->mu);
                if (impl->shutting_down || ec == asio::error::operation_aborted) break;
            }
            // A failed accept (out of descriptors, reset) does not end serving.
            if (out_of_resources(ec)) {
                impl->accept_backoff->expires_after(impl->options.accept_backoff);
                co_await impl->accept_backoff->async_wait(use_tuple);
            }
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        auto conn = std::make_shared<Conn>(std::move(socket), strand);
        {
            std::lock_guard lock(impl->mu);
            if (impl->shutting_down) break;
            impl->conns.push_back(conn);
        }
        asio::co_spawn(strand, impl->session(conn, *handler_ptr),
                       asio::bind_cancellation_slot(conn->cancel.slot(), [impl, conn, handler_ptr](std::exception_ptr) {
                           impl->forget(conn);
                       }));
    }
}

asio::awaitable<void> Server::Impl::session(std::shared_ptr<Conn> conn, const Handler& handler) {
    static constexpr std::string_view kBadRequest =
        "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
    constexpr std::size_t kReadSize = 8192;
    auto& stream = conn->stream;
    error_code ec, ec_ours;
    const auto peer = stream.socket().remote_endpoint(ec);
    const auto ours = stream.socket().local_endpoint(ec_ours);
    if (ec || ec_ours) {
        stream.close();  // reset before we got to it
        co_return;
    }
    // Decided once per connection, when its first request head is in: a client that connects and
    // goes away costs no lookup, and leaves no warning about a socket nobody owns any more. A
    // refused connection gets the guard's reply and is closed; no handler sees its requests.
    std::optional<bool> admitted;

    beast::flat_buffer buffer;
    while (!conn->closing) {
        conn->idle = true;
        if (buffer.size() == 0) {
            stream.expires_after(options.idle_timeout);
            auto [rec, n] = co_await stream.async_read_some(buffer.prepare(kReadSize), use_tuple);
            if (rec) break;  // gone, idle too long, or shut down
            buffer.commit(n);
        }
        conn->idle = false;
        bhttp::request_parser<bhttp::empty_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
        parser.body_limit(boost::none);
        stream.expires_after(options.header_timeout);
        auto [hec, hn] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
        stream.expires_never();
        if (hec || ambiguous_framing(parser.get())) {
            if (!hec || is_malformed(hec)) co_await asio::async_write(stream, asio::buffer(kBadRequest), use_tuple);
            break;
        }
        if (!admitted) admitted = admit_connection(peer, ours, user);
        // Read now: once a body is read, the header parser belongs to the body reader.
        const bool client_keep_alive = parser.get().keep_alive();
        Request req = to_request(parser.get(), peer);
        auto body = std::make_shared<BeastBody>(stream, buffer, parser, options.body_timeout);
        Response res;
        if (!*admitted) {
            res = refused_reply();
        } else {
            req.body_source = body;
            try {
                res = co_await handler(req);
            } catch (const std::exception& e) {
                TLOG_ERROR("tavik::http", "handler failed", {"error", e.what()});
                res = Response::empty(500);
            }
            req.body_source.reset();
        }
        const bool keep_alive = *admitted && client_keep_alive && !conn->closing && body->at_next_request();
        if (!co_await write_response(*conn, req, res, keep_alive) || !keep_alive) break;
    }
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.close();
}

asio::awaitable<bool> Server::Impl::write_response(Conn& conn, const Request& req, Response& res, bool keep_alive) {
    const bool head = req.method == "HEAD";
    if (res.stream && !head) {
        bhttp::response<bhttp::empty_body> msg{static_cast<bhttp::status>(res.status), 11};
        copy_headers(msg, res);
        msg.chunked(true);
        msg.keep_alive(keep_alive);
        bhttp::response_serializer<bhttp::empty_body> sr{msg};
        auto [ec, n] = co_await bhttp::async_write_header(conn.stream, sr, use_tuple);
        if (ec) co_return false;
        while (true) {
            std::optional<std::string> chunk;
            try {
                chunk = co_await res.stream->next();
            } catch (const boost::system::system_error&) {
                co_return false;  // cut by shutdown
            }
            if (!chunk) break;
            if (chunk->empty()) continue;
            auto [wec, wn] = co_await asio::async_write(conn.stream, bhttp::make_chunk(asio::buffer(*chunk)), use_tuple);
            if (wec) co_return false;
        }
        auto [lec, ln] = co_await asio::async_write(conn.stream, bhttp::make_chunk_last(), use_tuple);
        co_return !lec;
    }
    bhttp::response<bhttp::string_body> msg{static_cast<bhttp::status>(res.status), 11};
    copy_headers(msg, res);
    msg.keep_alive(keep_alive);
    if (head) {
        if (!res.header("content-length")) msg.content_length(res.body.size());
        bhttp::response_serializer<bhttp::string_body> sr{msg};
        auto [ec, n] = co_await bhttp::async_write_header(conn.stream, sr, use_tuple);
        co_return !ec;
    }
    msg.body() = std::move(res.body);
    msg.prepare_payload();
    auto [ec, n] = co_await bhttp::async_write(conn.stream, msg, use_tuple);
    co_return !ec;
}

}  // namespace tavik::http
