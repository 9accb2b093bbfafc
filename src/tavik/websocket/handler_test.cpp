/*
 * Drives handle_client_message against an app state whose gateway holds a recording backend, and
 * checks both what the backend is given and what goes out on the event broadcast. A test passes a
 * client's text to handle(), which runs the coroutine on the fixture's loop, then looks at the
 * recorded tasks or collects the published frames. A test that wants frames has to subscribe
 * before it calls handle(), because a frame sent with nobody listening is dropped. The lenient
 * member reads are tested directly, without the fixture.
 */
#include "tavik/websocket/handler.hpp"

#include <gtest/gtest.h>

#include <set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "tavik/gateway/agent_gateway.hpp"
#include "tavik/json/writer.hpp"
#include "tavik/link/link_state.hpp"
#include "tavik/state/app_state.hpp"
#include "tavik/test_support/app_state.hpp"
#include "tavik/test_support/log_capture.hpp"
#include "tavik/test_support/private_home.hpp"
#include "tavik/test_support/run_task.hpp"

namespace tavik::websocket {
namespace {

namespace asio = boost::asio;

// Keeps the tasks it is given and accepts them with an event stream that ends at once.
class RecordingBackend final : public gateway::AgentBackend {
public:
    // The vector belongs to the fixture, because the gateway takes ownership of the backend and a
    // test could not easily reach tasks kept inside it.
    explicit RecordingBackend(std::vector<gateway::AgentTask>& tasks) : tasks_(tasks) {}
    const std::string& id() const override { return id_; }
    gateway::AgentCapabilities capabilities() const override { return {}; }
    asio::awaitable<Result<void>> start() override { co_return Result<void>{}; }
    asio::awaitable<Result<void>> stop() override { co_return Result<void>{}; }
    bool is_running() const override { return true; }
    asio::awaitable<Result<gateway::EventReceiver>> submit_task(gateway::AgentTask task) override {
        tasks_.push_back(std::move(task));
        const asio::any_io_executor ex = co_await asio::this_coro::executor;
        // The sending end is a local and dies when this coroutine finishes, so the handler's
        // forwarder finds the stream over at its first read and publishes no agent events.
        auto [tx, rx] = async::make_queue<records::AgentEvent>(ex, 1);
        co_return std::move(rx);
    }
    asio::awaitable<Result<void>> cancel_task(memory::Uuid) override { co_return Result<void>{}; }

private:
    std::string id_ = "rec";
    std::vector<gateway::AgentTask>& tasks_;
};

class WsHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure inside a helper only leaves the helper; the wrapper makes it leave SetUp
        // too, before state_ is dereferenced below.
        ASSERT_NO_FATAL_FAILURE(test_support::make_app_state(state_));
        // Without a gateway in place handle_task answers every task with "Agent not found" and
        // tasks_ stays empty.
        auto gw = std::make_shared<gateway::AgentGateway>();
        gw->register_backend(std::make_unique<RecordingBackend>(tasks_));
        *state_->gateway().try_lock().value() = gw;
    }

    Result<void> handle(std::string text) {
        return test_support::run_task(io_, handle_client_message(std::move(text), state_->events(), state_, link_));
    }

    // Every frame published on `rx` so far: a marker is sent last, and everything before it is in.
    std::vector<json::Value> frames(async::BroadcastReceiver& rx) {
        (void)state_->events().send("end");
        // The marker is not valid JSON, so no published frame can be mistaken for it. Reading it
        // also consumes it, so a second call on the same receiver returns only what was published
        // in between. An item that is not text ends the collection early.
        std::vector<json::Value> out;
        while (true) {
            auto item = test_support::run_task(io_, rx.recv());
            auto* text = std::get_if<std::string>(&item);
            if (!text || *text == "end") return out;
            out.push_back(*json::parse_value(*text));
        }
    }

    // Members are destroyed in reverse order: this one goes last, and tasks_ goes before state_,
    // so the backend must not touch its reference while being destroyed.
    test_support::PrivateHome home_;
    asio::io_context io_;
    std::shared_ptr<state::AppState> state_;
    std::shared_ptr<link::LinkState> link_ = std::make_shared<link::LinkState>();
    std::vector<gateway::AgentTask> tasks_;
};

TEST(WsLenientReads, MembersOfAnotherTypeTakeTheDefault) {
    // "big" is 2^64 - 1, the largest value the unsigned read can return.
    const auto msg = *json::parse_value(
        R"({"n":5,"zero":0,"neg":-1,"frac":2.5,"float":60.0,"text":"5","big":18446744073709551615,"s":"","b":true,"arr":[1]})");
    // What each of the three reads must give for one key. Every key goes through all three, so a
    // row also proves that nothing is converted: "5" is text and never the number 5.
    struct Case {
        std::string_view key;
        std::optional<std::uint64_t> number;
        std::optional<std::string> text;
        std::optional<bool> flag;
    };
    const Case cases[] = {
        {"n", 5, std::nullopt, std::nullopt},
        {"zero", 0, std::nullopt, std::nullopt},
        {"neg", std::nullopt, std::nullopt, std::nullopt},
        {"frac", std::nullopt, std::nullopt, std::nullopt},
        {"float", std::nullopt, std::nullopt, std::nullopt},
        {"text", std::nullopt, "5", std::nullopt},
        {"big", 18446744073709551615ull, std::nullopt, std::nullopt},
        {"s", std::nullopt, "", std::nullopt},
        {"b", std::nullopt, std::nullopt, true},
        {"arr", std::nullopt, std::nullopt, std::nullopt},
        {"missing", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unsigned_member(msg, c.key), c.number) << c.key;
        EXPECT_EQ(string_member(msg, c.key), c.text) << c.key;
        EXPECT_EQ(bool_member(msg, c.key), c.flag) << c.key;
    }
    // A message that is not an object has no members, whatever the key.
    EXPECT_EQ(string_member(json::Value::array(), "n"), std::nullopt);
}

TEST_F(WsHandlerTest, TaskMembersAsTheBackendReceivesThem) {
    struct Case {
        std::string message;
        std::optional<std::string> working_dir;
        std::optional<std::uint64_t> session_id;
    };
    // An empty working_dir arrives as an empty string, distinct from a missing one, while a number
    // there counts as missing. A bad member never rejects the task.
    const Case cases[] = {
        {R"({"type":"task","agent":"rec","content":"hi","working_dir":"/tmp","session_id":3})", "/tmp", 3},
        {R"({"type":"task","agent":"rec","content":"hi","working_dir":"","session_id":2.5})", "", std::nullopt},
        {R"({"type":"task","agent":"rec","content":"hi","working_dir":7,"session_id":-1})", std::nullopt, std::nullopt},
        {R"({"type":"task","agent":"rec","content":"hi","id":"00000000-0000-4000-8000-000000000000"})", std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) ASSERT_TRUE(handle(c.message)) << c.message;
    // handle_task returns success even when submission fails, so only this count shows that every
    // task reached the backend. It also guards the indexing below, where task i belongs to case i.
    ASSERT_EQ(tasks_.size(), std::size(cases));
    for (std::size_t i = 0; i < tasks_.size(); ++i) {
        EXPECT_EQ(tasks_[i].agent, "rec");
        EXPECT_EQ(tasks_[i].content, "hi");
        EXPECT_EQ(tasks_[i].working_dir, cases[i].working_dir) << cases[i].message;
        EXPECT_EQ(tasks_[i].session_id, cases[i].session_id) << cases[i].message;
        EXPECT_FALSE(tasks_[i].metadata);
    }
    // The last case brings its own id, which must not be used.
    EXPECT_NE(tasks_[3].id.to_string(), "00000000-0000-4000-8000-000000000000");
    EXPECT_NE(tasks_[0].id, tasks_[1].id);
}

TEST_F(WsHandlerTest, CancelReportsEveryPendingReplyOfTheNodeOnce) {
    const memory::Uuid a = memory::Uuid::v4(), b = memory::Uuid::v4(), other = memory::Uuid::v4();
    // r1 and r2 share session 4 and node 7; r3 differs by its node, 8, and must survive the
    // cancel.
    state_->register_chat_request("r1", {"m1", 4, 1, 7, a});
    state_->register_chat_request("r2", {"m2", 4, 1, 7, b});
    state_->register_chat_request("r3", {"m3", 4, 1, 8, other});
    test_support::LogCapture log;
    auto rx = state_->events().subscribe();
    ASSERT_TRUE(handle(R"({"type":"cancel","session_id":4,"node_id":7})"));
    auto got = frames(rx);
    // One frame for each of the two cancelled replies, then one for the node as a whole.
    ASSERT_EQ(got.size(), 3u);
    // A set, so the test does not depend on the order in which the two replies are reported.
    std::set<std::pair<std::string, std::string>> replies;
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(got[i]["type"], "node_done");
        EXPECT_EQ(got[i]["status"], "cancelled");
        EXPECT_EQ(got[i]["node_id"], 7);
        EXPECT_EQ(got[i]["session_id"], 4);
        replies.emplace(got[i]["model_id"], got[i]["message_id"]);
    }
    EXPECT_EQ(replies, (std::set<std::pair<std::string, std::string>>{{"m1", a.to_string()}, {"m2", b.to_string()}}));
    // Compared as whole text, so an additional member such as "status" would fail as well.
    EXPECT_EQ(json::write_compact(got[2]), R"({"node_id":7,"reason":"cancelled","session_id":4,"type":"node_done"})");
    // The other node's reply stays; a second cancel of the node finds nothing and says nothing.
    EXPECT_TRUE(state_->copy_chat_request("r3"));
    ASSERT_TRUE(handle(R"({"type":"cancel","session_id":4,"node_id":7})"));
    EXPECT_TRUE(frames(rx).empty());
    // The warning comes from the first cancel, showing that replies are removed and reported even
    // with no client to send through; the second returns before it would try to send.
    const std::string out = log.finish();
    EXPECT_NE(out.find("Seed client not connected, cancel only cleans local state"), std::string::npos) << out;
}

TEST_F(WsHandlerTest, TextThatIsNotJsonIsTheOnlyError) {
    EXPECT_FALSE(handle("not json"));
    // Each of these is valid JSON whose type reads as empty or, for "Chat", matches no known name,
    // so it is ignored with success.
    for (std::string text : {R"([1,2])", R"("task")", R"({"type":7})", R"({})", R"({"type":"Chat"})"})
        EXPECT_TRUE(handle(text)) << text;
}

}  // namespace
}  // namespace tavik::websocket
