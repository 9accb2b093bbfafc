/*
 * Runs the version check against servers on the loopback address and compares the version or error
 * message it yields. Tests start a FakeSite for raw replies or silence, or a Peer with a handler
 * for redirects and delays, and pass its address to fetch, which drives the coroutine to its end
 * on a private event loop. FakeSite serves from its own thread, so what it records is read after
 * fetch has returned. The last test first goes without fetch, destroying the event loop under a
 * check that is still waiting.
 */
#include "tavik/update/fetch.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tavik/test_support/http_peer.hpp"
#include "tavik/update/version.hpp"

namespace tavik::update {
namespace {

using namespace std::chrono;
namespace asio = boost::asio;

Result<std::string> fetch(std::string base, FetchLimits limits = {}) {
    // io.run() does all the work on this thread and returns once the coroutine has finished, so
    // the future is ready at get(). Calling get() before run() would block for ever, as nothing
    // else drives the loop.
    asio::io_context io;
    auto done = asio::co_spawn(io, fetch_latest_version_from(std::move(base), limits), asio::use_future);
    io.run();
    return done.get();
}

// A one-connection-at-a-time HTTP stand-in on 127.0.0.1 that answers every request with the
// same raw reply, or, when `reply` is empty, accepts and never answers.
class FakeSite {
public:
    explicit FakeSite(std::string reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The zeroed port makes the kernel pick a free one, so test runs side by side do not
        // collide. Listening starts before the constructor returns, so a client may connect at
        // once and wait in the backlog until the thread accepts.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0)
            throw std::system_error(errno, std::generic_category(), "fake site: bind and listen");
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeSite() {
        // The flag goes up before the shutdown that wakes a thread blocked in accept. A thread
        // holding a silent connection comes back when its client closes, so the client has to be
        // gone before join can return.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int requests() const { return requests_; }
    std::string last_request() const { return last_; }

private:
    void serve() {
        while (!stop_) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char buf[4096];
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            // Stored before the reply goes out, so a client that has its answer also finds its
            // request recorded here.
            if (n > 0) last_.assign(buf, static_cast<size_t>(n));
            ++requests_;
            if (reply_.empty()) {
                // Hold the connection without a word until the client gives up.
                while (!stop_ && ::recv(c, buf, sizeof buf, 0) > 0) {
                }
            } else {
                ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            }
            ::close(c);
        }
    }

    std::string reply_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::string last_;
    std::thread thread_;
};

// The reason phrase is "X" for every status, so the "Not Found" expected for 404 has to come from
// the client itself, not from the reply.
std::string http(int status, std::string_view body) {
    return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status, body.size(), body);
}

TEST(FetchLatestVersion, AnswersOfTheSite) {
    struct Case {
        std::string reply;
        bool ok;
        const char* text;  // the version, or the error's message
    } cases[] = {
        {http(200, " 0.3.0\n"), true, "0.3.0"},
        {http(200, "1.0.0-rc.1+b7"), true, "1.0.0-rc.1+b7"},
        {http(404, "0.3.0"), false, "failed to fetch latest version: HTTP 404 Not Found"},
        {http(200, "latest"), false, "invalid latest version format: latest"},
        {http(200, "0.3.0\x1b[2J"), false, "invalid latest version format: 0.3.0\\u{1b}[2J"},
        {http(200, "0.3.0 and more"), false, "invalid latest version format: 0.3.0 and more"},
        {http(200, std::string(5000, '1') + ".0"), false, nullptr},
    };
    for (const auto& c : cases) {
        FakeSite site(c.reply);
        auto r = fetch(site.base());
        ASSERT_EQ(r.has_value(), c.ok) << c.reply;
        if (c.ok) {
            EXPECT_EQ(*r, c.text);
        } else if (c.text) {
            EXPECT_EQ(r.error().message(), c.text);
        } else {
            EXPECT_TRUE(r.error().message().starts_with("invalid latest version format"));
        }
        EXPECT_TRUE(site.last_request().starts_with("GET /latest HTTP/1.1\r\n")) << site.last_request();
        EXPECT_EQ(site.last_request().find("\r\nUser-Agent:"), std::string::npos) << site.last_request();
    }
}

TEST(FetchLatestVersion, FollowsRedirectsUpToTen) {
    // /latest -> /hop/1 -> ... -> /hop/<n> -> "0.4.0"
    auto chain = [](int n) {
        return [n](const test_support::Seen& seen) {
            // "/hop/" is five characters, so "/hop/3" gives 3. With n = 10 the redirects run from
            // /latest (0) up to /hop/10, which answers 200: ten redirects, eleven requests.
            int at = seen.target == "/latest" ? 0 : std::stoi(seen.target.substr(5));
            if (at < n) return test_support::Reply{302, {{"Location", "/hop/" + std::to_string(at + 1)}}, "moved"};
            return test_support::Reply{200, {}, "0.4.0"};
        };
    };
    test_support::Peer ten(chain(10));
    auto r = fetch(ten.url(""));
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(*r, "0.4.0");
    EXPECT_EQ(ten.seen().size(), 11u);

    test_support::Peer eleven(chain(11));
    r = fetch(eleven.url(""));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to fetch latest version");

    // Only to http and https addresses.
    test_support::Peer elsewhere([](const test_support::Seen&) {
        return test_support::Reply{301, {{"Location", "file:///etc/passwd"}}, ""};
    });
    r = fetch(elsewhere.url(""));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to fetch latest version");
}

TEST(FetchLatestVersion, ASilentSiteIsGivenUpAtTheDeadline) {
    FakeSite site("");
    auto start = steady_clock::now();
    // The connection itself succeeds, so it is the 600 ms total limit that ends the wait. The 3 s
    // bound below leaves slack for a loaded machine yet stays under the default total of 5 s, so a
    // check that ignored these limits would fail.
    auto r = fetch(site.base(), {milliseconds{200}, milliseconds{600}});
    auto took = steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to fetch latest version");
    EXPECT_FALSE(r.error().causes().empty());
    EXPECT_LT(took, seconds{3});
}

TEST(FetchLatestVersion, NobodyListening) {
    int port;
    {
        // Taking a port from a FakeSite and closing it again gives an address where nothing
        // listens any more.
        FakeSite site(http(200, "0.3.0"));
        port = std::stoi(site.base().substr(site.base().rfind(':') + 1));
    }
    auto r = fetch("http://127.0.0.1:" + std::to_string(port));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to fetch latest version");
}

// The runtime of a command is torn down as soon as the command ends, and the check may be cut
// off with it: nothing of the check may touch the context after that, not even once the site
// answers (the address sanitizer of the test build catches a late touch).
TEST(FetchLatestVersion, TheContextCanGoWhileTheSiteIsSlow) {
    test_support::Peer site([](const test_support::Seen&) {
        return test_support::Reply{200, {}, "0.3.0", milliseconds{300}};
    });
    {
        asio::io_context io;
        asio::co_spawn(io, fetch_latest_version_from(site.url("")), asio::detached);
        // Until the request is out: the context then goes while the site has yet to answer.
        for (auto end = steady_clock::now() + seconds{10}; site.seen().empty() && steady_clock::now() < end;)
            io.run_for(milliseconds{5});
        // Leaving this block destroys the context, and the suspended coroutine with it, while the
        // answer is still to come.
        ASSERT_EQ(site.seen().size(), 1u);
    }
    std::this_thread::sleep_for(milliseconds{600});  // past the answer
    EXPECT_EQ(fetch(site.url("")).value_or("failed"), "0.3.0");
}

}  // namespace
}  // namespace tavik::update
