/*
 * Runs the agent against a scripted model, tool and user, and checks what each of them was given.
 * A Harness queues the model's replies and builds an agent around them; its process() then drives
 * one input to its end. The provider's recorded message lists show what the model saw, the echo
 * tool's counter whether a tool ran, and the handler's records what the user was asked or told. A
 * script must hold one reply for each request expected, so two when a turn calls tools and goes
 * on.
 */
#include "tavik/agent/agent.hpp"

#include <deque>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "tavik/test_support/log_capture.hpp"
#include "tavik/test_support/run_task.hpp"

namespace tavik::agent {
namespace {

namespace asio = boost::asio;
using json::Value;
using memory::Role;

// Answers from a script and keeps every message list it was asked with.
class ScriptedProvider : public ModelProvider {
public:
    std::deque<Result<ModelReply>> replies;
    std::vector<std::vector<memory::MemoryMessage>> asked;

    std::string name() const override { return "scripted"; }
    asio::awaitable<Result<ModelReply>> chat(const std::vector<memory::MemoryMessage>& messages) override {
        // Recorded before the script is consulted, so even a failing request is counted.
        asked.push_back(messages);
        // An unexpected extra request fails the turn rather than popping an empty queue.
        if (replies.empty()) co_return fail("script ran out");
        auto r = std::move(replies.front());
        replies.pop_front();
        co_return r;
    }
};

// Echoes its parameters and counts its calls.
class EchoTool : public registry::Tool {
public:
    // The counter belongs to the caller and must outlive the tool; a reference also lets the const
    // execute() raise it.
    explicit EchoTool(int& calls) : calls_(calls) {}
    registry::ToolDefinition definition() const override { return {"echo", "echo", Value::object()}; }
    asio::awaitable<Result<Value>> execute(Value arguments) const override {
        ++calls_;
        co_return Value{{"echoed", arguments}};
    }

private:
    int& calls_;
};

// How the user behaves: approves, declines, makes the handler itself fail, or leaves the question
// open.
enum class Answer { Yes, No, Fails, Never };

class ScriptedHandler : public ApprovalHandler {
public:
    Answer answer = Answer::Yes;
    std::vector<ApprovalRequest> requests;
    std::vector<std::string> reports;

    asio::awaitable<Result<bool>> request(ApprovalRequest req) override {
        requests.push_back(req);
        if (answer == Answer::Fails) co_return fail("link down");
        if (answer == Answer::Never) {
            const auto ex = co_await asio::this_coro::executor;
            // An hour is far beyond the zero timeout used with Never, so the turn's timer wins and
            // cancels this wait.
            asio::steady_timer forever(ex, std::chrono::hours(1));
            co_await forever.async_wait(asio::use_awaitable);
        }
        co_return answer == Answer::Yes;
    }
    asio::awaitable<void> report(std::string tool, Value parameters, Value result) override {
        // One line per report, such as `echo {"a":1} -> {"echoed":{"a":1}}`.
        reports.push_back(tool + " " + parameters.dump() + " -> " + result.dump());
        co_return;
    }
};

config::ApprovalConfig approval(std::string level, std::vector<std::string> white = {},
                                std::vector<std::string> black = {}, std::uint64_t timeout = 290) {
    return {std::move(level), std::move(white), std::move(black), timeout};
}

// Owns an agent with one tool, "echo", and with no policy when `cfg` is empty. The tool refers to
// `tool_calls`, so a Harness must stay where it was built; `agent` is declared last and is
// therefore destroyed first, before the counter its tool refers to.
struct Harness {
    int tool_calls = 0;
    ScriptedProvider* provider = nullptr;
    std::unique_ptr<Agent> agent;

    Harness(std::optional<config::ApprovalConfig> cfg, std::deque<Result<ModelReply>> replies) {
        auto p = std::make_unique<ScriptedProvider>();
        p->replies = std::move(replies);
        // Taken before the provider is moved into the agent; valid only as long as `agent` keeps
        // it.
        provider = p.get();
        ToolMap tools;
        tools.emplace("echo", std::make_unique<EchoTool>(tool_calls));
        std::optional<ApprovalPolicy> policy;
        if (cfg) policy = ApprovalPolicy::from_config(*cfg);
        agent = std::make_unique<Agent>(std::move(p), 16, std::move(tools), std::move(policy));
    }
    Result<std::string> process(std::string input, ApprovalHandler* handler) {
        // 9 is the session id that the approval request is later checked for.
        return test_support::run_task(agent->process(std::move(input), handler, 9));
    }
};

ModelReply text_reply(std::string text) { return {std::move(text), {}}; }
// The text "calling tools" must not come out as the reply, since a second answer replaces it.
ModelReply calling(std::vector<Value> calls) { return {"calling tools", std::move(calls)}; }

TEST(AgentTurn, ProviderErrorKeepsOnlyTheUserMessage) {
    // Covers both paths of process(): the direct question and the turn.
    for (bool with_policy : {false, true}) {
        Harness h(with_policy ? std::optional(approval("confirm")) : std::nullopt, {fail("model down")});
        test_support::LogCapture log;
        auto r = h.process("hi", nullptr);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "model down");
        const auto& msgs = h.agent->memory().messages();
        ASSERT_EQ(msgs.size(), 1u);
        EXPECT_EQ(msgs[0].role, Role::User);
        EXPECT_EQ(msgs[0].content, "hi");
        (void)log.finish();  // only the lines are of interest
        EXPECT_EQ(log.lines_with("turn completed").size(), 0u);
    }
}

TEST(AgentTurn, ReplyIsRememberedAndTheTurnLogged) {
    Harness h(approval("confirm"), {text_reply("hello")});
    test_support::LogCapture log;
    auto r = h.process("hi", nullptr);
    ASSERT_TRUE(r) << r.error().chain_text();
    EXPECT_EQ(*r, "hello");
    (void)log.finish();  // only the lines are of interest
    const auto started = log.lines_with("starting turn with model");
    const auto done = log.lines_with("turn completed");
    ASSERT_EQ(started.size(), 1u);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_NE(started[0].find("turn=1"), std::string::npos) << started[0];
    EXPECT_NE(done[0].find("turn=1"), std::string::npos) << done[0];
    const auto& msgs = h.agent->memory().messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[1].role, Role::Assistant);
    EXPECT_EQ(msgs[1].content, "hello");
}

TEST(ApprovalPolicy, DecidesByListsThenLevel) {
    struct Case {
        const char* level;
        const char* tool;
        ApprovalDecision want;
    } cases[] = {
        {"allow", "both", ApprovalDecision::Block}, {"deny", "white", ApprovalDecision::Run},
        {"confirm", "x", ApprovalDecision::Ask},    {"notify", "x", ApprovalDecision::RunAndReport},
        {"allow", "x", ApprovalDecision::Run},      {"deny", "x", ApprovalDecision::Block},
        {"", "x", ApprovalDecision::Block},         {"CONFIRM", "x", ApprovalDecision::Block},
        {"yolo", "x", ApprovalDecision::Block},     {"confirm", "black", ApprovalDecision::Block},
    };
    for (const auto& c : cases) {
        // Every case uses the same lists, so "both" under "allow" shows the blacklist winning,
        // "white" under "deny" the whitelist overruling the level, and "CONFIRM" that levels are
        // case-sensitive.
        auto p = ApprovalPolicy::from_config(approval(c.level, {"white", "both"}, {"black", "both"}));
        EXPECT_EQ(p.decide(c.tool), c.want) << c.level << " " << c.tool;
    }
}

// One call of `echo` with {"a":1} under each level and answer; what the model got back.
TEST(AgentTurn, ToolCallStageFollowsThePolicy) {
    // The nested braces build the object {"a":1}; `ran` is the echo of it, expected wherever the
    // tool runs.
    const Value call = {{"tool", "echo"}, {"parameters", {{"a", 1}}}};
    const Value ran = {{"echoed", {{"a", 1}}}};
    struct Case {
        const char* name;
        config::ApprovalConfig cfg;
        Answer answer;
        Value result;
        int tool_calls;
        // Approval requests expected; 0 wherever the policy decides alone.
        std::size_t questions;
    } cases[] = {
        {"allowed", approval("allow"), Answer::Yes, ran, 1, 0},
        {"whitelisted", approval("deny", {"echo"}), Answer::Yes, ran, 1, 0},
        {"on both lists",
         approval("allow", {"echo"}, {"echo"}),
         Answer::Yes,
         {{"tool", "echo"}, {"error", "Blocked by approval policy"}},
         0,
         0},
        {"unknown level",
         approval("yolo"),
         Answer::Yes,
         {{"tool", "echo"}, {"error", "Blocked by approval policy"}},
         0,
         0},
        {"approved", approval("confirm"), Answer::Yes, ran, 1, 1},
        {"declined", approval("confirm"), Answer::No, {{"tool", "echo"}, {"error", "Rejected by user approval"}}, 0, 1},
        {"handler failed",
         approval("confirm"),
         Answer::Fails,
         {{"tool", "echo"}, {"error", "Approval failed: link down"}},
         0,
         1},
        {"no answer in time",
         approval("confirm", {}, {}, 0),
         Answer::Never,
         {{"tool", "echo"}, {"error", "Approval timeout - operation cancelled"}},
         0,
         1},
        {"notify", approval("notify"), Answer::Yes, ran, 1, 0},
    };
    for (const auto& c : cases) {
        // Two replies: the tool call, then the final text. Blocked and refused calls use the
        // second one too, since the refusal goes back to the model as a result.
        Harness h(c.cfg, {calling({call}), text_reply("final")});
        ScriptedHandler handler;
        handler.answer = c.answer;
        auto r = h.process("do it", &handler);
        ASSERT_TRUE(r) << c.name << ": " << r.error().chain_text();
        EXPECT_EQ(*r, "final") << c.name;
        EXPECT_EQ(h.tool_calls, c.tool_calls) << c.name;
        ASSERT_EQ(h.provider->asked.size(), 2u) << c.name;
        const auto& second = h.provider->asked[1];
        // The user's message and one tool result; the model's first text is not sent back.
        ASSERT_EQ(second.size(), 2u) << c.name;
        EXPECT_EQ(second[1].role, Role::Tool) << c.name;
        // Compared as parsed JSON, so key order and spacing do not matter.
        EXPECT_EQ(json::parse_value(second[1].content).value(), c.result) << c.name << ": " << second[1].content;
        ASSERT_EQ(handler.requests.size(), c.questions) << c.name;
        if (c.questions) {
            const auto& q = handler.requests[0];
            EXPECT_EQ(q.description, "Tool 'echo' requires approval. Params: {\"a\":1}") << c.name;
            EXPECT_EQ(q.tool, "echo");
            EXPECT_EQ(q.args, (Value{{"a", 1}}));
            EXPECT_EQ(q.session_id, 9u);
            // A UUID in text form: 32 hex digits and 4 hyphens make 36.
            EXPECT_EQ(q.approval_id.size(), 36u);
        }
        if (std::string_view(c.name) == "notify") {
            EXPECT_EQ(handler.reports, std::vector<std::string>{R"(echo {"a":1} -> {"echoed":{"a":1}})"});
        }
        // The memory keeps the input and the final reply, not the tool traffic.
        EXPECT_EQ(h.agent->memory().messages().size(), 2u) << c.name;
    }
}

// Blacklisting the empty name lets a call with a non-string tool come back as a refusal rather
// than as a missing tool, which would end the turn.
TEST(AgentTurn, ToolResultsGoBackInCallOrderAndAMissingToolEndsTheTurn) {
    // A blacklisted name is answered without a lookup; everything else must exist.
    Harness ordered(
        approval("allow", {}, {""}),
        {calling({{{"tool", "echo"}, {"parameters", 1}}, {{"tool", 5}}, {{"tool", "echo"}}}), text_reply("ok")});
    auto r = ordered.process("go", nullptr);
    ASSERT_TRUE(r) << r.error().chain_text();
    const auto& second = ordered.provider->asked.at(1);
    // One user message and three results, in call order: parameters 1, the name 5 read as empty,
    // and absent parameters echoed as null.
    ASSERT_EQ(second.size(), 4u);
    EXPECT_EQ(second[1].content, R"({"echoed":1})");
    EXPECT_EQ(second[2].content, R"({"error":"Blocked by approval policy","tool":""})");
    EXPECT_EQ(second[3].content, R"({"echoed":null})");

    // The second reply stays in the script: the missing tool ends the turn before the model is
    // asked again.
    Harness missing(approval("allow"), {calling({{{"tool", "nope"}}}), text_reply("never")});
    auto failed = missing.process("go", nullptr);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Tool 'nope' not found");
    // Only the input remains; a failed turn adds no reply.
    EXPECT_EQ(missing.agent->memory().messages().size(), 1u);
}

}  // namespace
}  // namespace tavik::agent
