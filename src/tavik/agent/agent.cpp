/*
 * Runs one exchange between the user, the model and the tools. Input enters the conversation
 * memory, then goes straight to the model or, under a policy, through a turn: the model is asked,
 * its tool calls run one after another, and their results go back to it in a second request.
 * Refusals, timeouts and failed approvals become results the model can read, while a failed or
 * missing tool ends the turn. Tool messages stay in the turn's own list, so the memory gains only
 * input and reply.
 */
#include "tavik/agent/agent.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavik/json/writer.hpp"
#include "tavik/log/log.hpp"
#include "tavik/text/uuid.hpp"

namespace tavik::agent {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "tavik::agent";

json::Value tool_error(const std::string& tool, std::string_view error) {
    json::Value r = json::Value::object();
    r["tool"] = tool;
    r["error"] = error;
    return r;
}

// Holds `tools` and `name` by reference across the wait, so the caller must keep both alive until
// the awaitable finishes; `params` is owned. A missing name is an error, not a tool result.
asio::awaitable<Result<json::Value>> execute_tool(const ToolMap& tools, const std::string& name, json::Value params) {
    auto it = tools.find(name);
    if (it == tools.end()) co_return failf("Tool '{}' not found", name);
    auto run = it->second->execute(std::move(params));
    co_return co_await std::move(run);
}

// The user's answer, or nothing when the time ran out first (the pending answer is dropped).
asio::awaitable<std::optional<Result<bool>>> ask_with_timeout(ApprovalHandler& handler, ApprovalRequest request,
                                                              std::chrono::milliseconds timeout) {
    const auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, timeout);
    auto asking = handler.request(std::move(request));
    // The first side to finish cancels the other. `as_tuple` turns the cancelled wait's error into
    // a value, so losing the race throws nothing on the timer's side.
    auto race = std::move(asking) || timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto won = co_await std::move(race);
    // Index 1 is the timer's place in the race, index 0 the handler's.
    if (won.index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(won));
}

// One tool call of a model's reply; its result for the model, or an error that ends the turn.
asio::awaitable<Result<json::Value>> handle_tool_call(TurnSettings& settings, const ApprovalPolicy& policy,
                                                      ApprovalHandler* handler, std::uint64_t session_id,
                                                      const json::Value& call, const ToolMap& tools) {
    // A call that is no object, or whose "tool" is no string, keeps an empty name and still goes
    // through the policy; {"tool": 5} is decided as "". Absent parameters stay null.
    std::string name;
    json::Value params;
    if (call.is_object()) {
        if (auto it = call.find("tool"); it != call.end() && it->is_string()) name = it->get<std::string>();
        if (auto it = call.find("parameters"); it != call.end()) params = *it;
    }
    switch (policy.decide(name)) {
    case ApprovalDecision::Run: {
        auto run = execute_tool(tools, name, std::move(params));
        CO_TRY_LET(json::Value result, co_await std::move(run));
        // Counts only a tool that succeeded; an error has already left through CO_TRY_LET.
        ++settings.tool_calls_made;
        co_return result;
    }
    case ApprovalDecision::RunAndReport: {
        // Passes a copy of `params`, since the report below needs them after the run.
        auto run = execute_tool(tools, name, params);
        CO_TRY_LET(json::Value result, co_await std::move(run));
        if (handler) {
            auto reporting = handler->report(name, params, result);
            co_await std::move(reporting);
        }
        ++settings.tool_calls_made;
        co_return result;
    }
    case ApprovalDecision::Ask: {
        // The request gets its own copy of `params`; the original is moved into the tool once the
        // user approves.
        ApprovalRequest request{
            text::uuid_v4(), std::nullopt,
            session_id,      name,
            params,          fmt::format("Tool '{}' requires approval. Params: {}", name, json::write_compact(params))};
        if (!handler) co_return tool_error(name, "Approval failed: no approval handler");
        auto asking = ask_with_timeout(*handler, std::move(request), settings.approval_timeout);
        auto answer = co_await std::move(asking);
        // Three layers are peeled off in turn: the optional says whether an answer came in time,
        // the Result whether the handler worked, the bool what the user chose.
        if (!answer) co_return tool_error(name, "Approval timeout - operation cancelled");
        if (!*answer) co_return tool_error(name, "Approval failed: " + answer->error().message());
        if (!**answer) co_return tool_error(name, "Rejected by user approval");
        auto run = execute_tool(tools, name, std::move(params));
        CO_TRY_LET(json::Value result, co_await std::move(run));
        ++settings.tool_calls_made;
        co_return result;
    }
    case ApprovalDecision::Block:
        break;
    }
    TLOG_WARN(kTarget, "tool call blocked by policy", {"tool", name});
    co_return tool_error(name, "Blocked by approval policy");
}

}  // namespace

asio::awaitable<Result<std::string>> run_turn(TurnSettings& settings, ModelProvider& provider,
                                              const ApprovalPolicy& policy, ApprovalHandler* handler,
                                              std::uint64_t session_id,
                                              const std::vector<memory::MemoryMessage>& messages,
                                              const ToolMap& tools) {
    TLOG_INFO(kTarget, "starting turn with model", {"turn", settings.turn});
    std::vector<memory::MemoryMessage> turn_messages = messages;
    auto first = provider.chat(turn_messages);
    CO_TRY_LET(ModelReply reply, co_await std::move(first));

    if (!reply.tool_calls.empty()) {
        std::vector<json::Value> results;
        // One call at a time, in the model's order. An error here returns before the second
        // request, though tools that already ran keep their effects.
        for (const json::Value& call : reply.tool_calls) {
            auto handling = handle_tool_call(settings, policy, handler, session_id, call, tools);
            CO_TRY_LET(json::Value result, co_await std::move(handling));
            results.push_back(std::move(result));
        }
        for (const json::Value& r : results)
            turn_messages.push_back(memory::MemoryMessage::make(memory::Role::Tool, json::write_compact(r)));
        auto second = provider.chat(turn_messages);
        CO_TRY_LET(ModelReply answer, co_await std::move(second));
        // The second answer replaces the first whole; tool calls it asks for are not run.
        reply = std::move(answer);
    }

    // Reached only on success, so an error leaves `completed` false.
    settings.completed = true;
    TLOG_INFO(kTarget, "turn completed", {"turn", settings.turn});
    co_return std::move(reply.text);
}

Agent::Agent(std::unique_ptr<ModelProvider> provider, std::size_t max_messages, ToolMap tools,
             std::optional<ApprovalPolicy> policy)
    : memory_(max_messages), provider_(std::move(provider)), tools_(std::move(tools)), policy_(std::move(policy)) {}

asio::awaitable<Result<std::string>> Agent::process(std::string input, ApprovalHandler* handler,
                                                    std::uint64_t session_id) {
    memory_.push(memory::MemoryMessage::make(memory::Role::User, std::move(input)));
    std::string reply;
    // Without a policy no tool runs: only the answer's text is used.
    if (!policy_) {
        auto asking = provider_->chat(memory_.messages());
        CO_TRY_LET(ModelReply answer, co_await std::move(asking));
        reply = std::move(answer.text);
    } else {
        // A wait beyond a century is as good as none, and keeps the timer's deadline representable.
        constexpr std::uint64_t kLongestWaitSecs = 100ull * 365 * 24 * 3600;
        TurnSettings settings;
        // At the cap, 3,153,600,000 s become 3,153,600,000,000 ms, so the cast and the
        // multiplication stay far within 64 bits. A timeout of 290 s gives 290,000 ms.
        settings.approval_timeout = std::chrono::milliseconds(
            static_cast<std::int64_t>(std::min(policy_->timeout_secs(), kLongestWaitSecs)) * 1000);
        auto turn = run_turn(settings, *provider_, *policy_, handler, session_id, memory_.messages(), tools_);
        CO_TRY_LET(std::string answer, co_await std::move(turn));
        reply = std::move(answer);
    }
    memory_.push(memory::MemoryMessage::make(memory::Role::Assistant, reply));
    co_return reply;
}

}  // namespace tavik::agent
