/*
 * Runs the client against a real HTTP server whose routes each provoke one behaviour: echoing the
 * request, reporting the received body and type, failing with HTML, streaming slowly, or staying
 * silent. Every test starts its own FakeDaemon, drives the client coroutines to their end with
 * run_task and then inspects the result. Two of the tests also measure time, because a late event
 * or a time-out that does not work shows only in how long things take.
 */
#include "tavik/daemon_client/client.hpp"

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tavik/http/router.hpp"
#include "tavik/http/server.hpp"
#include "tavik/test_support/fake_daemon.hpp"
#include "tavik/test_support/run_task.hpp"

namespace tavik::daemon_client {
namespace {

namespace asio = boost::asio;

// Three events, 30 ms apart: a client that waited for a full buffer would see them late, at once.
class SlowEvents final : public http::StreamBody {
public:
    // Waits first and then counts, so the first piece is event E0 with n 1 and the last is E2 with
    // n 3. The fourth call ends the body.
    asio::awaitable<std::optional<std::string>> next() override {
        if (sent_ == 3) co_return std::nullopt;
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(30));
        co_await t.async_wait(asio::use_awaitable);
        ++sent_;
        co_return "event: E" + std::to_string(sent_ - 1) + "\ndata: {\"n\":" + std::to_string(sent_) + "}\n\n";
    }

private:
    int sent_ = 0;
};

// The local API side: a real server of ours on its own thread.
struct FakeDaemon : test_support::FakeDaemon {
    // add_routes is static because it is handed to the base constructor, before this object's own
    // part exists.
    FakeDaemon() : test_support::FakeDaemon(add_routes) {}

    static void add_routes(http::Router& router) {
        router.get("/api/echo", [](http::Request& req) -> asio::awaitable<http::Response> {
            std::string host(req.header("host").value_or(""));
            co_return http::Response::json(200, "{\"target\":\"" + req.target + "\",\"host\":\"" + host + "\"}");
        });
        router.post("/api/body", [](http::Request& req) -> asio::awaitable<http::Response> {
            auto body = co_await req.read_body(1 << 20);
            std::string type(req.header("content-type").value_or(""));
            http::Response r = http::Response::text(201, body ? *body : std::string("?"));
            // Sends the received type back, so the test can see the Content-Type that the client
            // filled in by itself.
            r.set_header("X-Seen-Type", type);
            co_return r;
        });
        router.get("/api/events", [](http::Request&) -> asio::awaitable<http::Response> {
            http::Response r;
            r.set_header("Content-Type", "text/event-stream");
            r.stream = std::make_shared<SlowEvents>();
            co_return r;
        });
        router.get("/api/fail", [](http::Request&) -> asio::awaitable<http::Response> {
            // HTML on purpose: the status must come through while both JSON readers have to cope
            // with a body that is not JSON.
            co_return http::Response::text(500, "<html>oops</html>");
        });
        // A reply that never comes: the request's own time-out has to end the exchange.
        router.get("/api/silent", [](http::Request&) -> asio::awaitable<http::Response> {
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(30));
            co_await t.async_wait(asio::use_awaitable);
            co_return http::Response::text(200, "late");
        });
    }
};

using test_support::run_task;

TEST(DaemonClient, PlainRepliesQueriesAndBodies) {
    FakeDaemon d;
    // The value covers the encoding cases: the space becomes +, the & becomes %26 and so does not
    // split the pair, and é becomes its two UTF-8 bytes, %C3%A9.
    auto r = run_task(get(d.port(), with_query("/api/echo", {{"free", "true"}, {"q", "a b&c/é"}})));
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_TRUE(r->ok());
    auto v = r->json();
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["target"], "/api/echo?free=true&q=a+b%26c%2F%C3%A9");
    EXPECT_EQ((*v)["host"], "127.0.0.1:" + std::to_string(d.port()));

    auto p = run_task(post_json(d.port(), "/api/body", json::Value{{"k", 1}}));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->status, 201);
    EXPECT_EQ(p->body, "{\"k\":1}");
    EXPECT_EQ(p->header("x-seen-type"), "application/json");
    EXPECT_TRUE(p->json_or_null().is_null() == false);

    auto f = run_task(get(d.port(), "/api/fail"));
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->ok());
    EXPECT_EQ(f->status_text(), "500 Internal Server Error");
    EXPECT_TRUE(f->json_or_null().is_null());
    ASSERT_FALSE(f->json());
    EXPECT_EQ(f->json().error().message(), "error decoding response body");
}

TEST(DaemonClient, RefusedConnectionIsAnError) {
    std::uint16_t port;
    {
        // The inner scope destroys this daemon before the request is made, which leaves a port
        // number that was valid a moment ago but has no listener.
        FakeDaemon gone;
        port = gone.port();
    }
    auto r = run_task(get(port, "/api/status"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "error sending request for url (http://127.0.0.1:" + std::to_string(port) + "/api/status)");
}

TEST(DaemonClient, EventsArriveAsTheyAreSent) {
    FakeDaemon d;
    // The coroutine reaches d through the closure, a temporary that lasts until the end of this
    // full expression. run_task has to finish within it, so the awaitable must not be stored and
    // run later.
    auto seen = run_task([&]() -> asio::awaitable<Result<std::vector<std::pair<std::string, long>>>> {
        Request req;
        req.target = "/api/events";
        CO_TRY_LET(auto stream, co_await open_stream(d.port(), req));
        EXPECT_TRUE(stream->ok());
        std::vector<std::pair<std::string, long>> out;
        // Started once the headers are in. E0 and E2 are sent about 60 ms apart, so the check
        // below allows a margin by asking for more than 20 ms; events held back until the end
        // would arrive with almost no gap.
        auto t0 = std::chrono::steady_clock::now();
        while (true) {
            CO_TRY_LET(auto e, co_await stream->next_event());
            if (!e) break;
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
            out.emplace_back(e->event + " " + e->data, ms.count());
        }
        co_return out;
    }());
    ASSERT_TRUE(seen) << seen.error().report();
    ASSERT_EQ(seen->size(), 3u);
    EXPECT_EQ((*seen)[0].first, "E0 {\"n\":1}");
    EXPECT_EQ((*seen)[2].first, "E2 {\"n\":3}");
    // Each event was handed out when it came, not all at the end.
    EXPECT_LT((*seen)[0].second + 20, (*seen)[2].second);
}

TEST(DaemonClient, ARequestTimeOutEndsTheWholeExchange) {
    FakeDaemon d;
    Request req;
    req.target = "/api/silent";
    // The route answers after 30 s and the limit is 200 ms. The 10 s bound below lies well between
    // them, so a slow machine passes but a time-out that does nothing fails.
    req.timeout = std::chrono::milliseconds(200);
    auto t0 = std::chrono::steady_clock::now();
    auto r = run_task(send(d.port(), req));
    ASSERT_FALSE(r);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    // The outer message is the one of any failed request; the time-out itself appears only in the
    // report, as the cause.
    EXPECT_EQ(r.error().message(),
              "error sending request for url (http://127.0.0.1:" + std::to_string(d.port()) + "/api/silent)");
    EXPECT_EQ(r.error().report().find("timed out") != std::string::npos, true) << r.error().report();
    // A time-out that does not pass changes nothing.
    req.target = "/api/echo";
    req.timeout = std::chrono::seconds(10);
    auto ok = run_task(send(d.port(), req));
    ASSERT_TRUE(ok) << ok.error().report();
    EXPECT_TRUE(ok->ok());
}

}  // namespace
}  // namespace tavik::daemon_client
