/*
 * Checks the child runner against real processes: small shell scripts report their own
 * descriptors, signals, group and directory through /proc, and the tests compare that text, the
 * exit status or the error message. Most tests go through sh() or run_spec(), which run
 * run_captured to completion; the two group-kill tests hold a Child inside a coroutine, because
 * they must act while it still runs. Expectations on failed starts compare the system's error
 * text.
 */
#include "tavik/proc/child.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tavik/proc/process.hpp"
#include "tavik/test_support/run_task.hpp"
#include "tavik/test_support/temp_dir.hpp"

namespace tavik::proc {
namespace {

namespace asio = boost::asio;

// A failed start is recorded as a test failure and comes back as status -1, which no ended child
// yields, so the caller's own checks fail too instead of reading an empty result.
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
    struct Case {
        const char* script;
        int status;
    } cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"kill -TERM $$", 128 + SIGTERM},
        {"kill -KILL $$", 128 + SIGKILL},
    };
    // The shell signals itself through $$, so SIGTERM (15) must come back as 143 and SIGKILL (9)
    // as 137.
    for (const auto& c : cases) EXPECT_EQ(sh(c.script).status, c.status) << c.script;
}

TEST(ProcChild, BothStreamsReadToTheirEndAtOnce) {
    // Far more than a pipe holds on each stream, written alternately: reading one stream to its
    // end before the other would stall the child for good.
    auto out = sh(
        "i=0; while [ $i -lt 2000 ]; do echo 'out line with some padding to fill the pipe'; "
        "echo 'err line with some padding to fill the pipe' >&2; i=$((i+1)); done; exit 7");
    EXPECT_EQ(out.status, 7);
    // Each line is 43 characters and a newline, so 2000 of them make 88000 bytes, above the usual
    // 65536 of a Linux pipe.
    EXPECT_EQ(out.out.size(), 2000u * 44);
    EXPECT_EQ(out.err.size(), 2000u * 44);
    EXPECT_TRUE(sh("cat").out.empty());  // standard input is /dev/null: cat ends at once
}

TEST(ProcChild, PythonChildrenGetNoSecretNoDescriptorAndDefaultSignals) {
    ::setenv("SEED_TOKEN", "secret-value", 1);
    ::setenv("TAVIK_CHILD_TEST_KEEP", "kept", 1);
    int sock = ::socket(AF_INET, SOCK_STREAM, 0);  // inheritable on purpose
    ASSERT_GE(sock, 0);
    // An ignored SIGPIPE and a blocked SIGUSR1 both pass through exec, so the child shows them
    // unless the spawn resets them.
    auto previous = ::signal(SIGPIPE, SIG_IGN);
    sigset_t blocked, old;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &old);

    // exec puts grep in the shell's own process, so the signal lines it prints are those the child
    // was started with.
    auto out = sh(
        "echo \"token=${SEED_TOKEN-unset} keep=$TAVIK_CHILD_TEST_KEEP extra=$PYTHONUTF8\"; "
        "ls -l /proc/$$/fd; exec grep -E '^Sig(Ign|Blk)' /proc/self/status",
        python_child_env({{"PYTHONUTF8", "1"}}));

    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::signal(SIGPIPE, previous);
    ::close(sock);
    ::unsetenv("SEED_TOKEN");
    ::unsetenv("TAVIK_CHILD_TEST_KEEP");

    // The process-wide state is put back before the first check, because a failing ASSERT returns
    // at once and would leave it changed for later tests.
    EXPECT_NE(out.out.find("token=unset keep=kept extra=1\n"), std::string::npos) << out.out;
    EXPECT_EQ(out.out.find("socket:"), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("SigBlk:\t0000000000000000"), std::string::npos) << out.out;
    auto ign = out.out.find("SigIgn:\t");
    ASSERT_NE(ign, std::string::npos) << out.out;
    // The value starts 8 characters in, after "SigIgn:" and a tab, and is 16 hex digits. Signal N
    // is bit N-1, so SIGPIPE (13) is 0x1000.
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
        // The script echoes only after it has put sleep in the background, so once this read
        // returns the grandchild exists and the group kill has something to reach.
        auto n = co_await child->stdout_pipe().async_read_some(asio::buffer(buf), asio::use_awaitable);
        if (std::string_view(buf, n) != "started\n") co_return "no start line";
        if (!child->kill_group(SIGKILL)) co_return "group not signalled";
        auto status = co_await child->wait();
        if (!status) co_return status.error().chain_text();
        // The sleeping grandchild held the pipe too: its end shows it died with the group.
        std::string rest;
        for (;;) {
            // as_tuple hands the end of the stream back as an error code; plain use_awaitable
            // would throw it out of the task.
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
    // The fields are given by position: no arguments, the inherited environment and directory,
    // then stdin_pipe and own_process_group. Reordering ChildSpec would change their meaning here.
    auto r = test_support::run_task(
        run_captured(ChildSpec{"/nonexistent/tool", {}, std::nullopt, std::nullopt, false, false}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "No such file or directory (os error 2)");
}

TEST(ProcChild, BareNamesAreFoundOnPath) {
    test_support::TempDir tmp;
    namespace fs = std::filesystem;
    // Permissions are set after the write, when the temporary stream has already closed the file.
    auto make = [&](const std::string& rel, fs::perms perms) {
        fs::create_directories((tmp.path / rel).parent_path());
        std::ofstream(tmp.path / rel) << "#!/bin/sh\n";
        fs::permissions(tmp.path / rel, perms);
    };
    const auto exec = fs::perms::owner_all;
    const auto plain = fs::perms::owner_read | fs::perms::owner_write;
    make("a/tool", plain);  // not executable: skipped
    make("b/tool", exec);
    make("a/only-plain", plain);
    fs::create_directories(tmp.path / "c/dir-tool");  // a directory is no program
    const std::string a = (tmp.path / "a").string(), b = (tmp.path / "b").string(), c = (tmp.path / "c").string();
    // In the second row c lacks the name, the empty entry means the current directory, which must
    // hold no executable `tool` of its own, and b answers. For only-plain, the unexecutable file
    // in a outweighs its absence from b.
    struct Case {
        std::string name, path, found;
    } cases[] = {
        {"tool", a + ":" + b, b + "/tool"},
        {"tool", c + "::" + b, b + "/tool"},
        {"only-plain", a + ":" + b, "Permission denied (os error 13)"},
        {"dir-tool", c, "No such file or directory (os error 2)"},
        {"missing", a + ":" + b, "No such file or directory (os error 2)"},
        {"", a, "No such file or directory (os error 2)"},
        {"./x/../tool", a, "./x/../tool"},  // a name with a slash is taken as it is
    };
    for (const auto& cs : cases) {
        auto r = find_program(cs.name, cs.path);
        // `found` holds the expected path, or the error text where the lookup must fail.
        EXPECT_EQ(r ? *r : r.error().message(), cs.found) << cs.name << " in " << cs.path;
    }
}

// Runs a /bin/sh script through `spec` and returns what it printed (or the spawn error).
std::string run_spec(ChildSpec spec) {
    // Unlike in sh(), a failed start is an ordinary result here, so a test can expect it as text;
    // the exit status is dropped.
    auto r = test_support::run_task(run_captured(std::move(spec)));
    return r ? r->out : "error: " + r.error().message();
}

TEST(ProcChild, SessionsStreamsAndWorkingDirectory) {
    ChildSpec session{.exe = "sh",
                      .args = {"-c", "cut -d' ' -f5,6 /proc/$$/stat; echo $$; ls -l /proc/$$/fd/2 | sed 's/.*-> //'"}};
    session.search_path = true;
    session.new_session = true;
    session.stderr_pipe = false;
    std::string out = run_spec(session);
    // "<pgid> <sid>\n<pid>\n/dev/null\n": the child leads a group and a session of its own.
    auto nl = out.find('\n');
    ASSERT_NE(nl, std::string::npos) << out;
    // With "812 812\n812\n/dev/null\n", nl is 7 and the next newline is at 11, so three characters
    // from 8 give the pid.
    std::string pid = out.substr(nl + 1, out.find('\n', nl + 1) - nl - 1);
    EXPECT_EQ(out.substr(0, nl), pid + " " + pid) << out;
    EXPECT_TRUE(out.ends_with("\n/dev/null\n")) << out;

    // The link is read through $$ because readlink's own standard output is the pipe of the
    // command substitution, not the shell's.
    ChildSpec quiet{.exe = "/bin/sh", .args = {"-c", "echo \"-> $(readlink /proc/$$/fd/1)\" >&2"}};
    quiet.stdout_pipe = false;
    auto q = test_support::run_task(run_captured(quiet));
    ASSERT_TRUE(q);
    EXPECT_TRUE(q->out.empty());
    EXPECT_NE(q->err.find("-> /dev/null"), std::string::npos) << q->err;

    ChildSpec in_dir{.exe = "/bin/pwd", .cwd = std::filesystem::path("/")};
    EXPECT_EQ(run_spec(in_dir), "/\n");
    // A missing directory must fail the start itself, not show up as an exit status.
    ChildSpec no_dir{.exe = "/bin/pwd", .cwd = std::filesystem::path("/nonexistent-dir")};
    EXPECT_EQ(run_spec(no_dir), "error: No such file or directory (os error 2)");
}

TEST(ProcChild, ADroppedHandleKillsTheWholeGroupAndLeavesNoZombie) {
    auto task = []() -> asio::awaitable<std::pair<pid_t, std::uint32_t>> {
        auto ex = co_await asio::this_coro::executor;
        ChildSpec spec{.exe = "/bin/sh", .args = {"-c", "sleep 30 & echo $!; wait"}};
        spec.new_session = true;
        auto child = Child::spawn(ex, spec);
        if (!child) co_return std::pair<pid_t, std::uint32_t>{-1, 0};
        char buf[32];
        auto n = co_await child->stdout_pipe().async_read_some(asio::buffer(buf), asio::use_awaitable);
        // The pid is copied out now, since the handle is gone by the time the caller looks.
        const pid_t pid = child->pid();
        co_return std::pair<pid_t, std::uint32_t>{pid, static_cast<std::uint32_t>(std::stoul(std::string(buf, n)))};
        // `child` is dropped here, unwaited for
    };
    auto [pid, grandchild] = test_support::run_task(task());
    ASSERT_GT(pid, 0);
    // The drop returns before the child is reaped, so the test polls, up to 500 times 10 ms, about
    // 5 seconds. The grandchild may linger as a zombie until its new parent reaps it, which
    // is_process_alive counts as not alive.
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        // Reaped by us: no /proc entry at all. The orphaned grandchild at least runs no more.
        gone = !std::filesystem::exists(fmt::format("/proc/{}", pid)) && !is_process_alive(grandchild);
        if (!gone) ::usleep(10'000);
    }
    EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace tavik::proc
