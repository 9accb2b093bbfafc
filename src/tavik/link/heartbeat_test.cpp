#include "tavik/link/heartbeat.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "tavik/async/task.hpp"
#include "tavik/link/inbound.hpp"
#include "tavik/seed/link_client.hpp"
#include "tavik/state/app_state.hpp"
#include "tavik/test_support/app_state.hpp"
#include "tavik/test_support/captured_log.hpp"
#include "tavik/test_support/http_peer.hpp"
#include "tavik/test_support/private_home.hpp"

namespace tavik::link {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace test_support;  // the test peer: Peer, Reply, Seen
using ::testing::HasSubstr;
using ::testing::Not;

Reply beat_reply(int status, std::string body = "") {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

Reply dropped() {
    Reply r;
    r.drop = true;
    return r;
}

// The cloud's side of the heartbeat: the scripted replies in turn (then 401, which ends the
// loop), and the arrival time of every request.
class ScriptedCloud {
public:
    explicit ScriptedCloud(std::vector<Reply> replies) : replies_(std::move(replies)) {}
    std::string url() const { return peer_.url(""); }
    std::vector<std::chrono::steady_clock::time_point> arrivals() const {
        std::lock_guard lock(mu_);
        return arrivals_;
    }

private:
    Reply answer() {
        std::lock_guard lock(mu_);
        arrivals_.push_back(std::chrono::steady_clock::now());
        return next_ < replies_.size() ? replies_[next_++] : beat_reply(401);
    }
    mutable std::mutex mu_;
    std::vector<Reply> replies_;
    std::size_t next_ = 0;
    std::vector<std::chrono::steady_clock::time_point> arrivals_;
    Peer peer_{[this](const Seen&) { return answer(); }};
};

class HeartbeatTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(test_support::make_app_state(state_));
        timings_.heartbeat_delays = {20ms, 400ms, 400ms, 400ms, 400ms};
        timings_.rate_limit_pause = 300ms;
        timings_.heartbeat_timeout = 2s;
    }
    void install_client(const std::string& rest_url, seed::LinkState link_state = seed::LinkState::Idle) {
        auto client = seed::SeedClient::create(io_.get_executor(), "ws://127.0.0.1:1", rest_url, "tok",
                                               state_->device());
        ASSERT_TRUE(client);
        (*client)->set_state(link_state);
        **state_->seed_client()->try_lock() = std::move(*client);
    }
    // Runs the loop until it ends by itself.
    void run_loop() {
        bool ended = false;
        auto handler = std::make_shared<SeedHandler>(std::nullopt, state_->events(), state_,
                                                     std::weak_ptr<LinkState>());
        asio::co_spawn(io_, heartbeat_loop(state_, handler, timings_), [&](std::exception_ptr) { ended = true; });
        while (!ended) io_.run_one();
    }

    test_support::PrivateHome home_;
    asio::io_context io_;
    std::shared_ptr<state::AppState> state_;
    LinkTimings timings_;
};

TEST_F(HeartbeatTest, ScheduleFollowsTheStepTable) {
    // Each row: the reply to one heartbeat, and whether the wait before the next one is the
    // short first step (20 ms) or a later one (400 ms; 300 ms more after a rate limit).
    struct Row {
        Reply reply;
        std::chrono::milliseconds at_least;
        bool short_wait;
    };
    const std::string held =
        R"({"type":"SYSTEM","payload":{"event":"session_updated","sessionId":1,"syncVersion":2,"updatedBy":"u"},"createdAt":1})";
    const std::vector<Row> rows = {
        {beat_reply(200, R"({"nextInterval":1000,"messages":[]})"), 20ms, true},  // asks for 1000: back to step 0
        {beat_reply(200, R"({"nextInterval":5000})"), 400ms, false},              // any other value: the table's
        {beat_reply(200, R"({"nextInterval":1000.0})"), 400ms, false},
        {beat_reply(200, R"({"nextInterval":10000,"messages":[)" + held + "]}"), 20ms, true},  // messages reset it
        {beat_reply(500), 400ms, false},                                                       // failures leave it
        {dropped(), 400ms, false},  // no reply on the kept-alive connection: a failure, not sent again
        {beat_reply(429), 700ms, false},
        {beat_reply(200, "not json"), 400ms, false},
    };
    std::vector<Reply> replies;
    for (const auto& r : rows) replies.push_back(r.reply);
    ScriptedCloud cloud(replies);
    install_client(cloud.url());

    test_support::CapturedLog log;
    run_loop();
    const std::string out = log.take();

    const auto at = cloud.arrivals();
    ASSERT_EQ(at.size(), rows.size() + 1);  // and the 401 that ended it
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(at[i + 1] - at[i]);
        EXPECT_GE(gap, rows[i].at_least) << "after reply " << i;
        // Generous: only tells the short step from the long ones.
        if (rows[i].short_wait) {
            EXPECT_LT(gap, 350ms) << "after reply " << i;
        }
    }
    EXPECT_THAT(out, HasSubstr("seed HTTP heartbeat loop started"));
    EXPECT_THAT(out, HasSubstr("HTTP heartbeat response next_interval=1000 messages_count=0"));
    EXPECT_THAT(out, HasSubstr("seed HTTP heartbeat got pending messages count=1"));
    EXPECT_THAT(
        out,
        HasSubstr("seed HTTP heartbeat failed error=Connection failed: Heartbeat failed: 500 Internal Server Error"));
    EXPECT_THAT(out, HasSubstr("seed HTTP heartbeat failed error=Connection failed: Empty reply from server"));
    EXPECT_THAT(out, HasSubstr("seed HTTP heartbeat rate limited, backoff 30s error=Rate limit exceeded"));
    EXPECT_THAT(out, HasSubstr("seed HTTP heartbeat failed error=Invalid response: "));
    EXPECT_THAT(
        out,
        HasSubstr(
            "seed HTTP heartbeat auth failed, stopping loop error=Authentication failed: Heartbeat unauthorized: HTTP 401"));
    // The held notice reached the router.
    EXPECT_THAT(out, HasSubstr("Session updated notification (UI only)"));
}

TEST_F(HeartbeatTest, SkipsWhileOnlineAndEndsWhenTheClientGoes) {
    ScriptedCloud cloud({});
    install_client(cloud.url(), seed::LinkState::Online);
    timings_.heartbeat_delays = {10ms, 10ms, 10ms, 10ms, 10ms};
    test_support::CapturedLog log;
    bool ended = false;
    auto handler = std::make_shared<SeedHandler>(std::nullopt, state_->events(), state_, std::weak_ptr<LinkState>());
    asio::co_spawn(io_, heartbeat_loop(state_, handler, timings_), [&](std::exception_ptr) { ended = true; });
    io_.run_for(100ms);
    EXPECT_FALSE(ended);
    state_->seed_client()->try_lock().value()->reset();  // the loop ends at its next look
    io_.restart();
    while (!ended) io_.run_one();
    const std::string out = log.take();
    EXPECT_TRUE(cloud.arrivals().empty());
    EXPECT_THAT(out, HasSubstr("seed HTTP heartbeat skipped (WS ONLINE)"));
}

// Link stop aborts the loop in the middle of a request: that is no failure to report.
TEST_F(HeartbeatTest, AbortedMidRequestLogsNoFailure) {
    Reply late = beat_reply(200, "{}");
    late.delay = 5s;
    ScriptedCloud cloud({late});
    install_client(cloud.url());
    test_support::CapturedLog log;
    auto handler = std::make_shared<SeedHandler>(std::nullopt, state_->events(), state_, std::weak_ptr<LinkState>());
    async::TaskHandle task = async::spawn(io_.get_executor(), "tavik::state",
                                          heartbeat_loop(state_, handler, timings_));
    while (cloud.arrivals().empty()) io_.run_one_for(10ms);
    task.abort();
    while (!task.finished()) io_.run_one_for(10ms);
    const std::string out = log.take();
    EXPECT_EQ(cloud.arrivals().size(), 1u);
    EXPECT_THAT(out, Not(HasSubstr("WARN")));
    EXPECT_THAT(out, Not(HasSubstr("Background task failed")));
}

}  // namespace
}  // namespace tavik::link
