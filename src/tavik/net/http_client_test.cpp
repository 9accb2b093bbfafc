/*
 * Drives HttpClient over real connections: a test_support::Peer answers through a handler written
 * in the test and records what reached it. A test typically runs a coroutine on its own io_context
 * through run_task, then checks both sides, the result the client returned and the requests the
 * peer saw. Coroutines turn errors into text in their result string, so a failed comparison shows
 * the cause. The first test depends on process state, since it can only observe libcurl being
 * loaded if no earlier transfer ran in the same process. LateSource supplies upload bytes from a
 * test thread's pace to exercise pausing and waking.
 */
#include "tavik/net/http_client.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "tavik/net/curl_api.hpp"
#include "tavik/test_support/http_peer.hpp"
#include "tavik/test_support/run_task.hpp"

namespace tavik::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

using test_support::run_task;

// RTLD_NOLOAD makes dlopen answer only for a library that is already resident, so asking the
// question does not itself load libcurl.
bool curl_is_loaded() {
    void* handle = ::dlopen(curl::kLibrary, RTLD_NOW | RTLD_NOLOAD);
    // A successful dlopen adds a reference even with RTLD_NOLOAD; giving it back keeps the probe
    // from holding the library in the process.
    if (handle) ::dlclose(handle);
    return handle != nullptr;
}

// A daemon holds clients from its start; only a transfer may bring libcurl in.
TEST(HttpClient, OnlyTheFirstTransferLoadsTheLibrary) {
    if (curl_is_loaded()) GTEST_SKIP() << "an earlier test of this process has loaded libcurl";
    test_support::Peer peer([](const test_support::Seen&) { return test_support::Reply{200, {}, "ok"}; });
    asio::io_context io;
    auto client = HttpClient::create(io.get_executor(), {.no_proxy = true});
    auto copy = client;  // NOLINT(performance-unnecessary-copy-initialization): a copy is under test
    // Checked after both create and the copy, and before send, so that either of them loading the
    // library would show here.
    EXPECT_FALSE(curl_is_loaded());
    auto r = run_task(io, copy.send(HttpRequest{.url = peer.url("/")}));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "ok");
    EXPECT_TRUE(curl_is_loaded());
}

TEST(HttpClient, SendsAndReusesTheConnection) {
    // The body echoes the request's target, so each reply can be matched to the request that
    // caused it.
    test_support::Peer peer([](const test_support::Seen& seen) {
        return test_support::Reply{200, {{"Content-Type", "text/plain"}}, "hello " + seen.target};
    });
    asio::io_context io;
    auto client = HttpClient::create(io.get_executor(), {.no_proxy = true});
    // The requests are awaited one after another, never in parallel, so the connection is idle
    // again when the next one starts. That is what makes a count of exactly one connection a fair
    // expectation.
    auto task = [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        for (int i = 0; i < 3; ++i) {
            HttpRequest req{.url = peer.url("/p" + std::to_string(i))};
            req.headers.push_back({"X-One", "1"});
            // libcurl takes a header line with nothing after the colon as an order to leave that
            // header out, so an empty value needs its own form to reach the peer.
            req.headers.push_back({"X-Two", ""});
            auto r = co_await client.send(std::move(req));
            // The name is asked for in lower case although the peer sends Content-Type, so this
            // also relies on a lookup that ignores case. A failed call stores its message at the
            // same index, which keeps the later positions valid.
            out.push_back(r ? std::to_string(r->status) + " " + r->body + " " + std::string(*r->header("content-type"))
                            : r.error().message());
        }
        HttpRequest post{.method = "PUT", .url = peer.url("/b"), .body = std::string("{\"a\":1}")};
        post.headers.push_back({"accept", "text/event-stream"});
        auto r = co_await client.send(std::move(post));
        out.push_back(r ? r->body : r.error().message());
        // Neither body nor upload is set; the request must still go out as a POST with a stated
        // length of zero.
        HttpRequest bodyless{.method = "POST", .url = peer.url("/beat")};
        auto bare = co_await client.send(std::move(bodyless));
        out.push_back(bare ? bare->body : bare.error().message());
        co_return out;
    };
    auto out = run_task(io, task());
    // Entries 0 to 2 are the GETs, 3 is the PUT and 4 the bodyless POST; the peer's list of seen
    // requests has the same order.
    EXPECT_EQ(out[0], "200 hello /p0 text/plain");
    EXPECT_EQ(out[2], "200 hello /p2 text/plain");
    EXPECT_EQ(out[3], "hello /b");
    EXPECT_EQ(out[4], "hello /beat");
    EXPECT_EQ(peer.connections(), 1);
    auto seen = peer.seen();
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].header("X-One"), "1");
    EXPECT_TRUE(seen[0].has_header("X-Two"));
    EXPECT_FALSE(seen[0].has_header("Accept"));  // only the headers a request names
    EXPECT_EQ(seen[3].header("Accept"), "text/event-stream");
    EXPECT_EQ(seen[3].method, "PUT");
    EXPECT_EQ(seen[3].body, "{\"a\":1}");
    EXPECT_FALSE(seen[3].has_header("Content-Type"));  // no form type slipped in
    EXPECT_EQ(seen[4].method, "POST");
    EXPECT_EQ(seen[4].header("Content-Length"), "0");
    EXPECT_FALSE(seen[4].has_header("Content-Type"));  // nor into a bodyless POST
}

// A peer that closes a kept-alive connection on the second request without answering: that
// request reaches it once, whatever its method and body, and the call fails with the silence.
// The client goes on with the next call.
TEST(HttpClient, ARequestWhoseReusedConnectionDiesIsNotSentAgain) {
    // Each case runs with a new peer and client. With upload set, the text in body is sent through
    // an upload source instead of as a plain body, so such a case must have a body.
    struct Case {
        std::string method;
        std::optional<std::string> body = {};
        bool upload = false;
    } cases[] = {{"GET"}, {"POST", "{\"a\":1}"}, {"POST"}, {"PUT", "x"}, {"DELETE"}, {"PUT", "file", true}};
    for (const auto& c : cases) {
        // Declared before the peer, and so destroyed after it, because the peer's handler holds a
        // reference to the counter.
        std::atomic<int> n{0};
        test_support::Peer peer([&n](const test_support::Seen&) {
            test_support::Reply r{200, {}, "ok"};
            // The count goes 1, 2, 3 and only the second request is dropped. Were the client to
            // send that one again, the repeat would be number 3 and get an answer, and the call
            // expected to fail would succeed.
            r.drop = ++n == 2;
            return r;
        });
        asio::io_context io;
        auto client = HttpClient::create(io.get_executor(), {.no_proxy = true});
        // Builds a new request for every call, because send is given the request by value and an
        // upload case needs a source of its own each time.
        auto request = [&] {
            HttpRequest req{.method = c.method, .url = peer.url("/x")};
            if (c.upload)
                req.upload = memory_upload(*c.body);
            else
                req.body = c.body;
            return req;
        };
        auto first = run_task(io, client.send(request()));
        ASSERT_TRUE(first) << c.method << ": " << first.error().message();
        auto dropped = run_task(io, client.send(request()));
        ASSERT_FALSE(dropped) << c.method;
        // This is libcurl's wording for a connection that closed before a single byte of the reply
        // arrived.
        EXPECT_EQ(dropped.error().message(), "Empty reply from server") << c.method;
        // One for the first call and one for the dropped call; a hidden repeat would make it
        // three.
        EXPECT_EQ(peer.seen().size(), 2u) << c.method;
        auto after = run_task(io, client.send(request()));
        ASSERT_TRUE(after) << c.method << ": " << after.error().message();
        auto seen = peer.seen();
        ASSERT_EQ(seen.size(), 3u) << c.method;
        EXPECT_EQ(seen[1].method, c.method);
        EXPECT_EQ(seen[1].body, c.body.value_or(""));
    }
}

TEST(HttpClient, RefusesControlCharactersInHeaders) {
    // Tab is the one control character allowed, and bytes above 0x7f pass, while DEL (0x7f) does
    // not. The explicit length 5 keeps the NUL and the x after it in the value; without it the
    // string would end at "nul".
    struct Case {
        HttpHeader h;
        bool ok;
    } cases[] = {{{"A", "tab\tok"}, true},  {{"A", "line\nX: y"}, false},
                 {{"A", "cr\r"}, false},    {{"A", std::string("nul\0x", 5)}, false},
                 {{"A", "del\x7f"}, false}, {{"Bad Name", "v"}, false},
                 {{"", "v"}, false},        {{"A", "ünïcode"}, true}};
    // check_header gives a value that tests true when it refuses the header, hence the negation
    // before comparing with ok.
    for (const auto& c : cases) EXPECT_EQ(!check_header(c.h), c.ok) << c.h.name << ":" << c.h.value;

    test_support::Peer peer([](const test_support::Seen&) { return test_support::Reply{200, {}, "x"}; });
    asio::io_context io;
    auto client = HttpClient::create(io.get_executor(), {.no_proxy = true});
    HttpRequest req{.url = peer.url("/")};
    // Written to the wire as it stands, the CR LF would end the Authorization line and turn the
    // rest into a header of its own.
    req.headers.push_back({"Authorization", "Bearer a\r\nX-Injected: 1"});
    auto r = run_task(io, client.send(std::move(req)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "builder error: invalid header value of `Authorization`");
    // The refusal comes before any traffic, so the peer has not seen even a part of the request.
    EXPECT_TRUE(peer.seen().empty());
}

TEST(HttpClient, FailuresAndTimeouts) {
    asio::io_context io;
    // Nothing listens on this port (a peer opened and closed again).
    std::string dead;
    {
        test_support::Peer p([](const test_support::Seen&) { return test_support::Reply{}; });
        dead = p.url("/");
    }
    // The 300 ms limit belongs to the client, so it covers both the refused connection and the
    // slow reply below.
    auto client = HttpClient::create(io.get_executor(), {.request_timeout = 300ms, .no_proxy = true});
    auto r = run_task(io, client.send(HttpRequest{.url = dead}));
    ASSERT_FALSE(r);
    // Leaving out the first letter lets the check match both "Connect" and "connect" in the
    // message.
    EXPECT_NE(r.error().message().find("onnect"), std::string::npos) << r.error().message();

    test_support::Peer slow([](const test_support::Seen&) { return test_support::Reply{200, {}, "late", 2s}; });
    auto t0 = std::chrono::steady_clock::now();
    auto late = run_task(io, client.send(HttpRequest{.url = slow.url("/")}));
    EXPECT_FALSE(late);
    // The bound lies between the 300 ms limit and the 2 s the peer waits, so only the timeout can
    // have ended the call in time.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
}

TEST(HttpClient, PerRequestRedirectsAndBodyCap) {
    test_support::Peer peer([](const test_support::Seen& seen) {
        // The redirect carries an X-Hop and a body of its own, so the result tells which of the
        // two replies the caller was given.
        if (seen.target == "/old") return test_support::Reply{302, {{"Location", "/new"}, {"X-Hop", "old"}}, "moved"};
        return test_support::Reply{200, {{"X-Hop", "new"}}, "abcdef"};
    });
    asio::io_context io;
    auto client = HttpClient::create(io.get_executor(), {.no_proxy = true});
    // A max_body of 0 sets no cap: "moved" arrives whole. A cap of 3 cuts "abcdef" to "abc" and
    // sets truncated, while a cap of 6 equals the length and does not, so the flag means that
    // bytes were lost, not that the cap was reached.
    struct Case {
        std::string path;
        int max_redirects;
        std::size_t max_body;
        std::string want;  // status, X-Hop, body, truncated
    } cases[] = {
        {"/old", 0, 0, "302 old moved -"},   // by default a redirect is the reply
        {"/old", 1, 0, "200 new abcdef -"},  // the head is the final reply's, not the redirect's
        {"/new", 0, 3, "200 new abc cut"},
        {"/new", 0, 6, "200 new abcdef -"},
    };
    for (const auto& c : cases) {
        HttpRequest req{.url = peer.url(c.path)};
        req.max_redirects = c.max_redirects;
        req.max_body = c.max_body;
        auto r = run_task(io, client.send(std::move(req)));
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(fmt::format("{} {} {} {}", r->status, r->header("X-Hop").value_or("?"), r->body,
                              r->truncated ? "cut" : "-"),
                  c.want)
            << c.path << " " << c.max_redirects << " " << c.max_body;
    }
}

TEST(HttpClient, StreamsPiecesWithoutTotalTimeout) {
    test_support::Peer peer([](const test_support::Seen&) {
        test_support::Reply r{200, {{"Content-Type", "text/event-stream"}}, ""};
        // The second piece is held back for 400 ms, twice the client's request_timeout of 200 ms,
        // so the stream only completes if that timeout does not bound a body read through open.
        r.chunks = {{"data: 1\n\n", 50ms}, {"data: 2\n\n", 400ms}};
        return r;
    });
    asio::io_context io;
    auto client = HttpClient::create(io.get_executor(), {.request_timeout = 200ms, .no_proxy = true});
    auto task = [&]() -> asio::awaitable<std::string> {
        HttpRequest req{.url = peer.url("/sse")};
        auto s = co_await client.open(std::move(req));
        if (!s) co_return s.error().message();
        std::string all = std::to_string((*s)->status()) + " " + std::string(*(*s)->header("Content-Type")) + "|";
        for (;;) {
            // A piece has three outcomes: an error, an empty optional at the end of the body, or a
            // string of bytes. Hence one dereference to test for the end and two to reach the
            // bytes.
            auto piece = co_await (*s)->next();
            if (!piece) co_return all + "error: " + piece.error().message();
            if (!*piece) break;
            all += **piece;
        }
        co_return all;
    };
    EXPECT_EQ(run_task(io, task()), "200 text/event-stream|data: 1\n\ndata: 2\n\n");
}

// A body far past the unread limit, read only after the transfer has had time to stop at that
// limit: the transfer must go on as the reader catches up, and hand every byte on once, in order.
TEST(HttpClient, StreamPausedAtItsLimitResumesWithTheBodyIntact) {
    std::string body(5 << 20, '\0');
    // The value i * 7 alone repeats every 251 bytes, so a block moved by a multiple of that would
    // go unnoticed. Adding i / 65536 shifts the pattern by one for each 64 KiB: byte 0 is 0, and
    // byte 65536 is (458752 + 1) % 251 = 176.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7 + i / 65536) % 251);
    test_support::Peer peer([&body](const test_support::Seen&) {
        test_support::Reply r{200, {}, ""};
        r.chunks = {{body.substr(0, 3 << 20), 0ms}, {body.substr(3 << 20), 0ms}};
        return r;
    });
    asio::io_context io;
    auto client = HttpClient::create(io.get_executor(), {.no_proxy = true});
    auto task = [&]() -> asio::awaitable<std::string> {
        HttpRequest req{.url = peer.url("/big")};
        auto s = co_await client.open(std::move(req));
        if (!s) co_return "open: " + s.error().message();
        // Nothing calls next during these 300 ms, but the io_context keeps running, so the
        // transfer can go on filling its buffer until it has to stop.
        asio::steady_timer held(co_await asio::this_coro::executor, 300ms);
        co_await held.async_wait(asio::use_awaitable);
        std::string all;
        for (;;) {
            auto piece = co_await (*s)->next();
            if (!piece) co_return "failed: " + piece.error().message();
            if (!*piece) co_return all;
            all += **piece;
        }
    };
    const std::string got = run_task(io, task());
    // Errors come back in the same string as the body, so the first 200 characters are enough to
    // show one.
    ASSERT_EQ(got.size(), body.size()) << got.substr(0, 200);
    // Compared inside EXPECT_TRUE so that a mismatch does not print 5 MiB of binary data twice.
    EXPECT_TRUE(got == body);
}

TEST(HttpClient, RequestTotalTimeoutBoundsAStreamBody) {
    test_support::Peer peer([](const test_support::Seen&) {
        test_support::Reply r{200, {}, ""};
        r.chunks = {{"first", 0ms}, {"late", 3s}};
        return r;
    });
    asio::io_context io;
    auto client = HttpClient::create(io.get_executor(), {.no_proxy = true});
    auto task = [&]() -> asio::awaitable<std::string> {
        HttpRequest req{.url = peer.url("/big")};
        // Unlike the client's request_timeout, this limit is set on the request and also covers
        // reading the body. It falls between "first", sent at once, and "late", held back for 3 s.
        req.total_timeout = 300ms;
        auto s = co_await client.open(std::move(req));
        if (!s) co_return "open: " + s.error().message();
        std::string all;
        for (;;) {
            auto piece = co_await (*s)->next();
            if (!piece) co_return all + "|failed";
            if (!*piece) co_return all + "|end";
            all += **piece;
        }
    };
    EXPECT_EQ(run_task(io, task()), "first|failed");  // without the limit: "firstlate|end"
}

TEST(HttpClient, CancellationClosesTheTransfer) {
    test_support::Peer peer([](const test_support::Seen&) {
        test_support::Reply r{200, {{"Content-Type", "text/event-stream"}}, ""};
        r.chunks = {{"data: 1\n\n", 0ms}, {"never", 10s}};
        return r;
    });
    asio::io_context io;
    auto client = HttpClient::create(io.get_executor(), {.no_proxy = true});
    auto task = [&]() -> asio::awaitable<std::string> {
        HttpRequest req{.url = peer.url("/sse")};
        auto s = co_await client.open(std::move(req));
        if (!s) co_return s.error().message();
        auto first = co_await (*s)->next();
        asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
        // The || operator cancels the operand that loses. The peer is silent for 10 s after the
        // first piece, so the timer wins after 100 ms and the pending next is cancelled in the
        // middle of its wait.
        auto raced = co_await ((*s)->next() || timer.async_wait(asio::use_awaitable));
        // Index 1 is the right-hand operand, the timer. The first piece is dereferenced without a
        // check, as the peer sends it without delay.
        co_return **first + (raced.index() == 1 ? "timer" : "piece");
    };
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(run_task(io, task()), "data: 1\n\ntimer");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    // The peer sees its connection closed long before its 10 s pause ends.
    EXPECT_TRUE(peer.wait_closed(2s));
}

// A body of known size whose bytes come late: every other read finds nothing ready and pauses
// the transfer, and a thread wakes it a little later, as a disk reader would.
class LateSource final : public UploadSource {
public:
    explicit LateSource(std::string bytes) : bytes_(std::move(bytes)) {}
    ~LateSource() override { join_wakers(); }
    // A waker may hold the last reference to its transfer, and through it to this source, so the
    // test joins them while it still holds the source; one that ends up destroying the source
    // cannot join itself.
    void join_wakers() {
        // Threads already joined are skipped, so the test can call this first and the destructor
        // can safely call it again.
        for (auto& t : wakers_) {
            if (!t.joinable()) continue;
            if (t.get_id() == std::this_thread::get_id())
                t.detach();
            else
                t.join();
        }
    }
    std::uint64_t size() const override { return bytes_.size(); }
    // Starts a pass for one transfer: reading goes back to the first byte, and the wake function
    // of the new transfer replaces the previous one.
    void begin(std::function<void()> wake) override {
        wake_ = std::move(wake);
        pos_ = 0;
        ++passes;
    }
    Piece read(char* out, std::size_t max) override {
        // Each read with bytes left flips ready_ and pauses when it turns false. It starts out
        // true, so the first read pauses, the second delivers, and so on. At the end of the bytes
        // the flip is skipped and no pause is asked for.
        if (pos_ < bytes_.size() && (ready_ = !ready_) == false) {
            // The thread takes a copy of wake_, so a later begin that replaces the member does not
            // affect a wake still on its way.
            wakers_.emplace_back([w = wake_] {
                std::this_thread::sleep_for(2ms);
                w();
            });
            return {.pause = true};
        }
        // At most 1000 bytes a read, so 5000 bytes take at least five delivering reads. Once all
        // are out, n is 0.
        const std::size_t n = std::min({max, bytes_.size() - pos_, std::size_t{1000}});
        std::memcpy(out, bytes_.data() + pos_, n);
        pos_ += n;
        return {.n = n};
    }
    int passes = 0;

private:
    std::string bytes_;
    std::size_t pos_ = 0;
    bool ready_ = true;
    std::function<void()> wake_;
    // One thread for each pause, kept until join_wakers has dealt with it.
    std::vector<std::thread> wakers_;
};

TEST(HttpClient, UploadSourceIsSentWithItsLengthOncePerTransfer) {
    test_support::Peer peer([](const test_support::Seen&) { return test_support::Reply{201, {}, "stored"}; });
    asio::io_context io;
    auto client = HttpClient::create(io.get_executor(), {.no_proxy = true});
    std::string bytes;
    for (int i = 0; i < 5000; ++i) bytes += static_cast<char>('a' + i % 26);
    // Both requests share this one source, so the POST only gets the full body if its transfer
    // calls begin and rewinds what the PUT has read.
    auto source = std::make_shared<LateSource>(bytes);
    for (const char* method : {"PUT", "POST"}) {
        HttpRequest req{.method = method, .url = peer.url("/obj")};
        req.headers.push_back({"Content-Type", "text/plain"});
        req.upload = source;
        auto r = run_task(io, client.send(std::move(req)));
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->status, 201);
    }
    source->join_wakers();
    auto seen = peer.seen();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& s : seen) {
        EXPECT_EQ(s.body, bytes) << s.method;
        // The source states its size up front, so the body goes out with a length and needs no
        // chunked encoding.
        EXPECT_EQ(s.header("Content-Length"), "5000") << s.method;
        EXPECT_FALSE(s.has_header("Transfer-Encoding")) << s.method;
        // libcurl can add Expect: 100-continue to an upload by itself, which would make the
        // transfer wait for an interim reply.
        EXPECT_FALSE(s.has_header("Expect")) << s.method;
    }
    EXPECT_EQ(seen[0].method, "PUT");
    EXPECT_EQ(seen[1].method, "POST");
    // One pass for each request: neither transfer started its source a second time.
    EXPECT_EQ(source->passes, 2);

    // A plain body and an upload source exclude each other, and a request with both is refused as
    // a builder error.
    HttpRequest both{.method = "PUT", .url = peer.url("/obj")};
    both.body = "x";
    both.upload = memory_upload("y");
    auto refused = run_task(io, client.send(std::move(both)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "builder error: a request has one body");
}

}  // namespace
}  // namespace tavik::net
