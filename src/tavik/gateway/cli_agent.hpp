#pragma once
// The outside coding agents (codex, claude_code, qoder): one backend type whose members differ only
// in the values of their `CliAgentSpec`. Each task runs the member's program once, with its flag
// and the prompt as the one argument after it; no shell sees the prompt.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavik/gateway/agent_backend.hpp"
#include "tavik/proc/child.hpp"

namespace tavik::gateway {

struct CliAgentSpec {
    std::string_view id;
    std::string_view program;    // started by bare name, per task
    std::string_view task_flag;  // the argument before the prompt
    std::uint32_t max_tokens;
    std::string_view agent_name;  // in the process log lines
    bool starts_process;          // start runs `program` with `start_flag` and keeps it until stop
    std::string_view start_flag;
    // Log lines: start (before, after), stop (before, after), submit, cancel.
    std::string_view starting, started, stopping, stopped, submitting, cancelling;
};

const CliAgentSpec& codex_spec();
const CliAgentSpec& claude_code_spec();
const CliAgentSpec& qoder_spec();

class CliAgentBackend final : public AgentBackendBase {
public:
    explicit CliAgentBackend(const CliAgentSpec& spec);

    boost::asio::awaitable<Result<void>> start() override;
    boost::asio::awaitable<Result<void>> stop() override;
    boost::asio::awaitable<Result<EventReceiver>> submit_task(AgentTask task) override;
    boost::asio::awaitable<Result<void>> cancel_task(memory::Uuid task_id) override;

private:
    const CliAgentSpec& spec_;
    // The process `start` leaves running (codex only). Dropping it kills its whole group.
    std::optional<proc::Child> process_;
};

std::unique_ptr<AgentBackend> make_cli_agent(const CliAgentSpec& spec);

}  // namespace tavik::gateway
