/*
 * Tests the guard at its three levels: the plain predicates on hosts, origins and addresses, the
 * per-request middleware run on a private io_context, and the check of accepted connections
 * against real loopback sockets. The connection tests provoke their verdicts with the process's
 * own sockets, so they need no second user account. The refusal log runs on a clock the test moves
 * by hand.
 */
#include "tavik/http/loopback_guard.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
    // The second entry is in capitals to show that case is folded on the configured side as well
    // as on the request's.
    const std::vector<std::string> listed{"http://localhost:2000", "HTTP://127.0.0.1:5173"};
    for (auto o : {"tavik-app://localhost", "TAVIK-APP://LOCALHOST", "http://localhost:2000", "http://127.0.0.1:5173"})
        EXPECT_TRUE(is_allowed_origin(o, listed)) << o;
    // Loopback pages are no pages of ours unless listed exactly: another user's server on a
    // loopback port is as foreign as any site.
    for (auto o : {"http://127.0.0.1:3000", "http://localhost", "http://[::1]:5173", "http://localhost:2000/",
                   "http://localhost:20000", "https://localhost:2000", "null", "http://evil.example",
                   "https://localhost.evil.example", "http://127.0.0.1.nip.io", "file://",
                   "http://localhost@evil.example", "tavik://localhost", "tavik://x", "tavik-app://evil.example",
                   "tavik-app://localhost.evil.example", "tavik-app://localhost:1"})
        EXPECT_FALSE(is_allowed_origin(o, listed)) << o;
    // With the default empty list, only the shell's own origin is left.
    EXPECT_FALSE(is_allowed_origin("http://localhost:2000"));
}

TEST(LoopbackGuard, LoopbackPeerAddresses) {
    // The last address is IPv4-mapped, which the IPv6 loopback test alone would not recognise.
    for (auto a : {"127.0.0.1", "127.4.5.6", "::1", "::ffff:127.0.0.1"})
        EXPECT_TRUE(is_loopback_address(boost::asio::ip::make_address(a))) << a;
    for (auto a : {"10.200.0.1", "0.0.0.0", "::", "::ffff:10.0.0.1", "fe80::1", "::2", "192.168.1.1"})
        EXPECT_FALSE(is_loopback_address(boost::asio::ip::make_address(a))) << a;
}

// Status the guard gives, or 200 when the request reached the next handler.
int guard_status(std::vector<Header> headers) {
    boost::asio::io_context io;
    // No case expects 0, so a request that never got a response shows up as a mismatch.
    int status = 0;
    // The lambda refers to locals of this function, which works because io.run() below drives the
    // coroutine to its end before they go away.
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            Request req;
            req.method = "GET";
            req.target = req.path = "/api/status";
            req.headers = std::move(headers);
            Handler next = [](Request&) -> boost::asio::awaitable<Response> { co_return Response::empty(200); };
            Middleware guard = loopback_guard({"http://localhost:5173"});
            // The guard's coroutine keeps references to `req` and `next`; both live in this frame
            // until the await is over.
            Response r = co_await guard(req, next);
            status = r.status;
        },
        boost::asio::detached);
    io.run();
    return status;
}

// Duplicates are counted before any value is judged, so a foreign Host next to a loopback one
// gives 400, not 403, in either order. Header names are matched without regard to case. A foreign
// Sec-Fetch-Site is excused only by an allowed Origin, as the pairs with "cross-site" show.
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
        {{{"Host", "127.0.0.1"}, {"Origin", "http://127.0.0.1:18081"}}, 403},
        {{{"Host", "127.0.0.1"}, {"Origin", "tavik-app://localhost"}}, 200},
        // What a browser says of where a request comes from counts when it sends no Origin.
        {{{"Host", "127.0.0.1"}, {"Sec-Fetch-Site", "cross-site"}}, 403},
        {{{"Host", "127.0.0.1"}, {"Sec-Fetch-Site", "same-site"}}, 403},
        {{{"Host", "127.0.0.1"}, {"sec-fetch-site", "Cross-Site"}}, 403},
        {{{"Host", "127.0.0.1"}, {"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://evil.example"}}, 403},
        {{{"Host", "127.0.0.1"}, {"Sec-Fetch-Site", "cross-site"}, {"Origin", "tavik-app://localhost"}}, 200},
        {{{"Host", "127.0.0.1"}, {"Sec-Fetch-Site", "same-site"}, {"Origin", "http://localhost:5173"}}, 200},
        {{{"Host", "127.0.0.1"}, {"Sec-Fetch-Site", "same-origin"}}, 200},
        {{{"Host", "127.0.0.1"}, {"Sec-Fetch-Site", "none"}}, 200},
        {{{"Host", "127.0.0.1"}, {"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Site", "cross-site"}}, 400},
    };
    for (auto& c : cases) {
        std::string shown;
        // Lists the headers for the failure message, since the cases have no names.
        for (const auto& h : c.headers) shown += h.name + ": " + h.value + "; ";
        EXPECT_EQ(guard_status(c.headers), c.status) << shown;
    }
}

// A connected pair on loopback: the client and the server's accepted end.
struct Pair {
    // Declared first because the acceptor and both sockets are built on it; members are destroyed
    // in reverse order, so it also outlives them.
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port, which the constructor reads back through
    // local_endpoint().
    boost::asio::ip::tcp::acceptor acceptor{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
    boost::asio::ip::tcp::socket client{io};
    boost::asio::ip::tcp::socket served{io};
    Pair() {
        // This blocking connect returns before accept() is called: the kernel completes the
        // handshake for a listening socket, so one thread is enough.
        client.connect(acceptor.local_endpoint());
        served = acceptor.accept();
    }
    // Seen from the server's end: the remote endpoint is the peer to look up, and the local one is
    // ours.
    PeerCheck check(std::uint32_t user) {
        return check_peer(served.native_handle(), served.remote_endpoint(), served.local_endpoint(), user);
    }
};

TEST(LoopbackGuard, PeerCheckAtAccept) {
    {
        Pair p;
        EXPECT_EQ(p.check(::geteuid()).verdict, PeerVerdict::served);
        // The client socket still belongs to this process. Claiming a daemon user one higher makes
        // its real owner the stranger, and `uid` must report that owner.
        const PeerCheck other = p.check(::geteuid() + 1);
        EXPECT_EQ(other.verdict, PeerVerdict::other_user);
        EXPECT_EQ(other.uid, ::geteuid());
    }
    {
        // A port probe: connected and closed before the check got to it.
        Pair p;
        p.client.close();
        // check_peer polls without waiting, so the test first waits, for up to five seconds, until
        // the close is visible on the served socket; otherwise the verdict would depend on timing.
        pollfd end{p.served.native_handle(), POLLRDHUP, 0};
        ASSERT_EQ(::poll(&end, 1, 5000), 1);  // its end of the stream has arrived
        EXPECT_EQ(p.check(::geteuid()).verdict, PeerVerdict::gone);
    }
    {
        // Out of descriptors, the lookup cannot run: that is no verdict about the user.
        Pair p;
        // The child takes the descriptor limit on itself, leaving the test process able to open
        // files afterwards.
        const pid_t child = ::fork();
        if (child == 0) {
            rlimit lim{64, 64};
            ::setrlimit(RLIMIT_NOFILE, &lim);
            // Uses up the descriptors below the limit until dup fails. The pair's sockets were
            // opened before, so they remain usable for the check.
            while (::dup(0) >= 0) {
            }
            const PeerCheck c = p.check(::geteuid());
            // The child reports through its exit code and leaves by _exit, so it runs neither the
            // remaining tests nor the exit handlers inherited from the parent.
            _exit(c.verdict == PeerVerdict::lookup_failed && c.error == EMFILE ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child killed by a signal fails as well, since WIFEXITED is then false.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

TEST(LoopbackGuard, RefusalsAreLoggedAtMostOnceASecondPerKind) {
    // The log reads this variable through the lambda, so adding to it moves the log's clock
    // without any sleeping.
    RefusalLog::Clock::time_point now{};
    RefusalLog log([&] { return now; });
    const boost::asio::ip::tcp::endpoint peer(boost::asio::ip::make_address("127.0.0.1"), 40000);
    // Same verdict, different uid: each must get its own warning, so both first calls below log.
    const PeerCheck uid5{PeerVerdict::other_user, 5}, uid6{PeerVerdict::other_user, 6};
    const PeerCheck unknown{PeerVerdict::unknown_user}, failed{PeerVerdict::lookup_failed, 0, EMFILE};
    EXPECT_TRUE(log.note(uid5, peer));
    EXPECT_TRUE(log.note(uid6, peer));
    EXPECT_TRUE(log.note(unknown, peer));
    EXPECT_TRUE(log.note(failed, peer));
    now += std::chrono::milliseconds(900);
    // At 900 ms each kind is still held back. A suppressed call does not renew the time stamp, or
    // the next check would fail.
    for (const auto& c : {uid5, uid6, unknown, failed}) EXPECT_FALSE(log.note(c, peer));
    now += std::chrono::milliseconds(100);
    // Exactly 1000 ms after the first warning the interval is no longer shorter than a second, so
    // this one is logged and starts a new interval for uid 5.
    EXPECT_TRUE(log.note(uid5, peer));
    EXPECT_FALSE(log.note(uid5, peer));
    // Nothing to tell about a client that left, one served, or one from afar.
    for (auto v : {PeerVerdict::gone, PeerVerdict::served, PeerVerdict::not_loopback})
        EXPECT_FALSE(log.note({v}, peer));
}

}  // namespace
}  // namespace tavik::http
