/*
 * Tests the URL parser directly, and the socket through a SeedClient that talks to a scripted
 * WsPeer. Each test owns its io_context and turns it by hand: `run` drives one client call to its
 * result, `pump_until` waits for something the peer has yet to record. The peer's script decides
 * whether an upgrade is accepted, refused or left hanging, and its recorded handshakes and frames
 * are compared with what the client was given. The cases cover header and frame order, refusals,
 * deadlines, resending and certificate checks.
 */
#include "tavik/seed/link_socket.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tavik/seed/link_client.hpp"
#include "tavik/test_support/scoped_env.hpp"
#include "tavik/test_support/temp_dir.hpp"
#include "tavik/test_support/ws_peer.hpp"

namespace tavik::seed {
namespace socket_tests {

namespace asio = boost::asio;
using test_support::ScopedEnv;
using test_support::WsPeer;
using test_support::WsPeerFrame;
using test_support::WsPeerScript;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// Runs `task` to its end. The loop never runs dry while a socket reads, so it is turned one
// handler at a time until the task is done.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    // The future carries the result or the exception out of the coroutine; `get` rethrows the
    // latter in the test.
    auto done = asio::co_spawn(io, std::move(task), asio::use_future);
    // An io_context that ran out of work stays stopped, and without the restart run_one_for would
    // return at once and the loop would spin without end.
    io.restart();
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        io.run_one_for(std::chrono::milliseconds(10));
    return done.get();
}
// Turns the loop until `ready` holds (generously bounded).
bool pump_until(asio::io_context& io, const std::function<bool()>& ready) {
    io.restart();
    const auto give_up = Clock::now() + std::chrono::seconds(20);
    // The condition is tested before the loop is turned, so one that already holds costs nothing.
    // Giving up returns false, which fails the caller's ASSERT_TRUE where it would otherwise hang.
    while (!ready()) {
        if (Clock::now() > give_up) return false;
        io.run_one_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Must give the same values on every call: the handshake test calls it a second time to work out
// the headers it expects.
std::shared_ptr<DeviceContext> test_device() {
    auto d = std::make_shared<DeviceContext>();
    d->client_type = "CLI";
    d->device_id = "dev-1";
    d->device_model = "Model";
    d->device_brand = "Brand";
    d->device_arch = "x86_64";
    d->device_memory = "8GB";
    d->device_screen = "1920x1080";
    d->device_fingerprint = "fp";
    d->app_build = "abc1234";
    d->net_type = "wifi";
    d->net_carrier = "unknown";
    d->timezone = "+00:00";
    d->locale = "en-US";
    d->session_id = "s-1";
    return d;
}

// The default device is built anew for each call, so a test that alters its device, as the
// bad-header one does, cannot affect another.
std::unique_ptr<SeedClient> make_client(asio::io_context& io, const std::string& ws_url, std::string token = "tok",
                                        std::shared_ptr<DeviceContext> device = test_device()) {
    auto c = SeedClient::create(io.get_executor(), ws_url, "http://127.0.0.1:1", std::move(token), std::move(device));
    EXPECT_TRUE(c);
    (*c)->durations.close_bound = std::chrono::milliseconds(500);
    return std::move(*c);
}

// The limit is relative here and becomes an absolute deadline at the moment of the call.
LinkResult<void> connect(asio::io_context& io, SeedClient& client,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return run(io, client.connect(Clock::now() + limit));
}

WsInboundMessage cancel(std::string id) { return RequestFrame{ChatCompletionCancelReq{std::move(id)}}; }
// `connection` counts from 0 in the order the peer took them, so a reconnect to the same peer is
// read with 1.
std::vector<std::string> texts_of(const std::vector<WsPeerFrame>& frames, std::size_t connection) {
    std::vector<std::string> out;
    for (const auto& f : frames)
        if (f.connection == connection && f.kind == WsPeerFrame::Kind::Text) out.push_back(f.text);
    return out;
}
// Frames are compared by their serialized text, the same form in which the peer records them.
std::vector<std::string> serialized(const std::vector<WsInboundMessage>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(serialize(f));
    return out;
}

// Cases that must fail give only the URL; their other fields keep the defaults and are not looked
// at.
TEST(LinkSocket, UrlForms) {
    struct Case {
        const char* url;
        bool ok;
        bool tls = false;
        const char* host = "";
        std::uint16_t port = 0;
        const char* target = "";
    };
    const Case cases[] = {
        {"ws://127.0.0.1:18931/ws/agent", true, false, "127.0.0.1", 18931, "/ws/agent"},
        {"wss://cloud.example/ws/agent?x=1", true, true, "cloud.example", 443, "/ws/agent?x=1"},
        {"ws://[::1]:9/a", true, false, "::1", 9, "/a"},
        {"ws://host", true, false, "host", 80, "/"},
        {"http://127.0.0.1/ws/agent", false},
        {"ws:///ws/agent", false},
        {"ws://h:99999/", false},
        {"ws://h:x/", false},
        {"ws://u@h/", false},
    };
    for (const auto& c : cases) {
        auto url = parse_ws_url(c.url);
        // ASSERT, not EXPECT: the lines below dereference the result, which is valid only when the
        // parse went as expected.
        ASSERT_EQ(url.has_value(), c.ok) << c.url;
        if (!c.ok) continue;
        EXPECT_EQ(url->tls, c.tls) << c.url;
        EXPECT_EQ(url->host, c.host) << c.url;
        EXPECT_EQ(url->port, c.port) << c.url;
        EXPECT_EQ(url->target, c.target) << c.url;
    }
}

TEST(LinkSocket, HandshakeCarriesTokenAndDeviceHeadersThenTheCachedFramesInOrder) {
    asio::io_context io;
    WsPeer peer;
    auto client = make_client(io, peer.url());
    // Sent before any connect, so the client can only hold them; the connect has to deliver all
    // three, in this order.
    for (const char* id : {"r1", "r2", "r3"}) ASSERT_TRUE(run(io, client->send(cancel(id))));

    ASSERT_TRUE(connect(io, *client));
    EXPECT_EQ(client->state(), LinkState::Online);
    EXPECT_TRUE(client->pending().empty());
    // A finished connect means the frames were written, not that the peer has read them, so the
    // loop turns until all three are recorded.
    ASSERT_TRUE(pump_until(io, [&] { return texts_of(peer.frames(), 0).size() == 3; }));
    EXPECT_EQ(texts_of(peer.frames(), 0), serialized({cancel("r1"), cancel("r2"), cancel("r3")}));

    ASSERT_EQ(peer.handshakes().size(), 1u);
    const auto seen = peer.handshakes()[0];
    EXPECT_EQ(seen.target, "/ws/agent");
    // Our own headers, in order, after those of the upgrade itself.
    std::vector<std::pair<std::string, std::string>> own;
    // Leaves out what belongs to the upgrade itself. Whatever else was sent stays in, so an extra,
    // missing or reordered header breaks the comparison.
    for (const auto& [name, value] : seen.headers)
        if (name != "Host" && name != "Upgrade" && name != "Connection" && name != "Sec-WebSocket-Key" &&
            name != "Sec-WebSocket-Version" && name != "User-Agent")
            own.emplace_back(name, value);
    std::vector<std::pair<std::string, std::string>> expected{{"Authorization", "Bearer tok"}};
    const auto device = test_device();
    for (auto [name, value] : device->header_pairs()) expected.emplace_back(std::string(name), std::string(value));
    EXPECT_EQ(own, expected);

    run(io, client->disconnect());
    ASSERT_TRUE(pump_until(io, [&] {
        auto frames = peer.frames();
        return !frames.empty() && frames.back().kind == WsPeerFrame::Kind::Close;
    }));
    // close_stream passes a default close_reason, which Beast sends as a close frame with an empty
    // payload.
    EXPECT_FALSE(peer.frames().back().close_code.has_value());  // a close frame without code
}

// The status travels from upgrade_stream as a Declined error, and the client turns it into a state
// and a message: 401 and 403 end in Unauthorized, 429 and 500 in Disconnected.
TEST(LinkSocket, RefusedUpgradeMapsItsStatus) {
    struct Case {
        int status;
        LinkState state;
        const char* text;
    };
    const Case cases[] = {
        {401, LinkState::Unauthorized, "Authentication failed: WS handshake unauthorized: HTTP 401"},
        {403, LinkState::Unauthorized, "Authentication failed: WS handshake unauthorized: HTTP 403"},
        {429, LinkState::Disconnected, "Rate limit exceeded"},
        {500, LinkState::Disconnected, "Connection failed: "},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        WsPeer peer;
        peer.set_script({WsPeerScript::Mode::Refuse, c.status});
        auto client = make_client(io, peer.url());
        ASSERT_TRUE(run(io, client->send(cancel("held"))));
        auto connected = connect(io, *client);
        ASSERT_FALSE(connected) << c.status;
        // Only the start is compared, since the text for 500 goes on after the colon.
        EXPECT_THAT(connected.error().display(), StartsWith(c.text)) << c.status;
        EXPECT_EQ(client->state(), c.state) << c.status;
        EXPECT_EQ(client->pending().size(), 1u) << c.status;  // held for the next connect
    }
}

TEST(LinkSocket, FailsBeforeAnyTrafficOnABadUrlOrHeaderValue) {
    struct Case {
        std::string url_suffix;  // after the peer's URL; a leading "!" replaces it
        std::string token;
        std::string timezone;
        const char* text;
    };
    const Case cases[] = {
        {"!http://127.0.0.1:1", "tok", "+00:00", "Connection failed: Invalid WS URL: "},
        {"", "to\nk", "+00:00", "Connection failed: Invalid token header: "},
        {"", "tok", "+00\x01", "Connection failed: invalid Timezone header value: "},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        WsPeer peer;
        auto device = test_device();
        device->timezone = c.timezone;
        const std::string url = c.url_suffix.starts_with("!") ? c.url_suffix.substr(1) : peer.url() + c.url_suffix;
        auto client = make_client(io, url, c.token, device);
        auto connected = connect(io, *client);
        ASSERT_FALSE(connected) << c.text;
        EXPECT_THAT(connected.error().display(), StartsWith(c.text));
        EXPECT_EQ(client->state(), LinkState::Connecting);
        // Zero connections shows that the failure came before the TCP connect, not merely before
        // the upgrade.
        EXPECT_EQ(peer.connections(), 0u);
    }
}

// At 300 ms the abort timer closes the socket, which ends the pending handshake with an error; the
// deadline has passed by then, so open_failed reports a time-out and not that error.
TEST(LinkSocket, AHandshakeThatHangsIsCutAtTheLimit) {
    asio::io_context io;
    WsPeer peer;
    peer.set_script({WsPeerScript::Mode::Hang});
    auto client = make_client(io, peer.url());
    auto connected = connect(io, *client, std::chrono::milliseconds(300));
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().display(), "Request timeout");
    EXPECT_EQ(client->state(), LinkState::Connecting);
    EXPECT_FALSE(client->has_socket());
}

TEST(LinkSocket, AFlushCutByTheLimitKeepsTheUnsentFramesForTheNextConnect) {
    asio::io_context io;
    WsPeer peer;
    peer.set_script({WsPeerScript::Mode::StopReading});
    auto client = make_client(io, peer.url());
    // The big frame is more than the kernel's buffers hold for a peer that does not read.
    CloudAgentTaskReq big;
    big.request_id = "big";
    // 8 MiB, so the write stays pending until the deadline shuts the socket.
    big.content = std::string(8 * 1024 * 1024, 'x');
    const std::vector<WsInboundMessage> frames{cancel("small"), RequestFrame{big}, cancel("after")};
    for (const auto& f : frames) ASSERT_TRUE(run(io, client->send(f)));

    auto connected = connect(io, *client, std::chrono::milliseconds(1500));
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().display(), "Request timeout");
    // Idle, where the hanging handshake left Connecting: here the upgrade was done and the flush
    // was cut.
    EXPECT_EQ(client->state(), LinkState::Idle);
    EXPECT_FALSE(client->has_socket());
    // The first frame was written and is gone from the queue. The one cut midway stays, whole,
    // ahead of the one never begun.
    EXPECT_EQ(serialized(client->pending()), serialized({frames[1], frames[2]}));

    peer.set_script({WsPeerScript::Mode::Accept});
    ASSERT_TRUE(connect(io, *client));
    EXPECT_TRUE(client->pending().empty());
    ASSERT_TRUE(pump_until(io, [&] { return texts_of(peer.frames(), 1).size() == 2; }));
    // Index 1 is the second connection. It gets the big frame from its beginning, and "small" is
    // not sent twice.
    EXPECT_EQ(texts_of(peer.frames(), 1), serialized({frames[1], frames[2]}));
}

TEST(LinkSocket, TlsVerifiesTheChainAndTheHostName) {
    const test_support::TestPki pki = test_support::make_test_pki();
    // A second authority that did not sign the peer's certificate; trusting it alone must make the
    // chain check fail.
    const test_support::TestPki stranger = test_support::make_test_pki();
    test_support::TempDir dir;
    auto write = [&](const char* name, const std::string& pem) {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its path is handed out.
        std::ofstream(dir.path / name) << pem;
        return (dir.path / name).string();
    };
    const std::string ours = write("ca.pem", pki.ca_cert);
    const std::string other = write("other-ca.pem", stranger.ca_cert);
    ScopedEnv no_dir("SSL_CERT_DIR", "");

    struct Case {
        const char* host;
        std::string ca_file;
        const char* failure;  // nullptr: connects
    };
    // One case passes and each of the others breaks one check: the right authority with a name the
    // certificate does not cover, then the right name with the wrong authority.
    const Case cases[] = {
        {"localhost", ours, nullptr},
        {"127.0.0.1", ours, "IP address mismatch"},
        {"localhost", other, "unable to get local issuer certificate"},
    };
    for (const auto& c : cases) {
        // In place before the client is made, and it lasts until the end of the case, so it covers
        // the whole connect.
        ScopedEnv ca("SSL_CERT_FILE", c.ca_file.c_str());
        asio::io_context io;
        WsPeer peer(pki);
        auto client = make_client(io, peer.url(c.host));
        auto connected = connect(io, *client);
        if (!c.failure) {
            // The streamed message is evaluated only if the assertion fails, so `error()` is not
            // called on a success.
            ASSERT_TRUE(connected) << connected.error().display();
            ASSERT_EQ(peer.handshakes().size(), 1u);
            EXPECT_EQ(peer.handshakes()[0].sni, "localhost");
            run(io, client->disconnect());
            continue;
        }
        ASSERT_FALSE(connected) << c.host;
        // The prefix places the failure in the TLS step; the two checks after it tell a
        // verification failure from other handshake errors, and a wrong name from an unknown
        // issuer.
        EXPECT_THAT(connected.error().display(), StartsWith("Connection failed: TLS handshake failed: "));
        EXPECT_THAT(connected.error().display(), HasSubstr("certificate verify failed"));
        EXPECT_THAT(connected.error().display(), HasSubstr(c.failure));
        EXPECT_TRUE(peer.handshakes().empty());  // not a header was sent
    }
}

}  // namespace socket_tests
}  // namespace tavik::seed
