/*
 * Sends HTTP/1.1 requests to a daemon on the loopback address and returns replies either whole or
 * piece by piece. The verb helpers build a Request and hand it to send, which connects, writes,
 * reads the complete reply and can be cut short by a deadline. open_stream shares the connect and
 * write step but stops after the response headers, leaving socket, buffer and parser in a
 * Stream::Impl. From there next_chunk pulls body bytes; next_event and read_rest are built on it,
 * so bytes taken by one are not seen by the others.
 */
#include "tavik/daemon_client/client.hpp"

#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "tavik/json/writer.hpp"
#include "tavik/text/form_encode.hpp"
#include "tavik/text/headers.hpp"
#include "tavik/text/http_status.hpp"

namespace tavik::daemon_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
// Makes an asio operation yield its error code in a tuple instead of throwing, hence the
// structured bindings at each await.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

std::string url_of(std::uint16_t port, std::string_view target) { return base_url(port) + std::string(target); }

Error send_error(std::uint16_t port, std::string_view target, const boost::system::error_code& ec) {
    return Error::from_error_code(ec).context(fmt::format("error sending request for url ({})", url_of(port, target)));
}

Error body_error(std::uint16_t port, std::string_view target, const boost::system::error_code& ec) {
    return Error::from_error_code(ec).context(
        fmt::format("error reading response body from url ({})", url_of(port, target)));
}

// A template because send and open_stream parse into different body types. The strings are copied,
// since the fields belong to the parser; a repeated header stays as separate entries.
template <class Fields>
std::vector<Header> headers_of(const Fields& fields) {
    std::vector<Header> out;
    for (const auto& f : fields) out.push_back({std::string(f.name_string()), std::string(f.value())});
    return out;
}

http::request<http::string_body> build(std::uint16_t port, const Request& req) {
    http::request<http::string_body> r;
    r.version(11);
    r.method_string(req.method);
    r.target(req.target);
    r.set(http::field::host, fmt::format("127.0.0.1:{}", port));
    bool has_type = false;
    for (const auto& h : req.headers) {
        if (text::iequals(h.name, "content-type")) has_type = true;
        // insert keeps an earlier field of the same name, where set would replace it, so a header
        // given twice is sent twice.
        r.insert(h.name, h.value);
    }
    if (req.body) {
        if (!has_type) r.set(http::field::content_type, "application/json");
        r.body() = *req.body;
        // Has to come after the body is assigned, because Content-Length is worked out from the
        // body's size.
        r.prepare_payload();
    }
    return r;
}

// Connects to the daemon and writes the request.
asio::awaitable<Result<void>> connect_and_write(tcp::socket& socket, std::uint16_t port, const Request& req) {
    auto [cec] = co_await socket.async_connect({asio::ip::make_address_v4("127.0.0.1"), port}, use_tuple);
    if (cec) co_return std::unexpected(send_error(port, req.target, cec));
    // Held in the coroutine's frame because async_write only refers to the message, which must
    // last until the write is done.
    auto message = build(port, req);
    auto [wec, n] = co_await http::async_write(socket, message, use_tuple);
    if (wec) co_return std::unexpected(send_error(port, req.target, wec));
    co_return Result<void>{};
}

// Closes the socket when the request's time-out passes first. The timer's handler holds the
// socket only weakly: once the exchange is over and the socket gone, a late expiry touches nothing.
class ExchangeDeadline {
public:
    // A limit of zero or less arms no timer, and expired() then stays false. The flag is shared
    // with the handler because the handler can still run after this object is gone.
    ExchangeDeadline(const asio::any_io_executor& ex, const std::shared_ptr<tcp::socket>& socket,
                     std::chrono::milliseconds limit)
        : timer_(ex), expired_(std::make_shared<bool>(false)) {
        if (limit.count() <= 0) return;
        timer_.expires_after(limit);
        timer_.async_wait(
            [weak = std::weak_ptr<tcp::socket>(socket), expired = expired_](boost::system::error_code ec) {
                // Cancelling the timer also runs the handler, with an error, and that must not
                // count as an expiry.
                if (ec) return;
                // The flag is set before the close: closing makes the waiting socket operation
                // fail, and send then asks expired() for the reason.
                if (auto s = weak.lock()) {
                    *expired = true;
                    boost::system::error_code ignored;
                    s->close(ignored);
                }
            });
    }
    ~ExchangeDeadline() { timer_.cancel(); }
    bool expired() const { return *expired_; }

private:
    asio::steady_timer timer_;
    std::shared_ptr<bool> expired_;
};

Request make_request(std::string method, std::string target, std::optional<std::string> body = std::nullopt) {
    Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.body = std::move(body);
    return r;
}

}  // namespace

std::string Reply::status_text() const { return text::status_text(status); }

std::optional<std::string_view> Reply::header(std::string_view name) const { return text::find_header(headers, name); }

Result<json::Value> Reply::json() const {
    auto v = json::parse_value(body);
    if (!v) return std::unexpected(std::move(v.error()).context("error decoding response body"));
    return std::move(*v);
}

json::Value Reply::json_or_null() const {
    auto v = json::parse_value(body);
    return v ? std::move(*v) : json::Value();
}

std::string base_url(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

// The separator starts as ? only when the path has none yet: /a?x=1 with the pair k, v becomes
// /a?x=1&k=v. Names and values are encoded, so an & inside a value cannot start a new pair.
std::string with_query(std::string path, const std::vector<std::pair<std::string, std::string>>& pairs) {
    if (pairs.empty()) return path;
    char sep = path.find('?') == std::string::npos ? '?' : '&';
    for (const auto& [k, v] : pairs) {
        path += sep;
        path += text::form_encode(k);
        path += '=';
        path += text::form_encode(v);
        sep = '&';
    }
    return path;
}

asio::awaitable<Result<Reply>> send(std::uint16_t port, Request request) {
    auto ex = co_await asio::this_coro::executor;
    auto owned = std::make_shared<tcp::socket>(ex);
    tcp::socket& socket = *owned;
    // Declared after the socket, so it is destroyed first and the timer is cancelled while the
    // socket still exists.
    ExchangeDeadline deadline(ex, owned, request.timeout);
    // The time-out becomes the cause beneath the same outer message that a refused connection
    // gets, so only the full report tells the two apart.
    auto timed_out = [&] {
        return std::unexpected(
            Error(fmt::format("operation timed out after {} ms", request.timeout.count()))
                .context(fmt::format("error sending request for url ({})", url_of(port, request.target))));
    };
    auto sent = co_await connect_and_write(socket, port, request);
    if (!sent) {
        if (deadline.expired()) co_return timed_out();
        co_return std::unexpected(std::move(sent.error()));
    }
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);  // the daemon is trusted to end what it sends
    auto [ec, n] = co_await http::async_read(socket, buffer, parser, use_tuple);
    // Asked only when the read failed: a reply that arrived complete is returned even if the timer
    // has fired meanwhile.
    if (ec && deadline.expired()) co_return timed_out();
    if (ec) co_return std::unexpected(send_error(port, request.target, ec));
    auto& res = parser.get();
    Reply reply;
    reply.status = static_cast<int>(res.result_int());
    reply.headers = headers_of(res);
    reply.body = std::move(res.body());
    // The reply is already whole, so a failed shutdown, for instance because the daemon closed
    // first, does not matter.
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    co_return reply;
}

asio::awaitable<Result<Reply>> get(std::uint16_t port, std::string target) {
    co_return co_await send(port, make_request("GET", std::move(target)));
}

asio::awaitable<Result<Reply>> post(std::uint16_t port, std::string target) {
    co_return co_await send(port, make_request("POST", std::move(target)));
}

// An asio awaitable starts suspended and body is taken by reference, so the value must stay alive
// until the call has been awaited.
asio::awaitable<Result<Reply>> post_json(std::uint16_t port, std::string target, const json::Value& body,
                                         std::chrono::milliseconds timeout) {
    Request request = make_request("POST", std::move(target), json::write_compact(body));
    request.timeout = timeout;
    co_return co_await send(port, std::move(request));
}

asio::awaitable<Result<Reply>> put_json(std::uint16_t port, std::string target, const json::Value& body) {
    co_return co_await send(port, make_request("PUT", std::move(target), json::write_compact(body)));
}

asio::awaitable<Result<Reply>> delete_(std::uint16_t port, std::string target) {
    co_return co_await send(port, make_request("DELETE", std::move(target)));
}

// --- streamed replies ---------------------------------------------------------------------------

struct Stream::Impl {
    Impl(tcp::socket s, std::uint16_t p, std::string t) : socket(std::move(s)), port(p), target(std::move(t)) {
        // Beast's default body limit would otherwise end a long stream with an error.
        parser.body_limit(boost::none);
    }

    tcp::socket socket;
    std::uint16_t port;
    // Kept for error messages, as the request is gone once open_stream has returned.
    std::string target;
    // Reading the headers can also pull in the first body bytes. They stay here, so later reads
    // must go on with this same buffer and parser.
    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    std::vector<Header> headers;
    int status = 0;
    bool closed = false;
    EventStreamParser events;
    // Events parsed but not yet handed out; one chunk can complete several.
    std::deque<StreamEvent> ready;
    bool events_finished = false;
};

Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
Stream::~Stream() = default;

int Stream::status() const { return impl_->status; }
std::string Stream::status_text() const { return text::status_text(impl_->status); }
const std::vector<Header>& Stream::headers() const { return impl_->headers; }

// After close() a new call returns an empty optional, but a read that is waiting when close()
// comes fails with an error.
asio::awaitable<Result<std::optional<std::string>>> Stream::next_chunk() {
    auto& s = *impl_;
    char chunk[16384];
    while (!s.closed && !s.parser.is_done()) {
        s.parser.get().body().data = chunk;
        s.parser.get().body().size = sizeof chunk;
        // read_some hands back what one read brought, so an event that trickles in is not held
        // until a buffer fills.
        auto [ec, n] = co_await http::async_read_some(s.socket, s.buffer, s.parser, use_tuple);
        // need_buffer only says that chunk is full; the next call carries on from there.
        if (ec == http::error::need_buffer) ec = {};
        if (ec) co_return std::unexpected(body_error(s.port, s.target, ec));
        // The parser lowers size by what it stored: 100 bytes in leave 16284, so got is 100. A
        // read that brought only chunk framing gives 0, and the loop reads again.
        std::size_t got = sizeof chunk - s.parser.get().body().size;
        if (got > 0) co_return std::optional<std::string>(std::string(chunk, got));
    }
    co_return std::optional<std::string>();
}

asio::awaitable<Result<std::optional<StreamEvent>>> Stream::next_event() {
    auto& s = *impl_;
    while (s.ready.empty()) {
        // Looked at only once the queue is empty and never cleared, so later calls report the end
        // too.
        if (s.events_finished) co_return std::optional<StreamEvent>();
        CO_TRY_LET(auto chunk, co_await next_chunk());
        std::vector<StreamEvent> out;
        if (chunk) {
            s.events.feed(*chunk, out);
        } else {
            s.events.finish(out);
            s.events_finished = true;
        }
        for (auto& e : out) s.ready.push_back(std::move(e));
    }
    StreamEvent e = std::move(s.ready.front());
    s.ready.pop_front();
    co_return std::optional<StreamEvent>(std::move(e));
}

asio::awaitable<Result<std::string>> Stream::read_rest() {
    std::string all;
    while (true) {
        // An error here ends the call with the error alone; the text gathered so far is dropped.
        CO_TRY_LET(auto chunk, co_await next_chunk());
        if (!chunk) break;
        all += *chunk;
    }
    co_return all;
}

void Stream::close() {
    boost::system::error_code ignored;
    impl_->socket.close(ignored);
    // Lets next_chunk report an ended body instead of reading from a closed socket. Events already
    // queued are still handed out by next_event.
    impl_->closed = true;
}

// No ExchangeDeadline is armed here, so request.timeout has no effect on a stream.
asio::awaitable<Result<std::unique_ptr<Stream>>> open_stream(std::uint16_t port, Request request) {
    bool has_accept = false;
    for (const auto& h : request.headers) has_accept = has_accept || text::iequals(h.name, "accept");
    if (!has_accept) request.headers.push_back({"Accept", "text/event-stream"});
    auto ex = co_await asio::this_coro::executor;
    tcp::socket socket(ex);
    CO_TRY_VOID(co_await connect_and_write(socket, port, request));
    auto impl = std::make_unique<Stream::Impl>(std::move(socket), port, request.target);
    auto [ec, n] = co_await http::async_read_header(impl->socket, impl->buffer, impl->parser, use_tuple);
    if (ec) co_return std::unexpected(send_error(port, request.target, ec));
    impl->status = static_cast<int>(impl->parser.get().result_int());
    impl->headers = headers_of(impl->parser.get());
    co_return std::make_unique<Stream>(std::move(impl));
}

}  // namespace tavik::daemon_client
