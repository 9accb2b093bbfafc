/*
 * Checks the client's cache, its handling of an open socket and its HTTP heartbeat without a real
 * seed server. Each client test makes its own io_context, and run or run_void drives one coroutine
 * at a time on it to the end. An open link is played by a FakeSocket put in with attach_socket, so
 * no handshake takes place; the heartbeat goes to a local Peer that answers as told and remembers
 * what it saw.
 */
#include "tavik/seed/link_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tavik/log/pipeline.hpp"
#include "tavik/test_support/http_peer.hpp"

namespace tavik::seed {
namespace {

namespace asio = boost::asio;
using namespace test_support;  // the test peer: Peer, Reply, Seen
using ::testing::HasSubstr;

// Runs the task to its end on the calling thread and returns its value. The lambda refers to
// locals of this function, which works because io.run() returns only after the work is done. The
// optional lets T be a type without a default constructor; the task must have produced a value by
// the time it is read.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    std::optional<T> out;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
    // An io_context that ran out of work stays stopped, and without the restart a second run() on
    // it would return at once.
    io.restart();
    io.run();
    return std::move(*out);
}
// A separate helper because std::optional cannot hold void.
void run_void(asio::io_context& io, asio::awaitable<void> task) {
    asio::co_spawn(io, std::move(task), asio::detached);
    io.restart();
    io.run();
}

// Records what the link would put on the wire.
struct FakeSocket : LinkSocket {
    // The record and the counter belong to the test, not the fake: the client destroys the socket
    // when it drops it, and the test still reads both afterwards.
    std::vector<std::string>* sent;
    int* closes;
    bool fail_send = false;
    FakeSocket(std::vector<std::string>* s, int* c) : sent(s), closes(c) {}
    asio::awaitable<Result<void>> send_text(std::string text) override {
        // A failing write records nothing, so the record holds just the texts that got through.
        if (fail_send) co_return fail("broken pipe");
        sent->push_back(std::move(text));
        co_return Result<void>{};
    }
    asio::awaitable<void> close() override {
        ++*closes;
        co_return;
    }
    // Returns none without waiting, which the client would take as Quiet.
    asio::awaitable<std::optional<SocketItem>> receive(Clock::time_point) override { co_return std::nullopt; }
};

// The device's fields and the token end up as headers that the heartbeat test looks for. The
// WebSocket address is a placeholder that these tests do not dial; the timeout can be shortened so
// that a slow reply is cut off quickly.
std::unique_ptr<SeedClient> make_client(asio::io_context& io, const std::string& rest_url,
                                        std::chrono::milliseconds timeout = SeedClient::kHeartbeatTimeout) {
    auto device = std::make_shared<DeviceContext>();
    device->client_type = "CLI";
    device->device_id = "dev-1";
    auto c = SeedClient::create(io.get_executor(), "ws://127.0.0.1:1", rest_url, "tok", device, timeout);
    EXPECT_TRUE(c);
    return std::move(*c);
}

TEST(SeedClient, CachesFramesWhileThereIsNoSocket) {
    asio::io_context io;
    auto client = make_client(io, "http://127.0.0.1:1");
    EXPECT_EQ(client->state(), LinkState::Disconnected);
    EXPECT_EQ(client->heartbeat_interval_ms, 1000u);
    // Two frames, so that the check of the second entry below also shows that the cache keeps
    // their order.
    for (const char* id : {"a", "b"}) {
        auto sent = run(io, client->send(RequestFrame{ChatCompletionCancelReq{id}}));
        EXPECT_TRUE(sent);
    }
    ASSERT_EQ(client->pending().size(), 2u);
    // Compared as exact text, so the order of the keys counts too.
    EXPECT_EQ(serialize(client->pending()[1]),
              R"({"type":"REQUEST","payload":{"action":"chat_completion_cancel","requestId":"b"}})");

    run_void(io, client->enter_idle());  // no socket: only the state changes
    EXPECT_EQ(client->state(), LinkState::Idle);
    // Going idle must not lose what waits for the next connect.
    EXPECT_EQ(client->pending().size(), 2u);
}

TEST(SeedClient, WritesToAnOpenSocketAndClosesIt) {
    asio::io_context io;
    auto client = make_client(io, "http://127.0.0.1:1");
    std::vector<std::string> wire;
    int closes = 0;
    auto socket = std::make_unique<FakeSocket>(&wire, &closes);
    // Valid only while the client holds the socket. The failed send below destroys the fake, so
    // raw must not be used after it.
    FakeSocket* raw = socket.get();
    client->attach_socket(std::move(socket));
    EXPECT_TRUE(run(io, client->send(PingFrame{})));
    EXPECT_EQ(wire, std::vector<std::string>{R"({"type":"PING"})"});
    raw->fail_send = true;
    auto failed = run(io, client->send(PingFrame{}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "WebSocket error: broken pipe");
    EXPECT_TRUE(client->pending().empty());  // a failed send is not cached
    // ... and the socket that failed it is closed: the link is idle, the next frame cached.
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(client->has_socket());
    EXPECT_EQ(client->state(), LinkState::Idle);
    EXPECT_TRUE(run(io, client->send(PingFrame{})));
    EXPECT_EQ(client->pending().size(), 1u);

    // The second fake shares the counter with the first: one close from the failed send and one
    // from disconnect make 2.
    client->attach_socket(std::make_unique<FakeSocket>(&wire, &closes));
    run_void(io, client->disconnect());
    EXPECT_EQ(closes, 2);
    EXPECT_FALSE(client->has_socket());
    EXPECT_EQ(client->state(), LinkState::Disconnected);
}

// Feeds bodies straight to the parser, so no network is involved.
TEST(SeedClient, HeartbeatReplyBody) {
    struct Case {
        std::string body;
        std::uint64_t next;
        std::size_t messages;
    };
    // The rows cover the fallbacks one by one: a missing, fractional, text or negative interval
    // gives 10000, while the largest 64-bit value is kept. An object in place of the messages
    // array counts as none, and of three elements the one without payload and createdAt is left
    // out, leaving 2.
    const Case cases[] = {
        {R"({"nextInterval":10000,"messages":[]})", 10000, 0},
        {R"({})", 10000, 0},
        {R"({"nextInterval":1000.0})", 10000, 0},
        {R"({"nextInterval":"1000"})", 10000, 0},
        {R"({"nextInterval":-5})", 10000, 0},
        {R"({"nextInterval":18446744073709551615})", 18446744073709551615ull, 0},
        {R"({"nextInterval":1000,"messages":{"type":"RELAY"}})", 1000, 0},
        {R"({"messages":[{"type":"RELAY","payload":1,"createdAt":1},{"type":"RELAY"},)"
         R"({"type":"SYSTEM","payload":{},"createdAt":2}]})",
         10000, 2},
        {R"([1,2])", 10000, 0},
    };
    for (const auto& c : cases) {
        auto reply = read_heartbeat_reply(c.body);
        ASSERT_TRUE(reply) << c.body;
        EXPECT_EQ(reply->next_interval, c.next) << c.body;
        EXPECT_EQ(reply->messages.size(), c.messages) << c.body;
    }
    auto bad = read_heartbeat_reply("ok");
    ASSERT_FALSE(bad);
    // Only the prefix is compared, since the rest is the JSON parser's own wording.
    EXPECT_TRUE(bad.error().display().starts_with("Invalid response: ")) << bad.error().display();
}

// The delay makes the peer hold its answer back, which is how a case provokes a timeout.
Reply reply(int status, std::string body = "", std::chrono::milliseconds delay = {}) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.delay = delay;
    return r;
}

TEST(SeedClient, HeartbeatRequestAndStatuses) {
    struct Case {
        Reply reply;
        std::string error;  // empty: a reply
    };
    // The last row waits 3000 ms against a client limit of 300 ms, so no answer arrives in time
    // and the result is a connection failure. 599 has no standard phrase and shows the placeholder
    // text.
    const Case cases[] = {
        {reply(200, R"({"nextInterval":1000,"messages":[]})"), ""},
        {reply(401), "Authentication failed: Heartbeat unauthorized: HTTP 401"},
        {reply(403), "Authentication failed: Heartbeat unauthorized: HTTP 403"},
        {reply(429), "Rate limit exceeded"},
        {reply(500), "Connection failed: Heartbeat failed: 500 Internal Server Error"},
        {reply(599), "Connection failed: Heartbeat failed: 599 <unknown status code>"},
        {reply(200, "pong"), "Invalid response: "},
        {reply(200, "{}", std::chrono::milliseconds(3000)), "Connection failed: "},
    };
    for (const auto& c : cases) {
        Peer peer([&](const Seen&) { return c.reply; });
        asio::io_context io;
        auto client = make_client(io, peer.url("/"), std::chrono::milliseconds(300));
        auto got = run(io, client->http_heartbeat());
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error().display();
            EXPECT_EQ(got->next_interval, 1000u);
        } else {
            ASSERT_FALSE(got);
            // A prefix check, because some rows leave out the cause that follows it.
            EXPECT_TRUE(got.error().display().starts_with(c.error)) << got.error().display();
        }
        // The request is checked in the failing cases too; even the one that times out has reached
        // the peer by then.
        const Seen seen = peer.seen().at(0);
        EXPECT_EQ(seen.method, "POST");
        EXPECT_EQ(seen.target, "/ws/heartbeat");  // the base's trailing "/" is not doubled
        EXPECT_EQ(seen.body, "");
        // Headers added by the HTTP layer are filtered out, and the comparison then fixes both the
        // presence and the order of the client's own.
        std::vector<std::string> names;
        for (const auto& [k, v] : seen.headers)
            if (k == "Authorization" || k == "Language" || k == "App" || k == "Client-Type" || k == "Device-Id" ||
                k == "Session-Id")
                names.push_back(k);
        EXPECT_EQ(names, (std::vector<std::string>{"Authorization", "Language", "App", "Client-Type", "Device-Id",
                                                   "Session-Id"}));
        EXPECT_EQ(seen.header("Authorization"), "Bearer tok");
        EXPECT_EQ(seen.header("App"), "kelm");
    }
}

}  // namespace
}  // namespace tavik::seed
