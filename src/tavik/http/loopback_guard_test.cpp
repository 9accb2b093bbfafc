#include "tavik/http/loopback_guard.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace tavik::http {
namespace {

TEST(LoopbackGuard, HostsAndOrigins) {
    for (auto h : {"127.0.0.1", "127.0.0.1:3000", "localhost", "LOCALHOST:1", "[::1]", "[::1]:8080"})
        EXPECT_TRUE(is_loopback_host(h)) << h;
    for (auto h : {"", "evil.example", "127.0.0.1.evil.example", "localhost:", "localhost:x", "[::2]", "127.0.0.2",
                   "[::1]x", "localhost.", "0.0.0.0:3000"})
        EXPECT_FALSE(is_loopback_host(h)) << h;
    for (auto o : {"http://127.0.0.1:3000", "http://localhost", "http://[::1]:5173", "tavik-app://localhost",
                   "TAVIK-APP://LOCALHOST"})
        EXPECT_TRUE(is_allowed_origin(o)) << o;
    for (auto o : {"null", "http://evil.example", "https://localhost.evil.example", "http://127.0.0.1.nip.io",
                   "file://", "http://localhost@evil.example", "tavik://localhost", "tavik://x",
                   "tavik-app://evil.example", "tavik-app://localhost.evil.example", "tavik-app://localhost:1"})
        EXPECT_FALSE(is_allowed_origin(o)) << o;
}

TEST(LoopbackGuard, LoopbackPeerAddresses) {
    for (auto a : {"127.0.0.1", "127.4.5.6", "::1", "::ffff:127.0.0.1"})
        EXPECT_TRUE(is_loopback_address(boost::asio::ip::make_address(a))) << a;
    for (auto a : {"10.200.0.1", "0.0.0.0", "::", "::ffff:10.0.0.1", "fe80::1", "::2", "192.168.1.1"})
        EXPECT_FALSE(is_loopback_address(boost::asio::ip::make_address(a))) << a;
}

// Status the guard gives, or 200 when the request reached the next handler.
int guard_status(std::vector<Header> headers) {
    boost::asio::io_context io;
    int status = 0;
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
        Request req;
        req.method = "GET";
        req.target = req.path = "/api/status";
        req.headers = std::move(headers);
        Handler next = [](Request&) -> boost::asio::awaitable<Response> { co_return Response::empty(200); };
        Response r = co_await loopback_guard(req, next);
        status = r.status;
    }, boost::asio::detached);
    io.run();
    return status;
}

TEST(LoopbackGuard, OneHostAndAtMostOneOrigin) {
    struct Case {
        std::vector<Header> headers;
        int status;
    } cases[] = {
        {{{"Host", "127.0.0.1:3000"}}, 200},
        {{{"Host", "127.0.0.1"}, {"Origin", "http://localhost:5173"}}, 200},
        {{{"Host", "127.0.0.1"}, {"host", "127.0.0.1"}}, 400},
        {{{"Host", "127.0.0.1"}, {"HOST", "evil.example"}}, 400},
        {{{"Host", "evil.example"}, {"Host", "127.0.0.1"}}, 400},
        {{{"Host", "127.0.0.1"}, {"Origin", "http://localhost"}, {"origin", "http://evil.example"}}, 400},
        {{{"Host", "evil.example"}}, 403},
        {{}, 403},
        {{{"Host", "127.0.0.1"}, {"Origin", "http://evil.example"}}, 403},
    };
    for (auto& c : cases) {
        std::string shown;
        for (const auto& h : c.headers) shown += h.name + ": " + h.value + "; ";
        EXPECT_EQ(guard_status(c.headers), c.status) << shown;
    }
}

}  // namespace
}  // namespace tavik::http
