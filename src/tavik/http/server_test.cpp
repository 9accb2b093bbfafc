#include "tavik/http/server.hpp"

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace tavik::http {
namespace {

namespace asio = boost::asio;

// Yields a chunk every 20 ms, forever.
class Ticker final : public StreamBody {
public:
    asio::awaitable<std::optional<std::string>> next() override {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        co_await t.async_wait(asio::use_awaitable);
        co_return std::string("data: tick\n\n");
    }
};

int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
}

std::string read_some(int fd) {
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string read_to_end(int fd) {
    std::string out, part;
    while (!(part = read_some(fd)).empty()) out += part;
    return out;
}

struct Fixture {
    asio::io_context io;
    std::shared_ptr<Server> server;
    std::promise<void> served;
    std::vector<std::thread> threads;

    explicit Fixture(Handler handler, ServerOptions options = {}) {
        auto started = std::make_shared<std::promise<void>>();
        asio::co_spawn(io, [&, handler, options, started]() -> asio::awaitable<void> {
            auto bound = co_await Server::bind("127.0.0.1", 0, options);
            server = *bound;
            started->set_value();
            co_await server->serve(handler);
            served.set_value();
        }, asio::detached);
        for (int i = 0; i < 3; ++i) threads.emplace_back([this] { io.run(); });
        started->get_future().wait();
    }
    ~Fixture() {
        io.stop();
        for (auto& t : threads) t.join();
    }
};

TEST(Server, BodiesAreReadOnDemandWithALimit) {
    Fixture f([](Request& req) -> asio::awaitable<Response> {
        if (req.path == "/refuse") co_return Response::text(415, "no");
        auto body = co_await req.read_body(8);
        if (!body) co_return Response::text(body.error() == BodyError::TooLarge ? 413 : 400, "");
        co_return Response::text(200, "got " + *body);
    });
    int fd = connect_to(f.server->port());
    std::string req = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello";
    ::send(fd, req.data(), req.size(), 0);
    EXPECT_NE(read_some(fd).find("got hello"), std::string::npos);
    // Keep-alive: the same connection serves the next request; an over-long body is refused.
    req = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\n123456789";
    ::send(fd, req.data(), req.size(), 0);
    std::string second = read_some(fd);
    EXPECT_NE(second.find("413"), std::string::npos) << second;
    ::close(fd);

    // Refused before the body: no "100 Continue" is sent and the connection closes afterwards.
    fd = connect_to(f.server->port());
    req = "POST /refuse HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 100000\r\n\r\n";
    ::send(fd, req.data(), req.size(), 0);
    std::string reply = read_to_end(fd);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 415")) << reply;
    EXPECT_EQ(reply.find("100 Continue"), std::string::npos);
    ::close(fd);
    f.server->shutdown();
    f.served.get_future().wait();
}

TEST(Server, ShutdownDrainsThenCutsStreams) {
    Fixture f([](Request& req) -> asio::awaitable<Response> {
        Response r;
        r.headers.push_back({"content-type", "text/event-stream"});
        r.stream = std::make_shared<Ticker>();
        co_return r;
    }, ServerOptions{std::chrono::milliseconds(300)});
    int stream_fd = connect_to(f.server->port());
    std::string req = "GET /events HTTP/1.1\r\nHost: x\r\n\r\n";
    ::send(stream_fd, req.data(), req.size(), 0);
    EXPECT_NE(read_some(stream_fd).find("200 OK"), std::string::npos);
    int idle_fd = connect_to(f.server->port());

    auto start = std::chrono::steady_clock::now();
    f.server->shutdown();
    auto done = f.served.get_future();
    // The open stream keeps serving going until the drain limit cuts it.
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
    EXPECT_FALSE(read_some(stream_fd).empty());
    done.wait();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    read_to_end(stream_fd);  // ends: the connection was closed
    EXPECT_EQ(read_to_end(idle_fd), "");
    ::close(stream_fd);
    ::close(idle_fd);
}

}  // namespace
}  // namespace tavik::http
