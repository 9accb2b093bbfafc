#include "tavik/http/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "tavik/test_support/log_capture.hpp"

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

// Says nothing until it is cancelled; tells when it has been dropped.
class Silent final : public StreamBody {
public:
    explicit Silent(std::shared_ptr<std::atomic<bool>> dropped) : dropped_(std::move(dropped)) {}
    ~Silent() override { *dropped_ = true; }
    asio::awaitable<std::optional<std::string>> next() override {
        if (!first_sent_) {
            first_sent_ = true;
            co_return std::string("data: first\n\n");
        }
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await t.async_wait(asio::use_awaitable);
        co_return std::nullopt;
    }

private:
    std::shared_ptr<std::atomic<bool>> dropped_;
    bool first_sent_ = false;
};

// Like Silent, but takes a cancelled wait in its stride and waits again, as a body that retries
// would; tells when it has been dropped.
class Stubborn final : public StreamBody {
public:
    explicit Stubborn(std::shared_ptr<std::atomic<bool>> dropped) : dropped_(std::move(dropped)) {}
    ~Stubborn() override { *dropped_ = true; }
    asio::awaitable<std::optional<std::string>> next() override {
        if (!first_sent_) {
            first_sent_ = true;
            co_return std::string("data: first\n\n");
        }
        auto ex = co_await asio::this_coro::executor;
        while (true) {
            asio::steady_timer t(ex, std::chrono::hours(1));
            auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
            (void)ec;
        }
    }

private:
    std::shared_ptr<std::atomic<bool>> dropped_;
    bool first_sent_ = false;
};

// A few chunks, then the end.
class Few final : public StreamBody {
public:
    asio::awaitable<std::optional<std::string>> next() override {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(30));
        co_await t.async_wait(asio::use_awaitable);
        if (left_-- == 0) co_return std::nullopt;
        co_return std::string("data: few\n\n");
    }

private:
    int left_ = 3;
};

// A few chunks, then a source that broke off (or ended whole, for the comparison).
class Broken final : public StreamBody {
public:
    explicit Broken(bool fails) : fails_(fails) {}
    asio::awaitable<std::optional<std::string>> next() override {
        if (left_-- == 0) co_return std::nullopt;
        co_return std::string("data: part\n\n");
    }
    bool failed() const override { return fails_ && left_ < 0; }

private:
    bool fails_;
    int left_ = 2;
};

int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // No test waits forever on a server that keeps a connection open by mistake.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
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

void send_text(int fd, std::string_view text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

// Whether the server ended the connection (EOF or reset) rather than the receive timeout running out.
bool closed_by_server(int fd) {
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) return true;
        if (n < 0) return errno == ECONNRESET;
    }
}

struct Fixture {
    asio::io_context io;
    std::shared_ptr<Server> server;
    std::promise<void> served;
    std::vector<std::thread> threads;

    explicit Fixture(Handler handler, ServerOptions options = {}) {
        auto started = std::make_shared<std::promise<void>>();
        asio::co_spawn(
            io,
            [&, handler, options, started]() -> asio::awaitable<void> {
                auto bound = co_await Server::bind("127.0.0.1", 0, options);
                server = *bound;
                started->set_value();
                (void)co_await server->serve(handler);  // ends with the stop; its outcome is not under test
                served.set_value();
            },
            asio::detached);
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
    Fixture f(
        [](Request& req) -> asio::awaitable<Response> {
            Response r;
            r.headers.push_back({"content-type", "text/event-stream"});
            r.stream = std::make_shared<Ticker>();
            co_return r;
        },
        ServerOptions{.drain_limit = std::chrono::milliseconds(300)});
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

TEST(Server, AStreamWhoseClientLeftIsDroppedAtOnce) {
    auto silent_dropped = std::make_shared<std::atomic<bool>>(false);
    auto stubborn_dropped = std::make_shared<std::atomic<bool>>(false);
    Fixture f([=](Request& req) -> asio::awaitable<Response> {
        Response r;
        r.headers.push_back({"content-type", "text/event-stream"});
        if (req.path == "/silent")
            r.stream = std::make_shared<Silent>(silent_dropped);
        else if (req.path == "/stubborn")
            r.stream = std::make_shared<Stubborn>(stubborn_dropped);
        else if (req.path == "/few")
            r.stream = std::make_shared<Few>();
        else
            r.body = "plain";
        co_return r;
    });
    // The body says nothing more, so only watching the socket can notice the client is gone;
    // a body that would wait on after its wait was cancelled is let go all the same.
    for (auto [path, dropped] : {std::pair{"/silent", silent_dropped}, std::pair{"/stubborn", stubborn_dropped}}) {
        SCOPED_TRACE(path);
        int fd = connect_to(f.server->port());
        send_text(fd, std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string head;
        while (head.find("first") == std::string::npos) {
            std::string part = read_some(fd);
            ASSERT_FALSE(part.empty());
            head += part;
        }
        ::close(fd);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!*dropped && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(*dropped);
    }
    int fd;

    // A request sent behind a stream's request is only looked at, never taken: it is answered
    // once the stream has ended.
    fd = connect_to(f.server->port());
    send_text(fd, "GET /few HTTP/1.1\r\nHost: x\r\n\r\nGET /plain HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string all = read_to_end(fd);
    std::size_t chunks = 0;
    for (auto at = all.find("data: few"); at != std::string::npos; at = all.find("data: few", at + 1)) ++chunks;
    EXPECT_EQ(chunks, 3u) << all;
    EXPECT_NE(all.find("plain"), std::string::npos) << all;
    ::close(fd);
}

// Answers every request with the body it read; counts the requests that reached it.
struct Echo {
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    Handler handler() const {
        return [calls = calls](Request& req) -> asio::awaitable<Response> {
            ++*calls;
            auto body = co_await req.read_body(1 << 20);
            co_return Response::text(body ? 200 : 400, body ? "got " + *body : "");
        };
    }
};

TEST(Server, ConnectionCloseIsHonouredWhetherOrNotTheBodyWasRead) {
    Echo echo;
    Fixture f(echo.handler());
    struct Case {
        const char* name;
        std::string request;
    } cases[] = {
        {"close with a body", "POST /e HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}"},
        {"close, chunked body",
         "POST /e HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
         "2\r\n{}\r\n0\r\n\r\n"},
        {"HTTP/1.0 with a body", "POST /e HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}"},
        {"close without a body", "GET /e HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = connect_to(f.server->port());
        send_text(fd, c.request);
        std::string reply = read_to_end(fd);  // ends only when the server closes
        EXPECT_TRUE(reply.find(" 200 OK") != std::string::npos) << reply;
        EXPECT_TRUE(closed_by_server(fd));
        ::close(fd);
    }
}

TEST(Server, AFailedStreamEndsWithoutItsLastChunk) {
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failed" : "whole");
        Fixture f([fails](Request&) -> asio::awaitable<Response> {
            Response r;
            r.stream = std::make_shared<Broken>(fails);
            co_return r;
        });
        int fd = connect_to(f.server->port());
        send_text(fd, "GET /s HTTP/1.1\r\nHost: x\r\n\r\n");  // keep-alive: only a cut closes
        std::string reply;
        while (reply.find("data: part\n\n\r\nc\r\ndata: part\n\n\r\n") == std::string::npos) {
            std::string more = read_some(fd);
            ASSERT_FALSE(more.empty()) << reply;
            reply += more;
        }
        if (fails) {
            EXPECT_TRUE(closed_by_server(fd));
            EXPECT_EQ(reply.find("\r\n0\r\n\r\n"), std::string::npos) << reply;
        } else {
            while (reply.find("\r\n0\r\n\r\n") == std::string::npos) {
                std::string more = read_some(fd);
                ASSERT_FALSE(more.empty()) << reply;
                reply += more;
            }
        }
        ::close(fd);
    }
}

TEST(Server, MalformedFramingGets400AndAClose) {
    Echo echo;
    Fixture f(echo.handler());
    const std::string big(256 * 1024, 'x');  // unread when the server closes: the reply must still arrive
    struct Case {
        const char* name;
        std::string request;
    } cases[] = {
        {"length, then chunked",
         "POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
         "0\r\n\r\n"},
        {"chunked, then length",
         "POST /e HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
         "hello"},
        {"other coding, then length",
         "POST /e HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\n"
         "hello"},
        {"last coding not chunked", "POST /e HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\nhello"},
        {"two lengths", "POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!"},
        {"a list of lengths", "POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 6\r\n\r\nhello!"},
        {"length not a number", "POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: five\r\n\r\nhello"},
        {"field without a colon", "GET /e HTTP/1.1\r\nHost: x\r\nNo colon here\r\n\r\n"},
        {"bad version", "GET /e HTTP/9\r\nHost: x\r\n\r\n"},
        {"a large body behind bad framing",
         "POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\n" + big},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = connect_to(f.server->port());
        send_text(fd, c.request);
        std::string reply = read_to_end(fd);
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply;
        ::close(fd);
    }
    EXPECT_EQ(*echo.calls, 0);
    // The same length twice is one length.
    int fd = connect_to(f.server->port());
    send_text(fd,
              "POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    EXPECT_NE(read_to_end(fd).find("got {}"), std::string::npos);
    ::close(fd);
}

// Short limits; each case is a client that holds a connection without finishing anything.
TEST(Server, SilentAndSlowClientsAreDroppedByTheTimeLimits) {
    using namespace std::chrono_literals;
    Echo echo;
    Fixture f(echo.handler(), ServerOptions{.idle_timeout = 300ms, .header_timeout = 300ms, .body_timeout = 300ms});
    auto trickle = [](int fd, std::string_view text) {
        for (char c : text) {
            if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;
            std::this_thread::sleep_for(50ms);
        }
    };
    // Nothing sent at all.
    int silent = connect_to(f.server->port());
    EXPECT_TRUE(closed_by_server(silent));
    ::close(silent);
    // Idle after a reply.
    int kept = connect_to(f.server->port());
    send_text(kept, "GET /e HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(read_some(kept).find(" 200 OK"), std::string::npos);
    EXPECT_TRUE(closed_by_server(kept));
    ::close(kept);
    // A head that keeps arriving, a byte at a time, but never ends: bytes do not buy more time.
    int slow_head = connect_to(f.server->port());
    std::thread([slow_head, trickle] {
        trickle(slow_head, "GET /e HTTP/1.1\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
    }).detach();
    EXPECT_TRUE(closed_by_server(slow_head));
    // A body that stops arriving.
    int stalled = connect_to(f.server->port());
    send_text(stalled, "POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
    EXPECT_TRUE(closed_by_server(stalled));
    ::close(stalled);
    EXPECT_EQ(*echo.calls, 2);  // the kept one, and the stalled body whose handler saw its read fail

    // A body that keeps arriving is read in full, however long it takes in total.
    int steady = connect_to(f.server->port());
    send_text(steady, "POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n\r\n");
    trickle(steady, "0123456789ab");
    EXPECT_NE(read_some(steady).find("got 0123456789ab"), std::string::npos);
    ::close(steady);
    std::this_thread::sleep_for(1s);  // the trickling thread has given up on its closed socket
    ::close(slow_head);
}

TEST(Server, TimeLimitsDoNotCutSlowHandlersOrStreams) {
    using namespace std::chrono_literals;
    Fixture f(
        [](Request& req) -> asio::awaitable<Response> {
            if (req.path == "/slow") {
                asio::steady_timer t(co_await asio::this_coro::executor, 800ms);
                co_await t.async_wait(asio::use_awaitable);
                co_return Response::text(200, "late");
            }
            Response r;
            r.stream = std::make_shared<Ticker>();
            co_return r;
        },
        ServerOptions{.idle_timeout = 200ms, .header_timeout = 200ms, .body_timeout = 200ms});
    int slow = connect_to(f.server->port());
    send_text(slow, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    int stream = connect_to(f.server->port());
    send_text(stream, "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(read_some(slow).find("late"), std::string::npos);
    // Several times every limit later, the stream still delivers.
    auto until = std::chrono::steady_clock::now() + 1200ms;
    std::string got;
    while (std::chrono::steady_clock::now() < until) {
        std::string part = read_some(stream);
        ASSERT_FALSE(part.empty()) << "stream cut after " << got.size() << " bytes";
        got += part;
    }
    ::close(slow);
    ::close(stream);
}

// Another user's connections are closed right after accept, before a byte of theirs is read: a
// request gets no reply, a silent one holds nothing, and a flood of them gives one warning.
TEST(Server, ConnectionsOfAnotherUserAreClosedAtAccept) {
    Echo echo;
    test_support::LogCapture log;
    Fixture f(echo.handler(), ServerOptions{.user = ::geteuid() + 1});
    int asking = connect_to(f.server->port());
    send_text(asking, "POST /e HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_EQ(read_to_end(asking), "");
    std::vector<int> silent;
    for (int i = 0; i < 20; ++i) silent.push_back(connect_to(f.server->port()));
    // Well before any time limit (the idle one is two minutes).
    for (int fd : silent) EXPECT_TRUE(closed_by_server(fd));
    EXPECT_EQ(*echo.calls, 0);
    ::close(asking);
    for (int fd : silent) ::close(fd);
    log.finish();
    const auto warned = log.lines_with("refused connection from another user");
    ASSERT_GE(warned.size(), 1u);
    EXPECT_LE(warned.size(), 2u) << "at most one a second";
    EXPECT_NE(warned[0].find("uid=" + std::to_string(::geteuid())), std::string::npos) << warned[0];
}

// Connections queue up faster than one wake-up per accept would take them; each is served, and
// sees its own peer address, read once at accept.
TEST(Server, ABurstOfConnectionsIsTakenAndEachServed) {
    Fixture f(
        [](Request& req) -> asio::awaitable<Response> { co_return Response::text(200, "from " + req.remote_address); });
    int kept = connect_to(f.server->port());
    constexpr int kBurst = 300;
    std::vector<int> fds;
    for (int i = 0; i < kBurst; ++i) fds.push_back(connect_to(f.server->port()));
    for (int round = 0; round < 2; ++round) {
        for (int fd : fds) send_text(fd, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
        send_text(kept, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
        int served = 0;
        for (int fd : fds) served += read_some(fd).find("from 127.0.0.1") != std::string::npos;
        EXPECT_EQ(served, kBurst);
        EXPECT_NE(read_some(kept).find("from 127.0.0.1"), std::string::npos);
    }
    for (int fd : fds) ::close(fd);
    ::close(kept);
}

// The bytes of a plain reply, whichever way the server writes its head: the handler's headers in
// order and case, values trimmed of blanks, `Connection: close` when the connection ends, then
// the length; a handler's own Content-Length or Connection is dealt with as Beast does.
struct PlainCase {
    const char* name;
    const char* method;
    bool close;
    int status;
    std::vector<Header> headers;
    std::string body;
    std::string expected;
};

const std::vector<PlainCase>& plain_cases() {
    static const std::vector<Header> mixed{
        {"content-type", "application/json"}, {"X-Mixed-Case", " padded \t"}, {"vary", "a, b"}, {"empty", ""}};
    static const std::vector<PlainCase> cases{
        {"keep-alive", "GET", false, 200, mixed, "{}",
         "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nX-Mixed-Case: padded\r\nvary: a, b\r\nempty: \r\n"
         "Content-Length: 2\r\n\r\n{}"},
        {"closing", "GET", true, 200, mixed, "{}",
         "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nX-Mixed-Case: padded\r\nvary: a, b\r\nempty: \r\n"
         "Connection: close\r\nContent-Length: 2\r\n\r\n{}"},
        {"no content", "GET", false, 204, {}, "", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"},
        {"unknown status",
         "GET",
         false,
         299,
         {{"a", "b"}},
         "x",
         "HTTP/1.1 299 <unknown-status>\r\na: b\r\nContent-Length: 1\r\n\r\nx"},
        {"head",
         "HEAD",
         false,
         200,
         {{"content-type", "text/plain"}},
         "hello",
         "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nContent-Length: 5\r\n\r\n"},
        {"head with its own length",
         "HEAD",
         false,
         200,
         {{"Content-Length", "99"}, {"b", "c"}},
         "hello",
         "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nb: c\r\n\r\n"},
        {"get with its own length",
         "GET",
         false,
         200,
         {{"Content-Length", "99"}, {"b", "c"}},
         "hello",
         "HTTP/1.1 200 OK\r\nb: c\r\nContent-Length: 5\r\n\r\nhello"},
        {"own connection header",
         "GET",
         true,
         200,
         {{"Connection", "keep-alive"}, {"b", "c"}},
         "hi",
         "HTTP/1.1 200 OK\r\nb: c\r\nConnection: close\r\nContent-Length: 2\r\n\r\nhi"},
    };
    return cases;
}

TEST(Server, PlainRepliesKeepTheirBytes) {
    Fixture f([](Request& req) -> asio::awaitable<Response> {
        const PlainCase& c = plain_cases().at(std::stoul(req.path.substr(1)));
        Response r = Response::empty(c.status);
        r.headers = c.headers;
        r.body = c.body;
        co_return r;
    });
    const auto& cases = plain_cases();
    int fd = connect_to(f.server->port());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const PlainCase& c = cases[i];
        SCOPED_TRACE(c.name);
        if (fd < 0) fd = connect_to(f.server->port());
        send_text(fd, std::string(c.method) + " /" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n" +
                          (c.close ? "Connection: close\r\n" : "") + "\r\n");
        std::string reply;
        while (reply.size() < c.expected.size()) {
            std::string part = read_some(fd);
            if (part.empty()) break;
            reply += part;
        }
        EXPECT_EQ(reply, c.expected);
        if (c.close) {
            EXPECT_TRUE(closed_by_server(fd));
            ::close(fd);
            fd = -1;
        }
    }
    if (fd >= 0) ::close(fd);
}

// Each request carries its connection's peer, port included: what the client's socket is bound to.
TEST(Server, RequestsCarryThePeerAddressAndPort) {
    Fixture f([](Request& req) -> asio::awaitable<Response> {
        co_return Response::text(200, req.peer ? "peer " + peer_text(*req.peer) : std::string("none"));
    });
    int fd = connect_to(f.server->port());
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len), 0);
    send_text(fd, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string reply = read_some(fd);
    EXPECT_NE(reply.find("peer 127.0.0.1:" + std::to_string(ntohs(local.sin_port))), std::string::npos) << reply;
    ::close(fd);
}

// A request still running at the drain limit does not hold the shutdown: its connection is cut,
// and serving ends.
TEST(Server, AHandlerPastTheDrainLimitDoesNotHoldTheShutdown) {
    using namespace std::chrono_literals;
    auto entered = std::make_shared<std::promise<void>>();
    Fixture f(
        [entered](Request& req) -> asio::awaitable<Response> {
            entered->set_value();
            asio::steady_timer t(co_await asio::this_coro::executor, 60s);
            co_await t.async_wait(asio::use_awaitable);
            co_return Response::text(200, "late");
        },
        ServerOptions{.drain_limit = 200ms});
    int fd = connect_to(f.server->port());
    send_text(fd, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    entered->get_future().wait();
    f.server->shutdown();
    auto done = f.served.get_future();
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(closed_by_server(fd));
    ::close(fd);
}

}  // namespace
}  // namespace tavik::http
