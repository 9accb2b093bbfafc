#include "tavik/http/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket.hpp>

namespace tavik::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = beast::websocket;
namespace bhttp = beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;
constexpr auto ws_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kMessageLimit = 64 * 1024 * 1024;
constexpr std::size_t kWriteBuffer = 128 * 1024;

class BeastWebSocket final : public WebSocket, public std::enable_shared_from_this<BeastWebSocket> {
public:
    explicit BeastWebSocket(tcp::socket socket) : executor_(socket.get_executor()), ws_(std::move(socket)) {
        ws_.read_message_max(kMessageLimit);
        ws_.write_buffer_bytes(kWriteBuffer);
        // A message goes out as one frame; the write buffer only bounds what is copied at once.
        ws_.auto_fragment(false);
        bws::permessage_deflate no_deflate;
        no_deflate.server_enable = false;
        no_deflate.client_enable = false;
        ws_.set_option(no_deflate);
        // No idle limit and no pings of our own: a connection lasts until the client leaves.
        ws_.set_option(bws::stream_base::timeout{bws::stream_base::none(), bws::stream_base::none(), false});
        ws_.control_callback([this](bws::frame_type kind, beast::string_view) {
            if (!control_) return;
            if (kind == bws::frame_type::ping)
                control_(WsControl::Ping);
            else if (kind == bws::frame_type::pong)
                control_(WsControl::Pong);
        });
    }

    asio::awaitable<bool> accept(bhttp::request<bhttp::empty_body> req, std::vector<Header> extra) {
        ws_.set_option(bws::stream_base::decorator([extra = std::move(extra)](bws::response_type& res) {
            res.set(bhttp::field::server, "tavik");  // not Beast's name and version
            for (const auto& h : extra) res.insert(h.name, h.value);
        }));
        auto [ec] = co_await ws_.async_accept(req, ws_tuple);
        co_return !ec;
    }

    asio::any_io_executor executor() const override { return executor_; }

    void on_control(std::function<void(WsControl)> callback) override { control_ = std::move(callback); }

    asio::awaitable<WsIncoming> read() override {
        auto self = shared_from_this();
        buffer_.clear();
        auto [ec, n] = co_await ws_.async_read(buffer_, ws_tuple);
        WsIncoming in;
        if (ec == bws::error::closed) {
            in.kind = WsIncoming::Kind::Close;
            const auto& reason = ws_.reason();
            if (reason.code != bws::close_code::none) in.close_code = static_cast<std::uint16_t>(reason.code);
            co_return in;
        }
        if (ec) co_return in;
        in.kind = ws_.got_text() ? WsIncoming::Kind::Text : WsIncoming::Kind::Binary;
        in.data = beast::buffers_to_string(buffer_.data());
        buffer_.consume(n);
        co_return in;
    }

    asio::awaitable<bool> write_text(std::string text, asio::cancellation_slot cancel) override {
        auto self = shared_from_this();
        ws_.text(true);
        const auto bytes = asio::buffer(text);
        auto token = asio::bind_cancellation_slot(cancel, ws_tuple);
        auto [ec, n] = co_await ws_.async_write(bytes, std::move(token));
        co_return !ec;
    }

    asio::awaitable<bool> close(std::uint16_t code, asio::cancellation_slot cancel) override {
        auto self = shared_from_this();
        const bws::close_reason reason(code);
        auto token = asio::bind_cancellation_slot(cancel, ws_tuple);
        auto [ec] = co_await ws_.async_close(reason, std::move(token));
        co_return !ec;
    }

    void shut() override {
        error_code ec;
        beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
    }

private:
    asio::any_io_executor executor_;
    bws::stream<tcp::socket> ws_;
    beast::flat_buffer buffer_;
    std::function<void(WsControl)> control_;
};

// Beast answers the handshake from its own request type; the checks with our texts have passed.
bhttp::request<bhttp::empty_body> to_beast_request(const Request& req) {
    bhttp::request<bhttp::empty_body> out;
    out.method_string(req.method);
    out.target(req.target);
    out.version(11);
    for (const auto& h : req.headers) out.insert(h.name, h.value);
    return out;
}

// On the connection's strand from the handshake on.
asio::awaitable<void> switch_and_run(std::shared_ptr<BeastWebSocket> ws, bhttp::request<bhttp::empty_body> handshake,
                                     std::vector<Header> extra, UpgradeHandler upgrade) {
    if (!co_await ws->accept(std::move(handshake), std::move(extra))) co_return;
    if (!upgrade) co_return;
    // Named (HACKING.md, coroutine rule 1).
    std::shared_ptr<WebSocket> plain = std::move(ws);
    auto session = upgrade(std::move(plain));
    co_await std::move(session);
}

}  // namespace

asio::awaitable<void> serve_websocket(tcp::socket socket, const Request& req, const Response& res) {
    auto strand = socket.get_executor();
    auto ws = std::make_shared<BeastWebSocket>(std::move(socket));
    auto run = switch_and_run(std::move(ws), to_beast_request(req), res.headers, res.upgrade);
    co_await asio::co_spawn(strand, std::move(run), asio::use_awaitable);
}

}  // namespace tavik::http
