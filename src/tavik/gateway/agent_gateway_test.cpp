/*
 * Checks the gateway against a fake backend that records how often it is called. The gateway's
 * coroutines are run to their end by run_task, and the tests then compare messages and counts. The
 * counts live in the test, outside the backend, because the gateway owns the backend and may
 * destroy it. The status record is checked apart from this, built by hand and compared as JSON
 * text.
 */
#include "tavik/gateway/agent_gateway.hpp"

#include <gtest/gtest.h>

#include "tavik/json/writer.hpp"
#include "tavik/test_support/run_task.hpp"

namespace tavik::gateway {
namespace {

namespace asio = boost::asio;

// A backend that counts the calls the gateway makes.
struct Calls {
    int start = 0, stop = 0, submit = 0;
};

// Holds a reference to the counts, so a Calls must be declared before the gateway that owns this
// backend and thus outlive it.
class CountingBackend final : public AgentBackend {
public:
    CountingBackend(std::string id, Calls& calls, bool fail_start = false)
        : id_(std::move(id)), calls_(calls), fail_start_(fail_start) {}
    const std::string& id() const override { return id_; }
    AgentCapabilities capabilities() const override {
        AgentCapabilities c;
        c.streaming = c.tool_use = c.multi_turn = true;
        return c;
    }
    asio::awaitable<Result<void>> start() override {
        // Counted before the failure branch, so a failed start still shows as a call while
        // running_ stays false.
        ++calls_.start;
        if (fail_start_) co_return fail("cannot start");
        running_ = true;
        co_return Result<void>{};
    }
    asio::awaitable<Result<void>> stop() override {
        ++calls_.stop;
        running_ = false;
        co_return Result<void>{};
    }
    bool is_running() const override { return running_; }
    asio::awaitable<Result<EventReceiver>> submit_task(AgentTask) override {
        ++calls_.submit;
        auto ex = co_await asio::this_coro::executor;
        // Nothing is pushed: tx goes away on return, leaving the caller with the receiving end of
        // a queue that has no producer.
        auto [tx, rx] = async::make_queue<records::AgentEvent>(ex, 100);
        co_return std::move(rx);
    }
    asio::awaitable<Result<void>> cancel_task(memory::Uuid) override { co_return Result<void>{}; }

private:
    std::string id_;
    Calls& calls_;
    bool fail_start_;
    bool running_ = false;
};

// Turns a result into one string so that successes and errors can sit in the same expected list.
std::string outcome(Result<void> r) { return r ? "ok" : r.error().message(); }

TEST(AgentGateway, StartStopAndSubmitCallTheBackendOnlyWhenNeeded) {
    Calls calls;
    AgentGateway gw;
    gw.register_backend(std::make_unique<CountingBackend>("codex", calls));
    auto steps = [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        auto task = [](std::string agent) { return AgentTask{.id = memory::Uuid::v4(), .agent = std::move(agent)}; };
        AgentTask t1 = task("codex"), t2 = task("codex"), t3 = task("nope");
        // Submitted before the first start, so the gateway must refuse it without calling the
        // backend.
        auto submitted = co_await gw.submit_task(std::move(t1));
        out.push_back(submitted ? "ok" : submitted.error().message());
        out.push_back(outcome(co_await gw.stop_agent("codex")));  // not running: stop not called
        out.push_back(outcome(co_await gw.start_agent("codex")));
        out.push_back(outcome(co_await gw.start_agent("codex")));  // already running: start not called
        auto again = co_await gw.submit_task(std::move(t2));
        out.push_back(again ? "ok" : again.error().message());
        out.push_back(outcome(co_await gw.start_agent("Codex")));  // ids are exact
        auto unknown = co_await gw.submit_task(std::move(t3));
        out.push_back(unknown ? "ok" : unknown.error().message());
        out.push_back(outcome(co_await gw.stop_agent("")));
        out.push_back(outcome(co_await gw.stop_agent("codex")));
        co_return out;
    };
    EXPECT_EQ(
        test_support::run_task(steps()),
        (std::vector<std::string>{"Agent 'codex' is not running", "ok", "ok", "ok", "ok", "Agent 'Codex' not found",
                                  "Agent 'nope' not found", "Agent '' not found", "ok"}));
    // Two starts, two stops and two submits are aimed at codex, and one of each gets through; the
    // calls with unknown ids add nothing.
    EXPECT_EQ(calls.start, 1);
    EXPECT_EQ(calls.stop, 1);
    EXPECT_EQ(calls.submit, 1);
}

TEST(AgentGateway, AFailedStartIsPassedUpAndLeavesTheBackendStopped) {
    Calls calls;
    AgentGateway gw;
    gw.register_backend(std::make_unique<CountingBackend>("acp", calls, true));
    EXPECT_EQ(test_support::run_task(
                  [&]() -> asio::awaitable<std::string> { co_return outcome(co_await gw.start_agent("acp")); }()),
              "cannot start");
    // The status reads the backend's own flag, which the failed start did not set.
    EXPECT_FALSE(gw.status("acp")->is_running);
}

TEST(AgentGateway, RegisteringAnIdAgainReplacesTheEntry) {
    Calls first, second;
    AgentGateway gw;
    gw.register_backend(std::make_unique<CountingBackend>("qoder", first));
    gw.register_backend(std::make_unique<CountingBackend>("qoder", second));
    EXPECT_EQ(gw.size(), 1u);
    (void)test_support::run_task(gw.start_agent("qoder"));  // the outcome is not the point here
    // The first backend is already destroyed here; its counts can still be read because they
    // belong to the test.
    EXPECT_EQ(first.start, 0);
    EXPECT_EQ(second.start, 1);
}

TEST(AgentGateway, StatusRecordKeepsKeysInOrderAndHidesToolsAndLimit) {
    AgentStatus s{"qoder", {}, false};
    // Tools and limit are given values so that their absence from the expected text shows they are
    // skipped, not merely empty.
    s.capabilities.tools = {"file_tool"};
    s.capabilities.max_tokens = 8192;
    s.capabilities.streaming = s.capabilities.tool_use = s.capabilities.multi_turn = true;
    EXPECT_EQ(
        json::write_compact(write_agent_status(s)),
        R"({"capabilities":{"multi_turn":true,"requires_approval":false,"streaming":true,"tool_use":true},"id":"qoder","is_running":false})");
}

}  // namespace
}  // namespace tavik::gateway
