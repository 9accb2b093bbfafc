/*
 * Runs outside command-line agents as child processes and turns their output into task events. A
 * submitted task gets its own queue and a detached coroutine that spawns the program and pumps its
 * output into the sending end, while the caller holds the receiving end. Start and stop set the
 * running flag and, where the spec asks for it, manage a separate long-lived process; they do not
 * touch task runs. The specs are static objects because backends and detached runs refer to them
 * without copying.
 */
#include "tavik/gateway/cli_agent.hpp"

#include <boost/asio/this_coro.hpp>

#include "tavik/async/task.hpp"
#include "tavik/gateway/process.hpp"
#include "tavik/log/log.hpp"

namespace tavik::gateway {
namespace asio = boost::asio;

namespace {
constexpr std::string_view kCliTarget = "tavik::gateway";
// With this many events waiting, the run waits for the reader before it pushes more.
constexpr std::size_t kCliEventCapacity = 100;

// The prompt, folder and sender are taken by value so that they live in the coroutine's frame;
// spec is a reference and must outlive the run, which can outlast the backend.
asio::awaitable<void> run_cli_task(const CliAgentSpec& spec, std::string content,
                                   std::optional<std::string> working_dir, EventSender events) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::string> args{std::string(spec.task_flag), std::move(content)};
    // For claude_code this runs claude with --print and then the prompt. The result is not checked
    // here: pump_process_events takes it as it is and reports a failed spawn as an event.
    auto child = spawn_process(ex, std::string(spec.program), args, working_dir);
    std::string agent_name(spec.agent_name);  // named (HACKING.md, coroutine rule 1)
    co_await pump_process_events(std::move(child), std::move(events), std::move(agent_name));
}
}  // namespace

// The values follow the field order of CliAgentSpec. The flag stands here twice: as task_flag
// before the prompt, and as start_flag for the process that start keeps.
const CliAgentSpec& codex_spec() {
    static const CliAgentSpec s{"codex",
                                "codex",
                                "--full-auto",
                                8192,
                                "codex",
                                true,
                                "--full-auto",
                                "starting codex CLI",
                                "codex CLI started",
                                "stopping codex CLI",
                                "codex CLI stopped",
                                "submitting task to codex",
                                "cancelling codex task"};
    return s;
}

// The id and the program name differ here. With starts_process false, start_flag is not read.
const CliAgentSpec& claude_code_spec() {
    static const CliAgentSpec s{"claude_code",
                                "claude",
                                "--print",
                                16384,
                                "claude",
                                false,
                                "",
                                "starting claude code CLI",
                                "claude code CLI ready",
                                "stopping claude code CLI",
                                "claude code CLI stopped",
                                "submitting task to claude code",
                                "cancelling claude code task"};
    return s;
}

const CliAgentSpec& qoder_spec() {
    static const CliAgentSpec s{"qoder",
                                "qoder",
                                "--message",
                                8192,
                                "qoder",
                                false,
                                "",
                                "starting qoder CLI",
                                "qoder CLI ready",
                                "stopping qoder CLI",
                                "qoder CLI stopped",
                                "submitting task to qoder",
                                "cancelling qoder task"};
    return s;
}

CliAgentBackend::CliAgentBackend(const CliAgentSpec& spec)
    : AgentBackendBase(std::string(spec.id), {.tools = {},
                                              .max_tokens = spec.max_tokens,
                                              .streaming = true,
                                              .tool_use = true,
                                              .multi_turn = true,
                                              .requires_approval = false}),
      spec_(spec) {}

// Without starts_process this launches nothing and does not look for the program, so a missing one
// first shows as an error event of a task.
asio::awaitable<Result<void>> CliAgentBackend::start() {
    TLOG_INFO(kCliTarget, spec_.starting, {"agent", id_});
    if (spec_.starts_process) {
        auto ex = co_await asio::this_coro::executor;
        // Nothing ever reads or feeds this process: its output goes to /dev/null as well, so it
        // cannot block on a full pipe.
        CO_TRY_LET(proc::Child started, spawn_process(ex, std::string(spec_.program), {std::string(spec_.start_flag)},
                                                      std::nullopt, StdoutTo::Null));
        // The new process is spawned before the old one is dropped, so a failed spawn has already
        // returned and left the earlier process and the flag as they were.
        process_.reset();  // an earlier one ends with its group
        process_.emplace(std::move(started));
    }
    running_ = true;
    TLOG_INFO(kCliTarget, spec_.started, {"agent", id_});
    co_return Result<void>{};
}

asio::awaitable<Result<void>> CliAgentBackend::stop() {
    TLOG_INFO(kCliTarget, spec_.stopping, {"agent", id_});
    // Dropping the handle kills the process's whole group (what the agent started goes too) and
    // reaps it in the background: stop does not wait for it.
    process_.reset();
    running_ = false;
    TLOG_INFO(kCliTarget, spec_.stopped, {"agent", id_});
    co_return Result<void>{};
}

asio::awaitable<Result<EventReceiver>> CliAgentBackend::submit_task(AgentTask task) {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = async::make_queue<records::AgentEvent>(ex, kCliEventCapacity);
    TLOG_INFO(kCliTarget, spec_.submitting, {"agent", id_}, {"task_id", task.id.to_string()});
    // The run gets the spec and the moved parts of the task but no pointer to this backend, so it
    // can go on after the backend is destroyed. A failed spawn reaches the caller through the
    // queue, not as this method's error.
    async::spawn(ex, kCliTarget,
                 run_cli_task(spec_, std::move(task.content), std::move(task.working_dir), std::move(tx)));
    co_return std::move(rx);
}

asio::awaitable<Result<void>> CliAgentBackend::cancel_task(memory::Uuid task_id) {
    // The program runs to its end; its events keep flowing.
    TLOG_WARN(kCliTarget, spec_.cancelling, {"agent", id_}, {"task_id", task_id.to_string()});
    co_return Result<void>{};
}

std::unique_ptr<AgentBackend> make_cli_agent(const CliAgentSpec& spec) {
    return std::make_unique<CliAgentBackend>(spec);
}

}  // namespace tavik::gateway
