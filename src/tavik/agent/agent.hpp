#pragma once
// The on-device agent: a bounded conversation memory, a chat model behind `ModelProvider`, the
// local tools it may call and, when it has one, an approval policy. Each input is answered by one
// turn (`run_turn`) when there is a policy, else by asking the model directly.
//
// No kind of model provider exists yet, so nothing in the daemon makes an agent or runs a turn.
//
//     Agent agent(std::move(provider), 64, std::move(tools), ApprovalPolicy::from_config(cfg.approval));
//     auto reply = co_await agent.process("list my files", &handler, session_id);

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavik/agent/approval.hpp"
#include "tavik/error.hpp"
#include "tavik/json/value.hpp"
#include "tavik/memory/memory.hpp"
#include "tavik/registry/registry.hpp"

namespace tavik::agent {

// What the model answered: its text and the tool calls it asks for, each {"tool": name,
// "parameters": any JSON value}.
struct ModelReply {
    std::string text;
    std::vector<json::Value> tool_calls;
};

class ModelProvider {
public:
    virtual ~ModelProvider() = default;
    // The provider's name, for logs.
    virtual std::string name() const = 0;
    // One answer to the messages, in order; the provider's own configuration supplies the rest.
    virtual boost::asio::awaitable<Result<ModelReply>> chat(const std::vector<memory::MemoryMessage>& messages) = 0;
};

using ToolMap = std::map<std::string, std::unique_ptr<registry::Tool>, std::less<>>;

struct TurnSettings {
    std::chrono::milliseconds approval_timeout{290000};
    std::uint32_t turn = 1;
    std::uint32_t tool_calls_made = 0;
    bool completed = false;
};

// One turn: the model answers the memory's messages; when it asks for tools, each call is put to
// the policy (run, run and report, ask, block), the results go back to the model as tool
// messages, and its second answer is the reply. An error of the model, or of a tool that ran
// (a missing tool included), ends the turn.
boost::asio::awaitable<Result<std::string>> run_turn(TurnSettings& settings, ModelProvider& provider,
                                                     const ApprovalPolicy& policy, ApprovalHandler* handler,
                                                     std::uint64_t session_id,
                                                     const std::vector<memory::MemoryMessage>& messages,
                                                     const ToolMap& tools);

class Agent {
public:
    Agent(std::unique_ptr<ModelProvider> provider, std::size_t max_messages, ToolMap tools,
          std::optional<ApprovalPolicy> policy);

    // The user's input goes into the memory first; on success the reply follows it. A failure
    // leaves the input there and adds nothing. One input at a time.
    boost::asio::awaitable<Result<std::string>> process(std::string input, ApprovalHandler* handler,
                                                        std::uint64_t session_id);

    const memory::Memory& memory() const { return memory_; }

private:
    memory::Memory memory_;
    std::unique_ptr<ModelProvider> provider_;
    ToolMap tools_;
    std::optional<ApprovalPolicy> policy_;
};

}  // namespace tavik::agent
