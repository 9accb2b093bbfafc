#include "tavik/http/server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <list>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "tavik/async/loops.hpp"
#include "tavik/http/loopback_guard.hpp"
#include "tavik/http/websocket.hpp"
#include "tavik/log/log.hpp"
#include "tavik/text/ascii.hpp"

// A completion token that marks its handler as the continuation of the operation chain that
// started it. A socket operation that completes at once (the usual case for a write, and for a
// read whose bytes are already there) then resumes the session on the same thread through that
// thread's private queue, instead of being posted to the shared queue and waking another
// thread, which under load costs futex calls and moves the connection between cores. Every
// operation of a session is such a continuation: one coroutine owns it.
namespace tavik::http::server_detail {

template <class Token>
struct as_continuation_t {
    Token token;
};

template <class Handler>
class continuation_handler {
public:
    // Asio only moves a wrapped handler, so this never stands in for the copy constructor.
    template <class H>
    // NOLINTNEXTLINE(bugprone-forwarding-reference-overload)
    explicit continuation_handler(H&& h) : handler_(std::forward<H>(h)) {}
    template <class... Args>
    void operator()(Args&&... args) {
        std::move(handler_)(std::forward<Args>(args)...);
    }
    Handler handler_;
};

template <class Handler>
bool asio_handler_is_continuation(continuation_handler<Handler>*) {
    return true;
}

}  // namespace tavik::http::server_detail

namespace boost::asio {

template <class Token, class... Signatures>
struct async_result<tavik::http::server_detail::as_continuation_t<Token>, Signatures...>
    : async_result<Token, Signatures...> {
    using base_async_result = async_result<Token, Signatures...>;

    template <class Initiation>
    struct init_wrapper {
        template <class Handler, class... Args>
        void operator()(Handler&& handler, Args&&... args) {
            std::move(initiation)(
                tavik::http::server_detail::continuation_handler<std::decay_t<Handler>>(std::forward<Handler>(handler)),
                std::forward<Args>(args)...);
        }
        Initiation initiation;
    };

    template <class Initiation, class RawToken, class... Args>
    static auto initiate(Initiation&& initiation, RawToken&& token, Args&&... args)
        -> decltype(base_async_result::initiate(std::declval<init_wrapper<std::decay_t<Initiation>>>(),
                                                std::declval<Token>(), std::declval<Args&&>()...)) {
        return base_async_result::initiate(init_wrapper<std::decay_t<Initiation>>{std::forward<Initiation>(initiation)},
                                           std::forward<RawToken>(token).token, std::forward<Args>(args)...);
    }
};

template <template <typename, typename> class Associator, typename Handler, typename DefaultCandidate>
struct associator<Associator, tavik::http::server_detail::continuation_handler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
    static typename Associator<Handler, DefaultCandidate>::type get(
        const tavik::http::server_detail::continuation_handler<Handler>& h) noexcept {
        return Associator<Handler, DefaultCandidate>::get(h.handler_);
    }
    static auto get(const tavik::http::server_detail::continuation_handler<Handler>& h,
                    const DefaultCandidate& c) noexcept
        -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler_, c)) {
        return Associator<Handler, DefaultCandidate>::get(h.handler_, c);
    }
};

}  // namespace boost::asio

namespace tavik::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// For the operations of a session on its socket.
constexpr server_detail::as_continuation_t<std::remove_cv_t<decltype(use_tuple)>> use_chain{use_tuple};

namespace {

// Connections run on the io_context's own executor type: no type-erased executor behind the
// socket, and no strand, since one coroutine owns each connection.
using IoExecutor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, IoExecutor>;
using ServerStrand = asio::strand<IoExecutor>;
using SteadyTimer =
    asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, ServerStrand>;
using Clock = std::chrono::steady_clock;

// One accepted connection. The socket is used by its session coroutine alone; other threads
// (the time-limit sweep, shutdown) only shut it down through the kernel, which wakes whatever the
// session waits for, under `mu` so that they never touch a descriptor the session has closed.
struct Conn {
    Conn(Socket s, tcp::endpoint p, tcp::endpoint o, std::string addr)
        : socket(std::move(s)), fd(socket.native_handle()), peer(p), ours(o), remote_address(std::move(addr)) {}

    Socket socket;
    const int fd;  // what other threads shut down, without touching the socket object
    // Fixed for the connection's life, so read once, at accept.
    const tcp::endpoint peer;
    const tcp::endpoint ours;
    const std::string remote_address;
    // When the current time limit (idle, head or body) runs out; 0: none runs.
    std::atomic<Clock::rep> deadline{0};

    std::mutex mu;
    bool open = true;                                // the descriptor is still the session's
    bool idle = true;                                // waiting for the first byte of a next request
    bool closing = false;                            // serve no further request
    std::list<std::shared_ptr<Conn>>::iterator pos;  // in the server's list

    void limit(std::chrono::milliseconds d) { deadline.store((Clock::now() + d).time_since_epoch().count()); }
    void no_limit() { deadline.store(0); }
    // `how`: SHUT_RD ends a wait for the next request; SHUT_RDWR also fails every later write.
    void shut(int how) {
        std::lock_guard lock(mu);
        if (open) ::shutdown(fd, how);
    }
    void close() {
        {
            std::lock_guard lock(mu);
            open = false;
        }
        error_code ec;
        socket.shutdown(tcp::socket::shutdown_send, ec);
        socket.close(ec);
    }
};

// Parses a request into the handler's `Request` as its bytes come: the request line and the
// fields go straight into it (the request's one copy, in received order, values trimmed of
// blanks as Beast's own message keeps them), the body into what the body reader hands it.
class RequestParser final : public bhttp::basic_parser<true> {
public:
    explicit RequestParser(Request& req) : req_(req) {}

    // The body's bytes from here on: appended to `whole`, or into `room` bytes at `data`.
    void body_into(std::string& whole) {
        whole_ = &whole;
        piece_ = nullptr;
        room_ = 0;
    }
    void body_into(char* data, std::size_t room) {
        whole_ = nullptr;
        piece_ = data;
        room_ = room;
    }
    std::size_t room() const { return room_; }
    int version() const { return version_; }

private:
    void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                         error_code&) override {
        req_.method.assign(method.data(), method.size());
        req_.target.assign(target.data(), target.size());
        req_.headers.reserve(8);  // most requests have fewer fields
        version_ = version;
    }
    void on_response_impl(int, beast::string_view, int, error_code&) override {}  // a request parser has none
    void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, error_code&) override {
        req_.headers.push_back({std::string(name.data(), name.size()),
                                std::string(text::trim(std::string_view(value.data(), value.size()), text::kOws))});
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
        // The length has been checked against the reader's limit by now.
        if (whole_ != nullptr && length) whole_->reserve(static_cast<std::size_t>(*length));
    }
    std::size_t on_body_impl(beast::string_view body, error_code& ec) override {
        return take({body.data(), body.size()}, ec);
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
        return take({body.data(), body.size()}, ec);
    }
    void on_finish_impl(error_code&) override {}

    std::size_t take(std::string_view body, error_code& ec) {
        if (whole_ != nullptr) {
            whole_->append(body);
            return body.size();
        }
        const std::size_t n = std::min(body.size(), room_);
        if (n > 0) std::memcpy(piece_, body.data(), n);
        piece_ += n;
        room_ -= n;
        if (n < body.size()) ec = bhttp::error::need_buffer;
        return n;
    }

    Request& req_;
    int version_ = 11;
    std::string* whole_ = nullptr;
    char* piece_ = nullptr;
    std::size_t room_ = 0;
};

// The value of the first field named `name`, as Beast's message answers it.
std::string_view first_field(const Request& req, std::string_view name) {
    return req.header(name).value_or(std::string_view());
}

// Whether the client keeps the connection open, as Beast's message tells it: from the first
// Connection field, and HTTP/1.0 only on "keep-alive".
bool wants_keep_alive(const Request& req, int version) {
    const auto connection = req.header("connection");
    if (version < 11) return connection && bhttp::token_list(*connection).exists("keep-alive");
    return !connection || !bhttp::token_list(*connection).exists("close");
}

// Whether the last coding of the first Transfer-Encoding field is chunked.
bool is_chunked(const Request& req) {
    const bhttp::token_list codings(first_field(req, "transfer-encoding"));
    bool chunked = false;
    for (const auto& coding : codings) chunked = beast::iequals(coding, "chunked");
    return chunked;
}

// The bytes of a request head, parsed as they are in the buffer; more are read only when the
// buffer ends before the head does.
asio::awaitable<error_code> read_head(Socket& socket, beast::flat_buffer& buffer, RequestParser& parser) {
    constexpr std::size_t kReadSize = 8192;
    while (true) {
        if (buffer.size() > 0) {
            error_code ec;
            const std::size_t used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            if (ec && ec != bhttp::error::need_more) co_return ec;
            if (parser.is_header_done()) co_return error_code{};
        }
        auto [ec, n] = co_await socket.async_read_some(buffer.prepare(kReadSize), use_chain);
        buffer.commit(n);
        if (ec == asio::error::eof) {
            // What a head cut short is to the parser, as Beast's own reader reports it.
            if (!parser.got_some()) co_return bhttp::error::end_of_stream;
            error_code eof;
            parser.put_eof(eof);
            co_return eof ? eof : make_error_code(bhttp::error::partial_message);
        }
        if (ec) co_return ec;
    }
}

class BeastBody final : public BodySource {
public:
    BeastBody(Conn& c, beast::flat_buffer& b, RequestParser& p, const Request& req,
              std::chrono::milliseconds pause_limit)
        : conn_(c),
          buffer_(b),
          parser_(p),
          pause_limit_(pause_limit),
          no_body_(p.is_done()),
          expects_continue_(text::iequals(first_field(req, "expect"), "100-continue")) {}

    asio::awaitable<std::expected<std::string, BodyError>> read_all(std::size_t limit) override {
        if (consumed_) co_return std::unexpected(BodyError::Io);
        consumed_ = true;
        if (no_body_) co_return std::string();
        // A declared length over the limit is refused before a byte of it is read.
        if (auto len = parser_.content_length(); len && *len > limit) co_return std::unexpected(BodyError::TooLarge);
        if (expects_continue_) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [ec, n] = co_await asio::async_write(conn_.socket, asio::buffer(kContinue), use_tuple);
            if (ec) co_return std::unexpected(BodyError::Io);
        }
        std::string whole;
        parser_.body_into(whole);
        parser_.body_limit(limit);
        // The limit is on silence, not on the whole body: it starts again with every read.
        error_code ec;
        while (!ec && !parser_.is_done()) {
            conn_.limit(pause_limit_);
            auto [rec, n] = co_await bhttp::async_read_some(conn_.socket, buffer_, parser_, use_chain);
            ec = rec;
        }
        conn_.no_limit();
        if (ec == bhttp::error::body_limit) co_return std::unexpected(BodyError::TooLarge);
        if (ec) co_return std::unexpected(BodyError::Io);
        complete_ = true;
        co_return whole;
    }

    asio::awaitable<std::expected<std::optional<std::string>, BodyError>> read_some() override {
        if (no_body_ || complete_) co_return std::optional<std::string>{};
        if (!pieces_) {
            if (consumed_) co_return std::unexpected(BodyError::Io);
            consumed_ = true;
            if (expects_continue_) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                auto [ec, n] = co_await asio::async_write(conn_.socket, asio::buffer(kContinue), use_tuple);
                if (ec) co_return std::unexpected(BodyError::Io);
            }
            pieces_ = true;
            parser_.body_limit(boost::none);  // the reader counts
        }
        constexpr std::size_t kPiece = 64 * 1024;
        std::string piece(kPiece, '\0');
        while (!parser_.is_done()) {
            parser_.body_into(piece.data(), piece.size());
            conn_.limit(pause_limit_);
            auto [ec, n] = co_await bhttp::async_read_some(conn_.socket, buffer_, parser_, use_chain);
            conn_.no_limit();
            if (ec == bhttp::error::need_buffer) ec = {};
            if (ec) co_return std::unexpected(BodyError::Io);
            const std::size_t got = piece.size() - parser_.room();
            if (got > 0) {
                piece.resize(got);
                if (parser_.is_done()) complete_ = true;
                co_return std::optional<std::string>(std::move(piece));
            }
        }
        complete_ = true;
        co_return std::optional<std::string>{};
    }

    // Whether the connection is positioned at the next request.
    bool at_next_request() const { return no_body_ || complete_; }

private:
    Conn& conn_;
    beast::flat_buffer& buffer_;
    RequestParser& parser_;
    std::chrono::milliseconds pause_limit_;
    bool no_body_;
    bool expects_continue_;
    bool consumed_ = false;
    bool complete_ = false;
    bool pieces_ = false;
};

// A head the parser refused (as opposed to a connection that went away or ran out of time).
bool is_malformed(const error_code& ec) {
    static const auto& http_errors = bhttp::make_error_code(bhttp::error::end_of_stream).category();
    return ec.category() == http_errors && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// Framing the parser lets through but a server must not guess at: a Transfer-Encoding beside a
// Content-Length (whichever came first), or one whose last coding is not chunked. Either way the
// body's end is unknown, and a guess is how requests get smuggled.
bool ambiguous_framing(const Request& req) {
    if (!req.header("transfer-encoding")) return false;
    if (req.header("content-length")) return true;
    return !is_chunked(req);
}

// EMFILE, ENFILE, ENOBUFS, ENOMEM: the pending connection stays queued, so trying again at once
// would fail again at once.
bool out_of_resources(const error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    const int v = ec.value();
    return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
}

// What the server adds to a request whose head has been parsed into it.
void complete_request(Request& req, const Conn& conn) {
    const auto q = req.target.find('?');
    req.path.assign(req.target, 0, q);
    if (q != std::string::npos) req.query.assign(req.target, q + 1);
    req.remote_address = conn.remote_address;
    req.peer = PeerAddress{conn.remote_address, conn.peer.port()};
}

template <class Body>
void copy_headers(bhttp::response<Body>& out, const Response& res) {
    for (const auto& h : res.headers) out.insert(h.name, h.value);
}

// The head of a plain reply, written straight from the handler's headers into `out` (a buffer the
// connection keeps, so that a reply costs no allocation): the bytes Beast writes for it, which are
// the status line, the headers in order with their values trimmed of blanks, `Connection: close`
// when the connection ends, then `Content-Length`. False for a reply whose head Beast would make
// up otherwise or refuse (a handler's own Connection, Content-Length or Transfer-Encoding, a body
// on a status that allows none, a status outside 100-999, oversized fields): such a reply takes
// Beast's way.
bool plain_head(std::string& out, const Response& res, bool keep_alive, bool head) {
    if (res.status < 100 || res.status > 999) return false;
    const bool bodiless_status = res.status < 200 || res.status == 204 || res.status == 304;
    if (bodiless_status && !head && !res.body.empty()) return false;
    constexpr std::size_t kFieldMax = 0xffff - 2;
    for (const auto& h : res.headers) {
        if (h.name.size() > kFieldMax || h.value.size() > kFieldMax) return false;
        if (text::iequals(h.name, "connection") || text::iequals(h.name, "content-length") ||
            text::iequals(h.name, "transfer-encoding"))
            return false;
    }
    const auto code = static_cast<unsigned>(res.status);
    const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
    out.clear();
    out += "HTTP/1.1 ";
    out += static_cast<char>('0' + code / 100);
    out += static_cast<char>('0' + code / 10 % 10);
    out += static_cast<char>('0' + code % 10);
    out += ' ';
    out.append(reason.data(), reason.size());
    out += "\r\n";
    for (const auto& h : res.headers) {
        out += h.name;
        out += ": ";
        out += text::trim(h.value, text::kOws);
        out += "\r\n";
    }
    if (!keep_alive) out += "Connection: close\r\n";
    char digits[24];
    const auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), res.body.size());
    out += "Content-Length: ";
    out.append(digits, end);
    out += "\r\n\r\n";
    return true;
}

// How often the time limits are checked: a fraction of the shortest, so that a limit is enforced
// within a quarter of itself, and never a busy loop nor a wake-up more than once a second.
std::chrono::milliseconds sweep_interval(const ServerOptions& o) {
    auto shortest = std::min({o.idle_timeout, o.header_timeout, o.body_timeout});
    return std::clamp(shortest / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}

// What the connections share with the server. It holds no I/O object, so that the last
// connection to let go of it may do so anywhere, also while the event loop is being torn down
// (a stream cut at the drain limit may end only then).
struct Connections {
    Connections(ServerOptions o, std::uint32_t u) : options(o), user(u) {}

    const ServerOptions options;
    const std::uint32_t user;
    std::mutex mu;
    std::list<std::shared_ptr<Conn>> conns;
    bool shutting_down = false;
    // Told when shutdown has begun and the last connection is gone; the server's, and cleared
    // (under `mu`) when the server goes.
    asio::experimental::concurrent_channel<void(error_code)>* drained = nullptr;

    // False once shutdown has begun: the connection is not taken.
    bool add(const std::shared_ptr<Conn>& conn, bool& first) {
        std::lock_guard lock(mu);
        if (shutting_down) return false;
        first = conns.empty();
        conn->pos = conns.insert(conns.end(), conn);
        return true;
    }

    void forget(const std::shared_ptr<Conn>& conn) {
        std::lock_guard lock(mu);
        conns.erase(conn->pos);
        if (shutting_down && conns.empty() && drained) drained->try_send(error_code{});
    }

    // Ends the connections that wait for a next request; the others end after their reply.
    void close_idle() {
        std::lock_guard lock(mu);
        shutting_down = true;
        for (auto& c : conns) {
            std::lock_guard conn_lock(c->mu);
            c->closing = true;
            // Only the read side: a request whose first bytes have just arrived still gets its reply.
            if (c->idle && c->open) ::shutdown(c->fd, SHUT_RD);
        }
    }

    void force_close_all() {
        std::lock_guard lock(mu);
        for (auto& c : conns) c->shut(SHUT_RDWR);
    }

    // Ends the connections whose time limit has run out; whether any connection is open.
    bool sweep() {
        std::lock_guard lock(mu);
        const auto now = Clock::now().time_since_epoch().count();
        for (auto& c : conns) {
            const auto d = c->deadline.load(std::memory_order_relaxed);
            if (d != 0 && d <= now) c->shut(SHUT_RDWR);
        }
        return !conns.empty();
    }

    bool empty() {
        std::lock_guard lock(mu);
        return conns.empty();
    }
};

asio::awaitable<void> run_session(std::shared_ptr<Connections> shared, std::shared_ptr<Conn> conn,
                                  std::shared_ptr<Handler> handler);

}  // namespace

struct Server::Impl {
    Impl(asio::io_context& io, ServerOptions o)
        : io(io),
          strand(asio::make_strand(io.get_executor())),
          acceptor(strand),
          options(o),
          drained(strand, 1),
          drain_timer(strand),
          accept_backoff(strand),
          sweep_timer(strand) {}
    ~Impl() {
        std::lock_guard lock(shared->mu);
        shared->drained = nullptr;
    }

    asio::io_context& io;
    // The acceptor, the timers below and the shutdown steps run here; connections do not.
    ServerStrand strand;
    asio::basic_socket_acceptor<tcp, ServerStrand> acceptor;
    ServerOptions options;
    std::uint16_t port = 0;
    bool loopback = false;
    // The bound address, when it is one address (not 0.0.0.0 or [::]): then every connection's
    // own end is known without asking the kernel.
    std::optional<tcp::endpoint> fixed_local;
    std::shared_ptr<Connections> shared;
    bool shutting_down = false;  // on the strand
    bool stopped = false;        // on the strand: serving has ended
    asio::experimental::concurrent_channel<void(error_code)> drained;
    SteadyTimer drain_timer;
    SteadyTimer accept_backoff;
    SteadyTimer sweep_timer;
    RefusalLog refusals;  // on the strand, as every accept is
    // The loop that takes the next connections, and how many it has taken in this turn; on the
    // strand.
    asio::io_context* turn_loop = nullptr;
    unsigned turn_taken = 0;

    // A loop takes a few connections in a row before the next one gets any: a few dozen
    // connections then keep a few loops busy, each waking for several requests at a time, rather
    // than every loop sleeping and waking for each request of the two or three it holds (and
    // leaving no processor to the clients on the same machine). Hundreds still spread evenly.
    static constexpr unsigned kConnectionsPerTurn = 8;
    asio::io_context& loop_for_next() {
        if (turn_loop == nullptr) turn_loop = &async::next_loop(io);
        return *turn_loop;
    }
    void accepted() {
        if (++turn_taken < kConnectionsPerTurn) return;
        turn_taken = 0;
        turn_loop = nullptr;
    }

    asio::awaitable<void> accept_loop(std::shared_ptr<Handler> handler);
    bool accept_pending(const std::shared_ptr<Handler>& handler, error_code& failure);
    bool take(Socket socket, const tcp::endpoint& peer, const std::shared_ptr<Handler>& handler);
    using SteadyTimerPtr = SteadyTimer*;
    static SteadyTimerPtr sweep_once(const std::weak_ptr<Impl>& weak);
    static asio::awaitable<void> sweep(std::weak_ptr<Impl> weak);
};

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

namespace {

// The addresses to try for host:port. An address literal, as the daemon's 127.0.0.1, is its own
// only address and needs no lookup (which Asio makes on a thread it starts for it).
asio::awaitable<Result<std::vector<tcp::endpoint>>> listen_endpoints(std::string host, std::uint16_t port) {
    std::vector<tcp::endpoint> endpoints;
    error_code literal_ec;
    const asio::ip::address literal = asio::ip::make_address(host, literal_ec);
    if (!literal_ec) {
        endpoints.emplace_back(literal, port);
        co_return endpoints;
    }
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                                                          use_tuple);
    if (rec) co_return std::unexpected(Error(fmt::format("failed to lookup address information: {}", rec.message())));
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    co_return endpoints;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<Server>>> Server::bind(std::string host, std::uint16_t port,
                                                              ServerOptions options) {
    auto ex = co_await asio::this_coro::executor;
    const auto* io_ex = ex.target<IoExecutor>();
    if (io_ex == nullptr) co_return fail("the HTTP server runs on an io_context");
    asio::io_context* io = &io_ex->context();
    auto looking_up = listen_endpoints(std::move(host), port);
    CO_TRY_LET(const std::vector<tcp::endpoint> endpoints, co_await std::move(looking_up));
    if (endpoints.empty()) co_return fail("could not resolve to any address");
    error_code last;
    for (const tcp::endpoint& endpoint : endpoints) {
        tcp::endpoint bound;
        auto impl = std::make_shared<Impl>(*io, options);
        impl->shared = std::make_shared<Connections>(options, options.user.value_or(::geteuid()));
        impl->shared->drained = &impl->drained;
        auto& acceptor = impl->acceptor;
        error_code ec;
        acceptor.open(endpoint.protocol(), ec);
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        // Accepts are tried until the queue is empty, and must then say so rather than wait; a
        // connection reset while queued must be reported too, or Asio's accept would wait in
        // poll() for the next one.
        if (!ec) acceptor.non_blocking(true, ec);
        if (!ec) acceptor.set_option(asio::socket_base::enable_connection_aborted(true), ec);
        if (!ec) bound = acceptor.local_endpoint(ec);
        if (ec) {
            last = ec;
            continue;
        }
        impl->port = bound.port();
        impl->loopback = is_loopback_address(bound.address());
        if (!bound.address().is_unspecified()) impl->fixed_local = bound;
        co_return std::shared_ptr<Server>(new Server(std::move(impl)));
    }
    co_return std::unexpected(Error::from_error_code(last));
}

std::uint16_t Server::port() const { return impl_->port; }
bool Server::listens_on_loopback() const { return impl_->loopback; }

void Server::shutdown() {
    // Weak: a step still queued when the event loop is torn down must not be what ends the server.
    asio::post(impl_->strand, [weak = std::weak_ptr<Impl>(impl_)] {
        auto impl = weak.lock();
        if (!impl || impl->shutting_down) return;
        impl->shutting_down = true;
        error_code ec;
        impl->acceptor.close(ec);
        impl->accept_backoff.cancel();
        impl->shared->close_idle();
        if (impl->shared->empty()) impl->drained.try_send(error_code{});
        // Requests in progress get `drain_limit` to finish; what is still open is then cut.
        impl->drain_timer.expires_after(impl->options.drain_limit);
        impl->drain_timer.async_wait([weak](error_code ec) {
            auto impl = weak.lock();
            if (ec || !impl) return;
            impl->shared->force_close_all();
            impl->drained.try_send(error_code{});
        });
    });
}

asio::awaitable<Result<void>> Server::serve(Handler handler) {
    auto handler_ptr = std::make_shared<Handler>(std::move(handler));
    std::shared_ptr<Impl> impl = impl_;
    asio::co_spawn(impl->strand, Impl::sweep(impl), asio::detached);
    co_await asio::co_spawn(impl->strand, impl->accept_loop(handler_ptr), asio::use_awaitable);
    co_await impl->drained.async_receive(use_tuple);
    // Named (HACKING.md, coroutine rule 1): this temporary would hold the server.
    auto stop = [impl]() -> asio::awaitable<void> {
        impl->stopped = true;
        impl->drain_timer.cancel();
        impl->sweep_timer.cancel();
        co_return;
    };
    co_await asio::co_spawn(impl->strand, std::move(stop), asio::use_awaitable);
    co_return Result<void>{};
}

asio::awaitable<void> Server::Impl::accept_loop(std::shared_ptr<Handler> handler) {
    while (true) {
        // The first connection of a wake-up through the event loop, the rest of the queue at
        // once. An accept (unlike a readiness wait) first tries the queue itself, so a connection
        // that arrived since the queue was last found empty is never missed.
        tcp::endpoint peer;
        auto [ec, socket] = co_await acceptor.async_accept(loop_for_next(), peer, use_tuple);
        error_code failure;
        if (!ec) accepted();
        if (ec) {
            if (shutting_down || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
            if (out_of_resources(ec)) failure = ec;
        } else if (!take(std::move(socket), peer, handler) || !accept_pending(handler, failure)) {
            break;
        }
        // A failed accept (out of descriptors, reset) does not end serving.
        if (out_of_resources(failure)) {
            accept_backoff.expires_after(options.accept_backoff);
            co_await accept_backoff.async_wait(use_tuple);
        }
    }
}

// Takes every connection that is waiting, so that a burst is taken in one wake-up rather than
// one per round trip through the event loop. The queue is emptied first and the sessions started
// after: starting one goes through the queue of the loop it is handed to, whose lock that loop's
// thread may hold, and the listen queue should not wait on that. Each connection goes to the
// loop whose turn it is (loop_for_next), which serves it from then on. False once shutdown has
// begun.
bool Server::Impl::accept_pending(const std::shared_ptr<Handler>& handler, error_code& failure) {
    struct Accepted {
        Socket socket;
        tcp::endpoint peer;
    };
    std::vector<Accepted> batch;
    bool more = true;
    while (more) {
        tcp::endpoint peer;
        error_code ec;
        Socket socket = acceptor.accept(loop_for_next(), peer, ec);
        if (!ec) {
            accepted();
            batch.push_back({std::move(socket), peer});
        } else if (ec == asio::error::would_block || ec == asio::error::try_again) {
            more = false;
        } else if (shutting_down || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
            return false;
        } else if (out_of_resources(ec)) {
            failure = ec;
            more = false;
        }
        // Anything else: the peer gave up while queued.
    }
    for (auto& a : batch)
        if (!take(std::move(a.socket), a.peer, handler)) return false;
    return true;
}

// Starts serving an accepted connection; false once shutdown has begun.
bool Server::Impl::take(Socket socket, const tcp::endpoint& peer, const std::shared_ptr<Handler>& handler) {
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    tcp::endpoint ours;
    if (fixed_local) {
        ours = *fixed_local;
    } else {
        ours = socket.local_endpoint(ec);
        if (ec) return true;  // reset before we got to it
    }
    // Decided before a byte is read: a connection of another user (or one whose user cannot be
    // told) is closed here, so that silent ones cannot pile up and take the descriptors.
    if (const PeerCheck check = check_peer(socket.native_handle(), peer, ours, shared->user);
        check.verdict != PeerVerdict::served) {
        refusals.note(check, peer);
        return true;  // the socket closes as it goes
    }
    auto conn = std::make_shared<Conn>(std::move(socket), peer, ours, peer.address().to_string());
    bool first = false;
    if (!shared->add(conn, first)) return false;
    // The sweep sleeps while there is nothing to sweep.
    if (first) sweep_timer.cancel();
    // On the loop it was accepted for, which runs every step of it from here on.
    const IoExecutor loop = conn->socket.get_executor();
    asio::co_spawn(loop, run_session(shared, conn, handler),
                   [shared = shared, conn](std::exception_ptr) { shared->forget(conn); });
    return true;
}

// Ends the connections whose time limit has run out. The limits are deadlines that a session
// sets with a plain store; a timer per read would cost a timer-queue round trip per request.
// The loop holds the server only between waits: its timer lives in the server, and a server
// that goes away takes the pending wait with it.
// One sweep; the timer to wait on before the next, or null once serving has ended.
Server::Impl::SteadyTimerPtr Server::Impl::sweep_once(const std::weak_ptr<Impl>& weak) {
    auto impl = weak.lock();
    if (!impl || impl->stopped) return nullptr;
    auto& timer = impl->sweep_timer;
    if (impl->shared->sweep())
        timer.expires_after(sweep_interval(impl->options));
    else
        timer.expires_at(SteadyTimer::time_point::max());
    return &timer;
}

asio::awaitable<void> Server::Impl::sweep(std::weak_ptr<Impl> weak) {
    // No local of the coroutine holds the server across a wait (the step does, in between).
    while (SteadyTimerPtr timer = sweep_once(weak)) co_await timer->async_wait(use_tuple);
}

namespace {

asio::awaitable<bool> write_response(Conn& conn, const Request& req, Response& res, bool keep_alive,
                                     std::string& head_buffer);
asio::awaitable<void> switch_to_websocket(Conn& conn, const Request& req, const Response& res, bool clean);

asio::awaitable<void> run_session(std::shared_ptr<Connections> shared, std::shared_ptr<Conn> conn,
                                  std::shared_ptr<Handler> handler) {
    const ServerOptions& options = shared->options;
    static constexpr std::string_view kBadRequest =
        "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
    constexpr std::size_t kReadSize = 8192;
    auto& socket = conn->socket;

    beast::flat_buffer buffer;
    std::string head_buffer;  // the head of each plain reply, its memory kept between replies
    while (true) {
        {
            std::lock_guard lock(conn->mu);
            if (conn->closing) break;
            conn->idle = true;
        }
        if (buffer.size() == 0) {
            conn->limit(options.idle_timeout);
            auto [rec, n] = co_await socket.async_read_some(buffer.prepare(kReadSize), use_chain);
            if (rec) break;  // gone, idle too long, or shut down
            buffer.commit(n);
        }
        {
            std::lock_guard lock(conn->mu);
            conn->idle = false;
        }
        Request req;
        RequestParser parser(req);
        parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
        parser.body_limit(boost::none);
        conn->limit(options.header_timeout);
        error_code hec = co_await read_head(socket, buffer, parser);
        conn->no_limit();
        if (hec || ambiguous_framing(req)) {
            if (!hec || is_malformed(hec)) co_await asio::async_write(socket, asio::buffer(kBadRequest), use_tuple);
            break;
        }
        // Read now: the handler may change the request's fields.
        const bool client_keep_alive = wants_keep_alive(req, parser.version());
        complete_request(req, *conn);
        req.version = parser.version();
        auto body = std::make_shared<BeastBody>(*conn, buffer, parser, req, options.body_timeout);
        Response res;
        req.body_source = body;
        try {
            res = co_await (*handler)(req);
        } catch (const std::exception& e) {
            TLOG_ERROR("tavik::http", "handler failed", {"error", e.what()});
            res = Response::empty(500);
        }
        req.body_source.reset();
        if (res.upgrade && res.status == 101) {
            co_await switch_to_websocket(*conn, req, res, body->at_next_request() && buffer.size() == 0);
            break;
        }
        bool closing;
        {
            std::lock_guard lock(conn->mu);
            closing = conn->closing;
        }
        const bool keep_alive = client_keep_alive && !closing && body->at_next_request();
        if (!co_await write_response(*conn, req, res, keep_alive, head_buffer) || !keep_alive) break;
    }
    conn->close();
}

// Hands the connection over once a handler has answered a WebSocket handshake with an upgrade.
// The WebSocket works on a duplicate of the descriptor, so the server's bookkeeping stays on the
// original until the WebSocket is done: its shutdown ends the connection like one that waits for
// its next request, and the drain cut and the peer checks work as before. Bytes already read
// beyond the head (a body, frames sent before the 101) would be lost to the WebSocket, which
// starts with nothing read: such a connection is closed instead.
asio::awaitable<void> switch_to_websocket(Conn& conn, const Request& req, const Response& res, bool clean) {
    if (!clean) co_return;
    {
        std::lock_guard lock(conn.mu);
        if (conn.closing) co_return;
        conn.idle = true;
    }
    const int fd = ::fcntl(conn.fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) co_return;
    // A strand of its own: the WebSocket's reading and writing tasks share the socket.
    tcp::socket socket(asio::make_strand(conn.socket.get_executor()));
    error_code ec;
    socket.assign(conn.ours.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        co_return;
    }
    co_await serve_websocket(std::move(socket), req, res);
}

// Notices a client that goes away while its stream reply is open, at once rather than at the
// next write: a silent stream would otherwise hold its body (and what the body holds, such as a
// cloud connection) for as long as the source stays silent. The socket is watched for
// readability and peeked at, never read, so a pipelined next request stays where it is; once
// such bytes are waiting the client is plainly there and the watch ends (a write then tells).
// A departure is told through `cancel`, the signal whose slot the stream's coroutine was
// started with: whatever the coroutine waits for then (the body's next piece, a write) ends at
// once. One signal for the whole reply, rather than a race set up anew for every piece.
// Everything of a watch runs on the strand it is given, the stream coroutine's.
class GoneWatch {
public:
    GoneWatch(Socket& socket, const ServerStrand& strand, asio::cancellation_signal& cancel)
        : socket_(socket), strand_(strand), state_(std::make_shared<State>(cancel)) {
        watch();
    }
    ~GoneWatch() {
        state_->done = true;
        // Ends the readiness wait; its handler sees `done` and stops.
        error_code ec;
        if (state_->watching) (void)socket_.cancel(ec);
    }

    bool gone() const { return state_->gone; }

private:
    struct State {
        explicit State(asio::cancellation_signal& c) : cancel(c) {}
        asio::cancellation_signal& cancel;  // not touched once `done`: it may be gone by then
        bool gone = false;
        bool done = false;
        bool watching = false;
    };

    void watch() {
        state_->watching = true;
        socket_.async_wait(tcp::socket::wait_read, asio::bind_executor(strand_, [s = state_, &socket = socket_,
                                                                                 this_watch = this](error_code ec) {
                               s->watching = false;
                               if (s->done) return;
                               if (ec) return;  // the wait itself failed: leave it to the writes
                               char byte;
                               ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
                               if (n > 0) return;  // a request is waiting: the client is there
                               if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                                   this_watch->watch();
                                   return;
                               }
                               s->gone = true;  // end of stream or a reset
                               s->cancel.emit(asio::cancellation_type::terminal);
                           }));
    }

    Socket& socket_;
    ServerStrand strand_;
    std::shared_ptr<State> state_;
};

// A stream reply, chunk by chunk, on `strand`, started with `cancel`'s slot; false when the
// connection cannot go on.
asio::awaitable<bool> write_stream(Socket& socket, ServerStrand strand, asio::cancellation_signal& cancel,
                                   Response& res, bool keep_alive) {
    bhttp::response<bhttp::empty_body> msg{static_cast<bhttp::status>(res.status), 11};
    copy_headers(msg, res);
    msg.chunked(true);
    msg.keep_alive(keep_alive);
    bhttp::response_serializer<bhttp::empty_body> sr{msg};
    auto [ec, n] = co_await bhttp::async_write_header(socket, sr, use_chain);
    if (ec) co_return false;
    GoneWatch gone(socket, strand, cancel);
    try {
        while (true) {
            std::optional<std::string> chunk = co_await res.stream->next();
            // Whatever the body gave once the client had gone, it goes nowhere.
            if (gone.gone()) co_return false;
            if (!chunk) {
                if (res.stream->failed()) co_return false;  // no last chunk: the body was cut
                break;
            }
            if (chunk->empty()) continue;
            auto [wec, wn] = co_await asio::async_write(socket, bhttp::make_chunk(asio::buffer(*chunk)), use_chain);
            if (wec || gone.gone()) co_return false;
            res.stream->recycle(std::move(*chunk));
        }
    } catch (const boost::system::system_error&) {
        // The stream's source was cancelled, or a wait began after the client had gone (a
        // cancelled coroutine's next wait throws).
        co_return false;
    }
    auto [lec, ln] = co_await asio::async_write(socket, bhttp::make_chunk_last(), use_chain);
    co_return !lec;
}

asio::awaitable<bool> write_response(Conn& conn, const Request& req, Response& res, bool keep_alive,
                                     std::string& head_buffer) {
    auto& socket = conn.socket;
    const bool head = req.method == "HEAD";
    if (res.stream && !head) {
        // The watch for a departed client and the body's source meet on a strand of their own.
        ServerStrand strand = asio::make_strand(socket.get_executor());
        asio::cancellation_signal cancel;
        co_return co_await asio::co_spawn(strand, write_stream(socket, strand, cancel, res, keep_alive),
                                          asio::bind_cancellation_slot(cancel.slot(), asio::use_awaitable));
    }
    if (plain_head(head_buffer, res, keep_alive, head)) {
        const std::array<asio::const_buffer, 2> bytes{asio::buffer(head_buffer),
                                                      head ? asio::const_buffer() : asio::buffer(res.body)};
        auto [ec, n] = co_await asio::async_write(socket, bytes, use_chain);
        co_return !ec;
    }
    bhttp::response<bhttp::string_body> msg{static_cast<bhttp::status>(res.status), 11};
    copy_headers(msg, res);
    msg.keep_alive(keep_alive);
    if (head) {
        if (!res.header("content-length")) msg.content_length(res.body.size());
        bhttp::response_serializer<bhttp::string_body> sr{msg};
        auto [ec, n] = co_await bhttp::async_write_header(socket, sr, use_chain);
        co_return !ec;
    }
    msg.body() = std::move(res.body);
    msg.prepare_payload();
    auto [ec, n] = co_await bhttp::async_write(socket, msg, use_chain);
    co_return !ec;
}

}  // namespace

}  // namespace tavik::http
