/*
 * Runs the real backends against a fake agent program found through PATH. For most task tests the
 * prompt is a small JSON script that tells the fake what to print and how to exit; the tests
 * compare the resulting events, and read the journal the fake writes to see its arguments,
 * descriptors and environment. Tests that need work to go on after a coroutine has returned pass
 * their own io_context to run_task and use it again. Environment changes apply to the whole
 * process, so one FakeAgents may exist at a time.
 */
#include "tavik/gateway/cli_agent.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tavik/json/value.hpp"
#include "tavik/json/writer.hpp"
#include "tavik/proc/process.hpp"
#include "tavik/test_support/run_task.hpp"
#include "tavik/test_support/temp_dir.hpp"

namespace tavik::gateway {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The fake agent of tests/fakes, linked under the three program names into a folder that goes
// first on PATH; its journals land in another folder. SEED_TOKEN and TAVIK_RUN_TOKEN are set, so
// that every run shows whether they reached the child.
class FakeAgents {
public:
    // The script is found relative to the test executable, two folders up. fs::canonical makes the
    // link targets absolute, since a relative target would be resolved from the bin folder; it
    // throws if the script is missing.
    FakeAgents() {
        auto exe = proc::current_exe_path();
        fs::path script = fs::path(exe ? *exe : "").parent_path() / "../../tests/fakes/fake_agent.py";
        bin_ = tmp_.path / "bin";
        journal_ = tmp_.path / "journal";
        fs::create_directories(bin_);
        fs::create_directories(journal_);
        for (const char* name : {"codex", "claude", "qoder"}) fs::create_symlink(fs::canonical(script), bin_ / name);
        const char* path = ::getenv("PATH");
        // Kept for the destructor, which puts the old search path back so that later tests do not
        // see the fakes.
        old_path_ = path ? path : "";
        ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
        ::setenv("FAKE_AGENT_JOURNAL", journal_.c_str(), 1);
        ::setenv("SEED_TOKEN", "seed-secret", 1);
        ::setenv("TAVIK_RUN_TOKEN", "run-secret", 1);
    }
    ~FakeAgents() {
        ::setenv("PATH", old_path_.c_str(), 1);
        for (const char* v : {"FAKE_AGENT_JOURNAL", "SEED_TOKEN", "TAVIK_RUN_TOKEN"}) ::unsetenv(v);
    }
    // Removes the link, not the script it points to, so the other two names still work.
    void remove(const char* name) { fs::remove(bin_ / name); }
    // The journals written so far, in no particular order.
    std::vector<json::Value> journals() const {
        std::vector<json::Value> out;
        // A file that does not parse, such as one still being written, is skipped, so a caller can
        // poll until a whole journal appears.
        for (const auto& e : fs::directory_iterator(journal_))
            if (e.path().extension() == ".json")
                if (auto v = json::parse_value(test_support::slurp(e.path()))) out.push_back(std::move(*v));
        return out;
    }

private:
    test_support::TempDir tmp_;
    fs::path bin_, journal_;
    std::string old_path_;
};

// Every event of one task, as its JSON text, through to the end of the queue.
asio::awaitable<std::vector<std::string>> drain_task(AgentBackend& backend, std::string content) {
    AgentTask task{.id = memory::Uuid::v4(), .agent = backend.id(), .content = std::move(content)};
    auto rx = co_await backend.submit_task(std::move(task));
    std::vector<std::string> events;
    // A refused submit becomes a single string, which then shows up in the test's comparison
    // instead of ending the run early.
    if (!rx) co_return std::vector<std::string>{"submit failed: " + rx.error().message()};
    while (auto ev = co_await rx->recv()) events.push_back(json::write_compact(records::write_agent_event(*ev)));
    co_return events;
}

// The backend is not started first: its submit_task does not look at the running flag, as that
// check is the gateway's. The backend stays alive until the queue has been drained.
std::vector<std::string> run_claude(std::string content) {
    CliAgentBackend backend(claude_code_spec());
    return test_support::run_task(drain_task(backend, std::move(content)));
}

std::string delta(std::string_view text) {
    return json::write_compact(records::write_agent_event(records::AgentEvent::text_delta(std::string(text))));
}
// Doubled braces are fmt's escape for single ones: code 2 gives
// {"data":{"exit_code":2},"event":"task_completed"}.
std::string completed(int code) {
    return fmt::format(R"({{"data":{{"exit_code":{}}},"event":"task_completed"}})", code);
}

// Each line of output is one text event without its line ending, and the exit code comes last. A
// child killed by a signal reports 128 plus the signal number, so SIGKILL gives 128 + 9 = 137.
// Bytes are joined into lines before they are decoded, so a character split over two writes
// arrives whole, and an invalid byte becomes the replacement character.
TEST(CliAgent, OutputLinesAndExitBecomeEvents) {
    FakeAgents fakes;
    struct Case {
        const char* what;
        std::string script;
        std::vector<std::string> events;
    } cases[] = {
        {"CRLF lines, one empty",
         R"({"steps":[{"out":"one\r\n\r\ntwo\r\n"}]})",
         {delta("one"), delta(""), delta("two"), completed(0)}},
        {"exit 2, no output", R"({"exit":2})", {completed(2)}},
        {"killed by SIGKILL", R"({"steps":[{"out":"x\n"}],"kill":9})", {delta("x"), completed(137)}},
        {"much stderr, then a line",
         R"({"steps":[{"err":1000000},{"out":"after\n"}]})",
         {delta("after"), completed(0)}},
        {"a character in two writes",
         R"({"steps":[{"hex":"c3"},{"pause":0.3},{"hex":"a90a"}]})",
         {delta("é"), completed(0)}},
        {"an invalid byte, reading goes on",
         R"({"steps":[{"hex":"61ff0a"},{"out":"next\n"}]})",
         {delta("a\xEF\xBF\xBD"), delta("next"), completed(0)}},
        {"a last line without terminator",
         R"({"steps":[{"out":"a\nb"}],"exit":1})",
         {delta("a"), delta("b"), completed(1)}},
    };
    for (const auto& c : cases) EXPECT_EQ(run_claude(c.script), c.events) << c.what;
}

TEST(CliAgent, ThePromptIsOneArgumentAndTheChildGetsNoSecrets) {
    FakeAgents fakes;
    // The quotes, newline and space would split or change the prompt if a shell handled it. This
    // text is not a script, so the fake prints nothing and exits with 0.
    EXPECT_EQ(run_claude("a \"b\"\nc d"), std::vector<std::string>{completed(0)});
    auto journals = fakes.journals();
    ASSERT_EQ(journals.size(), 1u);
    const json::Value& j = journals[0];
    EXPECT_EQ(j["argv"], json::Value::parse(R"(["--print","a \"b\"\nc d"])"));
    // Standard input is at its end from the start, so an agent that reads it does not hang.
    EXPECT_EQ(j["stdin_eof"], true);
    // Descriptor 1 is left out of these checks because a task's standard output is what the
    // backend reads.
    EXPECT_EQ(j["fds"][0], "/dev/null");
    EXPECT_EQ(j["fds"][2], "/dev/null");
    EXPECT_EQ(j["sid"], j["pid"]);  // a session of its own
    EXPECT_FALSE(j["env"].contains("SEED_TOKEN"));
    EXPECT_FALSE(j["env"].contains("TAVIK_RUN_TOKEN"));
    EXPECT_EQ(j["env"]["FAKE_AGENT_JOURNAL"].is_string(), true);  // the rest passes unchanged
}

TEST(CliAgent, AProgramThatCannotStartIsOneErrorEvent) {
    FakeAgents fakes;
    // The submit itself succeeds in both cases; the system's error arrives as the one event, with
    // no task_completed after it.
    auto error = [](std::string_view message) {
        return std::vector<std::string>{fmt::format(R"({{"data":{{"message":"{}"}},"event":"error"}})", message)};
    };
    // One argument may hold at most 128 KiB on Linux.
    EXPECT_EQ(run_claude(std::string(200 * 1024, 'p')), error("Argument list too long (os error 7)"));
    // The rest of PATH is still searched, so the next check relies on no other claude being
    // installed there.
    fakes.remove("claude");
    EXPECT_EQ(run_claude("x"), error("No such file or directory (os error 2)"));
}

TEST(CliAgent, AReaderThatLeavesStopsTheReadingButNotTheWait) {
    FakeAgents fakes;
    auto task = []() -> asio::awaitable<std::string> {
        // Local to this coroutine, so the backend is destroyed while its run is still going. That
        // works because the run refers to the static spec, not to the backend.
        CliAgentBackend backend(qoder_spec());
        // Far more than the queue and the pipe hold: the child blocks until the reader is gone.
        AgentTask t{.id = memory::Uuid::v4(),
                    .agent = "qoder",
                    .content = R"({"steps":[{"lines":50000,"size":100}],"exit":0})"};
        auto rx = co_await backend.submit_task(std::move(t));
        if (!rx) co_return "submit failed";
        auto first = co_await rx->recv();
        *rx = EventReceiver{};  // the reader goes away
        co_return first ? first->text : "none";
    };
    // The detached run lives on this loop, so the test keeps the loop in order to continue it
    // after task has returned. The first line is an eight-digit number filled up with x: 8 + 92 =
    // 100 characters.
    asio::io_context io;
    EXPECT_EQ(test_support::run_task(io, task()), "00000000" + std::string(92, 'x'));
    // The run goes on to the child's exit (broken pipe) on the same loop, then ends.
    io.restart();
    // Returns once the loop has no work left, which means the run has ended; a run that never
    // noticed the child's exit would hang here.
    io.run();
    auto journals = fakes.journals();
    ASSERT_EQ(journals.size(), 1u);
    EXPECT_FALSE(proc::is_process_alive(journals[0]["pid"].get<std::uint32_t>()));
}

TEST(CliAgent, CodexStartKeepsOneProcessThatStopKillsWithItsGroup) {
    FakeAgents fakes;
    CliAgentBackend codex(codex_spec());
    auto cycle = [&]() -> asio::awaitable<std::string> {
        auto started = co_await codex.start();
        if (!started) co_return started.error().message();
        co_return std::string("ok");
    };
    // Shared by start and stop, because the process handle is made on this loop's executor and has
    // to stay usable in between.
    asio::io_context io;
    ASSERT_EQ(test_support::run_task(io, cycle()), "ok");
    EXPECT_TRUE(codex.is_running());
    std::vector<json::Value> journals;
    // Start returns without waiting for the program to get going, so the journal is polled for up
    // to 200 × 25 ms = 5 s.
    for (int i = 0; i < 200 && journals.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        journals = fakes.journals();
    }
    ASSERT_EQ(journals.size(), 1u);
    const json::Value& j = journals[0];
    EXPECT_EQ(j["argv"], json::Value::parse(R"(["--full-auto"])"));
    EXPECT_EQ(j["fds"], json::Value::parse(R"(["/dev/null","/dev/null","/dev/null"])"));
    // Leading its own session also puts the child in its own process group, which lets stop kill
    // the grandchild without reaching the test process.
    EXPECT_EQ(j["sid"], j["pid"]);
    const auto pid = j["pid"].get<std::uint32_t>();
    const auto grandchild = j["grandchild"].get<std::uint32_t>();
    // Checked before the stop, as otherwise a grandchild that had ended by itself would pass for
    // one that was killed.
    EXPECT_TRUE(proc::is_process_alive(grandchild));

    auto stop = [&]() -> asio::awaitable<bool> { co_return (co_await codex.stop()).has_value(); };
    EXPECT_TRUE(test_support::run_task(io, stop()));
    EXPECT_FALSE(codex.is_running());
    bool both_gone = false;
    // Stop does not wait for the processes to end, so they get up to 400 × 10 ms = 4 s.
    for (int i = 0; i < 400 && !both_gone; ++i) {
        // The child is reaped by us (no /proc entry left); the grandchild, orphaned, is at least
        // no longer running (reaping it is its new parent's business).
        both_gone = !fs::exists(fmt::format("/proc/{}", pid)) && !proc::is_process_alive(grandchild);
        if (!both_gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(both_gone);
}

// Unlike a task, start spawns the program itself, so the failure comes back as its own error. It
// returns before the running flag is set.
TEST(CliAgent, CodexStartFailsWithTheSystemsErrorWhenTheProgramIsMissing) {
    FakeAgents fakes;
    fakes.remove("codex");
    CliAgentBackend codex(codex_spec());
    auto start = [&]() -> asio::awaitable<std::string> {
        auto r = co_await codex.start();
        co_return r ? std::string("started") : r.error().message();
    };
    EXPECT_EQ(test_support::run_task(start()), "No such file or directory (os error 2)");
    EXPECT_FALSE(codex.is_running());
}

}  // namespace
}  // namespace tavik::gateway
