#include "tavik/http/websocket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavik::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// A client of the test's own on a plain blocking socket: it connects and then reads only when
// the test says (a client that stopped reading never does). Reads give up after a while.
class RawClient {
public:
    RawClient(unsigned short port, std::optional<int> receive_buffer) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        if (receive_buffer) (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &*receive_buffer, sizeof(int));
        timeval patience{10, 0};
        (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    // What the server wrote until it closed (or the reads gave up).
    std::string read_to_end() {
        std::string all;
        char chunk[4096];
        while (true) {
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) return all;
            all.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    bool connected_ = false;
};

// The texts of the unmasked frames after the handshake's reply in `bytes`.
std::vector<std::string> texts_after_reply(const std::string& bytes) {
    std::vector<std::string> texts;
    std::size_t at = bytes.find("\r\n\r\n");
    if (at == std::string::npos) return texts;
    at += 4;
    while (at + 2 <= bytes.size()) {
        const auto op = static_cast<unsigned char>(bytes[at]) & 0x0F;
        std::size_t len = static_cast<unsigned char>(bytes[at + 1]) & 0x7F;
        at += 2;
        if (len == 126) {
            len = (std::size_t{static_cast<unsigned char>(bytes[at])} << 8) | static_cast<unsigned char>(bytes[at + 1]);
            at += 2;
        }
        if (at + len > bytes.size()) break;
        if (op == 0x1) texts.push_back(bytes.substr(at, len));
        at += len;
    }
    return texts;
}

Request upgrade_request() {
    Request req;
    req.method = "GET";
    req.target = "/ws";
    req.path = "/ws";
    req.headers = {{"Host", "127.0.0.1"},
                   {"Upgrade", "websocket"},
                   {"Connection", "Upgrade"},
                   {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                   {"Sec-WebSocket-Version", "13"}};
    return req;
}

// Takes the next connection and runs `session` on it as the server's switch does. The socket
// takes little at a time, so that a client that stops reading blocks a write soon.
asio::awaitable<void> accept_and_serve(std::shared_ptr<tcp::acceptor> acceptor, UpgradeHandler session) {
    tcp::socket socket(asio::make_strand(acceptor->get_executor()));
    auto accepting = acceptor->async_accept(socket, asio::use_awaitable);
    co_await std::move(accepting);
    socket.set_option(asio::socket_base::send_buffer_size(64 * 1024));
    Response res;
    res.status = 101;
    res.upgrade = std::move(session);
    const Request req = upgrade_request();  // both live until the session ends
    auto serving = serve_websocket(std::move(socket), req, res);
    co_await std::move(serving);
}

struct Outcome {
    std::optional<bool> written;
    std::optional<bool> closed;
};

// Writes far more than the socket and the client's buffers take, cuts the write once the write
// has had a moment to block, then closes as a connection that ends does.
asio::awaitable<void> write_until_cut(std::shared_ptr<WebSocket> ws, std::shared_ptr<Outcome> out) {
    asio::cancellation_signal cut;
    asio::steady_timer limit(ws->executor(), 200ms);
    limit.async_wait([&cut](error_code ec) {
        if (!ec) cut.emit(asio::cancellation_type::terminal);
    });
    std::vector<std::string> texts(64, std::string(64 * 1024, 'x'));
    auto writing = ws->write_texts(std::move(texts), cut.slot());
    out->written = co_await std::move(writing);
    // This client never answers the close: the wait for its answer is cut after a while.
    asio::cancellation_signal give_up;
    asio::steady_timer patience(ws->executor(), 2s);
    patience.async_wait([&give_up](error_code ec) {
        if (!ec) give_up.emit(asio::cancellation_type::terminal);
    });
    auto closing = ws->close(1008, "too slow", give_up.slot());
    out->closed = co_await std::move(closing);
    ws->shut();
}

asio::awaitable<void> write_texts(std::shared_ptr<WebSocket> ws, std::shared_ptr<Outcome> out,
                                  std::vector<std::string> texts) {
    auto writing = ws->write_texts(std::move(texts), asio::cancellation_slot{});
    out->written = co_await std::move(writing);
}

// Turns the loop until `ready` holds (generously bounded).
bool pump_until(asio::io_context& io, const std::function<bool()>& ready) {
    io.restart();  // it stops whenever it runs out of work
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        io.run_one_for(10ms);
    }
    return true;
}

// A write to a client that stopped reading waits on a full socket; cut through its slot, it
// ends at once, failed, while the client is still connected. Its frames stay whole in the queue,
// and the close frame goes behind them: the client that reads again gets every byte of the
// frames, then the close with its reason. Another connection's writes go on as before.
TEST(WebSocketWrites, ACutWriteToAClientThatStopsReadingEndsAndOthersGoOn) {
    asio::io_context io;
    auto acceptor = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const unsigned short port = acceptor->local_endpoint().port();

    RawClient stuck(port, 4096);
    ASSERT_TRUE(stuck.connected());
    auto cut = std::make_shared<Outcome>();
    asio::co_spawn(
        io, accept_and_serve(acceptor, [cut](std::shared_ptr<WebSocket> ws) { return write_until_cut(ws, cut); }),
        asio::detached);
    ASSERT_TRUE(pump_until(io, [&] { return cut->written.has_value(); }));
    EXPECT_EQ(cut->written, false);
    EXPECT_FALSE(cut->closed.has_value()) << "the close waits behind the frames";
    std::string seen;
    std::thread reading([&] { seen = stuck.read_to_end(); });
    const bool closed = pump_until(io, [&] { return cut->closed.has_value(); });
    reading.join();
    ASSERT_TRUE(closed);
    const std::string close_frame = std::string("\x88\x0a\x03\xf0", 4) + "too slow";
    ASSERT_GT(seen.size(), close_frame.size());
    EXPECT_EQ(seen.substr(seen.size() - close_frame.size()), close_frame);
    // Everything before the close is whole frames of the texts.
    const std::size_t frames = seen.size() - close_frame.size() - (seen.find("\r\n\r\n") + 4);
    EXPECT_EQ(frames % (64 * 1024 + 10), 0u) << frames;

    RawClient reader(port, std::nullopt);
    ASSERT_TRUE(reader.connected());
    auto other = std::make_shared<Outcome>();
    const std::vector<std::string> texts{"a", std::string(300, 'b'), "{\"type\":\"c\"}"};
    asio::co_spawn(
        io,
        accept_and_serve(acceptor,
                         [other, texts](std::shared_ptr<WebSocket> ws) { return write_texts(ws, other, texts); }),
        asio::detached);
    ASSERT_TRUE(pump_until(io, [&] { return other->written.has_value(); }));
    EXPECT_EQ(other->written, true);
    io.restart();
    io.run_for(100ms);  // the session has ended: its socket closes
    EXPECT_EQ(texts_after_reply(reader.read_to_end()), texts);
}

}  // namespace
}  // namespace tavik::http
