#include "tavik/proc/child.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tavik/test_support/run_task.hpp"

namespace tavik::proc {
namespace {

namespace asio = boost::asio;

ChildOutput sh(const std::string& script, std::optional<std::vector<std::string>> env = std::nullopt) {
    ChildSpec spec;
    spec.exe = "/bin/sh";
    spec.args = {"-c", script};
    spec.env = std::move(env);
    auto r = test_support::run_task(run_captured(std::move(spec)));
    EXPECT_TRUE(r) << r.error().chain_text();
    return r ? *r : ChildOutput{-1, {}, {}};
}

TEST(ProcChild, StatusIsTheExitCodeOr128PlusTheSignal) {
    struct Case { const char* script; int status; } cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"kill -TERM $$", 128 + SIGTERM},
        {"kill -KILL $$", 128 + SIGKILL},
    };
    for (const auto& c : cases) EXPECT_EQ(sh(c.script).status, c.status) << c.script;
}

TEST(ProcChild, BothStreamsReadToTheirEndAtOnce) {
    // Far more than a pipe holds on each stream, written alternately: reading one stream to its
    // end before the other would stall the child for good.
    auto out = sh("i=0; while [ $i -lt 2000 ]; do echo 'out line with some padding to fill the pipe'; "
                  "echo 'err line with some padding to fill the pipe' >&2; i=$((i+1)); done; exit 7");
    EXPECT_EQ(out.status, 7);
    EXPECT_EQ(out.out.size(), 2000u * 44);
    EXPECT_EQ(out.err.size(), 2000u * 44);
    EXPECT_TRUE(sh("cat").out.empty());  // standard input is /dev/null: cat ends at once
}

TEST(ProcChild, PythonChildrenGetNoSecretNoDescriptorAndDefaultSignals) {
    ::setenv("SEED_TOKEN", "secret-value", 1);
    ::setenv("TAVIK_CHILD_TEST_KEEP", "kept", 1);
    int sock = ::socket(AF_INET, SOCK_STREAM, 0);  // inheritable on purpose
    ASSERT_GE(sock, 0);
    auto previous = ::signal(SIGPIPE, SIG_IGN);
    sigset_t blocked, old;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &old);

    auto out = sh("echo \"token=${SEED_TOKEN-unset} keep=$TAVIK_CHILD_TEST_KEEP extra=$PYTHONUTF8\"; "
                  "ls -l /proc/$$/fd; grep -E '^Sig(Ign|Blk)' /proc/$$/status",
                  python_child_env({{"PYTHONUTF8", "1"}}));

    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::signal(SIGPIPE, previous);
    ::close(sock);
    ::unsetenv("SEED_TOKEN");
    ::unsetenv("TAVIK_CHILD_TEST_KEEP");

    EXPECT_NE(out.out.find("token=unset keep=kept extra=1\n"), std::string::npos) << out.out;
    EXPECT_EQ(out.out.find("socket:"), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("SigBlk:\t0000000000000000"), std::string::npos) << out.out;
    auto ign = out.out.find("SigIgn:\t");
    ASSERT_NE(ign, std::string::npos) << out.out;
    unsigned long long mask = std::stoull(out.out.substr(ign + 8, 16), nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << out.out;
}

TEST(ProcChild, GroupKillReachesTheChildsChildren) {
    auto task = []() -> asio::awaitable<std::string> {
        auto ex = co_await asio::this_coro::executor;
        ChildSpec spec;
    spec.exe = "/bin/sh";
    spec.args = {"-c", "sleep 30 & echo started; wait"};
        spec.own_process_group = true;
        auto child = Child::spawn(ex, spec);
        if (!child) co_return child.error().chain_text();
        char buf[16];
        auto n = co_await child->stdout_pipe().async_read_some(asio::buffer(buf), asio::use_awaitable);
        if (std::string_view(buf, n) != "started\n") co_return "no start line";
        if (!child->kill_group(SIGKILL)) co_return "group not signalled";
        auto status = co_await child->wait();
        if (!status) co_return status.error().chain_text();
        // The sleeping grandchild held the pipe too: its end shows it died with the group.
        std::string rest;
        for (;;) {
            auto [ec, got] = co_await child->stdout_pipe().async_read_some(asio::buffer(buf),
                                                                           asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            rest.append(buf, got);
        }
        co_return fmt::format("status={} rest={} alive={}", *status, rest, child->kill(0));
    };
    EXPECT_EQ(test_support::run_task(task()), "status=137 rest= alive=false");
}

TEST(ProcChild, SpawnFailureIsTheSystemsError) {
    auto r = test_support::run_task(run_captured(ChildSpec{"/nonexistent/tool", {}, std::nullopt, std::nullopt, false, false}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tavik::proc
