/*
 * Starts real Python child processes through the runner and checks what a client of a run gets to
 * see: its events, its exit code, and what is left of its processes and driver file. A test
 * typically writes a small app into a private home, runs a coroutine on the fixture's io_context
 * and compares the collected events once that coroutine is done. The coroutines subscribe right
 * after the spawn, read up to a known line where the app has to be at a certain point, and then
 * close the run. The handle has to go before the remaining events are read, because the run holds
 * a sender that keeps the event channel open.
 */
#include "tavik/pyapp/runner.hpp"

#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "tavik/proc/process.hpp"
#include "tavik/test_support/log_capture.hpp"
#include "tavik/test_support/private_home.hpp"
#include "tavik/test_support/pyapp_apps.hpp"
#include "tavik/test_support/run_task.hpp"
#include "tavik/test_support/scoped_env.hpp"
#include "tavik/test_support/sleep.hpp"

namespace tavik::pyapp {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Prints one line per input line and one more when the run is closed, so the output shows how the
// input was split and that on_close ran.
constexpr const char* kEchoApp = R"(import tavik

@tavik.script
class Echo:
    def on_input(self, ctx, text):
        print("echo:" + text)

    def on_close(self, ctx):
        print("closing")
)";

// Turns the JSON text that a live subscriber receives back into the event type, so live events can
// be compared with recorded ones. The text has to be valid JSON. A type other than the three
// tested here is taken for a failure event.
RunEvent decode_event(const std::string& text) {
    auto v = json::parse_value(text);
    const std::string type = (*v)["type"];
    const std::string run_id = (*v)["runId"];
    if (type == "started") return RunStarted{run_id};
    if (type == "text_delta") return RunTextDelta{run_id, (*v)["channel"], (*v)["text"]};
    if (type == "closed") return RunClosed{run_id, (*v)["exitCode"].get<std::int32_t>()};
    return RunFailed{run_id, (*v)["errorCode"], (*v)["message"]};
}

// Live events into `out` until a stdout line starts with `prefix`, or (with none) until the
// channel closes: the run handle and both pumps are gone.
asio::awaitable<void> read_live(RunSubscription& sub, std::vector<RunEvent>& out,
                                std::optional<std::string> prefix = std::nullopt) {
    // A lag notice is no string either, so it ends the reading just as the closed channel does. A
    // test that lost events therefore stops short and fails on its list of lines.
    for (;;) {
        auto next = sub.live.recv();
        auto item = co_await std::move(next);
        auto* text = std::get_if<std::string>(&item);
        if (!text) co_return;
        // The event is stored before the prefix is checked, so after a match the wanted line is
        // the last element of `out`. StopsAChildThatOutstaysTheWait takes the process ids from
        // there.
        out.push_back(decode_event(*text));
        auto* line = std::get_if<RunTextDelta>(&out.back());
        if (prefix && line && line->channel == "stdout" && line->text.starts_with(*prefix)) co_return;
    }
}

// Every event of a run, once it has ended.
asio::awaitable<std::vector<RunEvent>> all_events(RunSubscription sub, std::vector<RunEvent> seen = {}) {
    // An empty `seen` means that nothing was read yet, so the events recorded before the
    // subscription come first. A caller that has already read live events passes its own list,
    // which has to begin with those recorded events. The caller's run handle must be gone by now:
    // while it exists the channel stays open and the read below does not end.
    if (seen.empty()) seen = sub.events;
    co_await read_live(sub, seen);
    co_return seen;
}

// Keeps the order of the events and leaves out stderr, whose lines come from a separate pump and
// have no fixed place among the stdout lines.
std::vector<std::string> stdout_lines(const std::vector<RunEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events)
        if (auto* t = std::get_if<RunTextDelta>(&e); t && t->channel == "stdout") out.push_back(t->text);
    return out;
}

// Returns a list, not a single code, so that comparing it with one element also proves that
// `closed` was recorded exactly once.
std::vector<std::int32_t> closed_codes(const std::vector<RunEvent>& events) {
    std::vector<std::int32_t> out;
    for (const auto& e : events)
        if (auto* c = std::get_if<RunClosed>(&e)) out.push_back(c->exit_code);
    return out;
}

// A spawn that must work: a failure ends the test's coroutine with its report.
asio::awaitable<std::shared_ptr<PyAppRun>> must_spawn(DriverSpawnRequest req, registry::PyAppEntry entry) {
    auto spawned = co_await spawn_driver(std::move(req), std::move(entry));
    // The ASSERT macros cannot be used here: they contain a plain `return`, which a coroutine does
    // not allow. For the same reason the coroutines below use EXPECT and then test the result
    // themselves before they look into it.
    if (!spawned) throw std::runtime_error(spawned.error().report());
    co_return std::move(*spawned);
}

// Gives each test its own home, temp directory and io_context. `tmp_` is computed from `home_`, so
// `home_` has to be declared before it.
class RunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The directory has to exist before TMPDIR names it, since spawn_driver creates the driver
        // file while it starts a run.
        fs::create_directories(tmp_);
        tmpdir_.emplace("TMPDIR", tmp_.c_str());
    }
    void TearDown() override { tmpdir_.reset(); }
    // The run id is set twice because it reaches the app by two ways: `r.run_id` becomes
    // TAVIK_RUN_ID and the id in the events, while the one in `ctx` travels inside TAVIK_CTX.
    DriverSpawnRequest request(bool headless, json::Value input = nullptr) {
        DriverSpawnRequest r;
        r.run_id = "run-1";
        r.run_token = "token-1";
        r.daemon_base = "http://127.0.0.1:9";
        r.ctx.task.run_id = "run-1";
        r.ctx.task.input = std::move(input);
        r.headless = headless;
        return r;
    }
    // The prefix is tied to the name that spawn_driver passes to create_temp_script. If that
    // naming changes, this has to follow, or the checks that expect no file would hold without
    // looking at one.
    bool driver_files_left() const {
        for (const auto& e : fs::directory_iterator(tmp_))
            if (e.path().filename().string().starts_with("tavik-driver-")) return true;
        return false;
    }

    test_support::PrivateHome home_;
    fs::path tmp_ = home_.path() / "tmp";
    std::optional<test_support::ScopedEnv> tmpdir_;
    asio::io_context io_;
};

TEST_F(RunnerTest, ForegroundEchoLifecycle) {
    auto entry = test_support::make_fixture_app(home_.path(), "echo", kEchoApp);
    auto events = test_support::run_task(io_, [&]() -> asio::awaitable<std::vector<RunEvent>> {
        auto run = co_await must_spawn(request(false), entry);
        auto sub = run->subscribe();
        // One call can carry several lines: "a\nb" has no final line feed and gets one, so the app
        // reads "a" and "b". The next input, "c\n", already ends with one and stays a single line,
        // with no empty line after it.
        auto a = co_await send_input(run, "a\nb", 10s);
        EXPECT_TRUE(a) << a.error().report();
        auto c = co_await send_input(run, "c\n", 10s);
        EXPECT_TRUE(c) << c.error().report();
        std::vector<RunEvent> seen = sub.events;
        co_await read_live(sub, seen, "echo:c");  // the app is up and through its input
        // Closing the input lets the driver call on_close and end normally, which gives code 0
        // well before the close wait runs out.
        EXPECT_EQ(co_await wait_child_exit(run), 0);
        // The closer has emptied the input slot, so this fails on the strand before anything is
        // written, and does not use up its 10 s.
        auto late = co_await send_input(run, "d", 10s);
        EXPECT_FALSE(late);
        if (!late) {
            EXPECT_EQ(late.error().message(),
                      "pyapp.runner_stdin_closed: Subprocess stdin is already closed; cannot send new input");
        }
        // Drops the last handle held by the test. This lets the event channel close, and it also
        // removes the driver file, which the run owns and which is checked for at the end.
        run.reset();
        co_return co_await all_events(std::move(sub), std::move(seen));
    }());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), RunEvent(RunStarted{"run-1"}));
    EXPECT_EQ(stdout_lines(events), (std::vector<std::string>{"echo:a", "echo:b", "echo:c", "closing"}));
    EXPECT_EQ(closed_codes(events), (std::vector<std::int32_t>{0}));
    EXPECT_FALSE(driver_files_left()) << "the driver file goes with the run handle";
}

TEST_F(RunnerTest, TwoClosersRecordOneClosed) {
    auto entry = test_support::make_fixture_app(home_.path(), "exit3", R"(import sys
class App:
    def on_open(self, ctx): print("ready")
    def on_input(self, text): pass
    def on_close(self, ctx): sys.exit(3)
)");
    auto events = test_support::run_task(io_, [&]() -> asio::awaitable<std::vector<RunEvent>> {
        auto run = co_await must_spawn(request(false), entry);
        auto sub = run->subscribe();
        std::vector<RunEvent> seen = sub.events;
        co_await read_live(sub, seen, "ready");
        // Both closers run at the same time. One gets the child lock and does the stopping; the
        // other waits for that lock, finds the child gone and returns the recorded code. The exit
        // watch of a foreground run may come in as a further closer, and still only one `closed`
        // is expected.
        auto [first, second] = co_await (wait_child_exit(run) && wait_child_exit(run));
        EXPECT_EQ(first, 3);
        EXPECT_EQ(second, 3) << "a run has one exit code, whoever asks";
        run.reset();
        co_return co_await all_events(std::move(sub), std::move(seen));
    }());
    EXPECT_EQ(closed_codes(events), (std::vector<std::int32_t>{3}));
}

TEST_F(RunnerTest, AForegroundScriptThatEndsOnItsOwnIsClosed) {
    auto entry = test_support::make_fixture_app(home_.path(), "quits", R"(import os, signal, sys
class App:
    def on_input(self, text):
        if text == "bye": sys.exit(4)
        if text == "die": os.kill(os.getpid(), signal.SIGKILL)
        print("got " + text)
)");
    // "bye" ends through sys.exit(4), so the code is 4. "die" ends through SIGKILL, which is
    // signal 9, so the code is 128 + 9 = 137.
    for (auto [last, code] : {std::pair{"bye", 4}, std::pair{"die", 137}}) {
        SCOPED_TRACE(last);
        auto events = test_support::run_task(io_, [&]() -> asio::awaitable<std::vector<RunEvent>> {
            auto run = co_await must_spawn(request(false), entry);
            auto sub = run->subscribe();
            // Both lines go out in one input: "hi" is answered, and the second line ends the
            // process before its own print. That is why "got hi" is the only line expected below.
            auto sent = co_await send_input(run, std::string("hi\n") + last, 10s);
            EXPECT_TRUE(sent) << sent.error().report();
            while (!run->exit_code()) co_await test_support::sleep_ms(10);  // no closer: it ends by itself
            EXPECT_EQ(run->exit_code(), code);
            // The exit watch has already closed the run, so this call finds no child and returns
            // the stored code without a second `closed` event.
            EXPECT_EQ(co_await wait_child_exit(run), code) << "the client's close after the end";
            run.reset();
            co_return co_await all_events(std::move(sub));
        }());
        EXPECT_EQ(stdout_lines(events), (std::vector<std::string>{"got hi"}));
        EXPECT_EQ(closed_codes(events), (std::vector<std::int32_t>{code}));
    }
}

// An input whose time ran out with part of it in the pipe is finished before the next one, so
// the app never reads the two as one line.
TEST_F(RunnerTest, AnInputCutByItsDeadlineIsFinishedBeforeTheNext) {
    // The sleep in on_open keeps the app from reading its input for a second, which is what makes
    // the large write below stall.
    auto entry = test_support::make_fixture_app(home_.path(), "counts", R"(import time
class App:
    def on_open(self, ctx): time.sleep(1)
    def on_input(self, text): print(len(text), text[:1])
)");
    auto events = test_support::run_task(io_, [&]() -> asio::awaitable<std::vector<RunEvent>> {
        auto run = co_await must_spawn(request(false), entry);
        auto sub = run->subscribe();
        // A million bytes are far more than a pipe holds, so the write fills the pipe and then
        // waits until 200 ms are over. Some bytes are through but not the whole payload, hence the
        // error names the payload and not the newline.
        auto big = co_await send_input(run, std::string(1'000'000, 'a'), 200ms);
        EXPECT_FALSE(big);
        if (!big) {
            EXPECT_EQ(big.error().chain_text(), "write stdin payload: timed out");
        }
        // The rest of the first input still holds the writers' lock, so this one waits for it. The
        // 10 s have to cover that wait, including what is left of the app's sleep.
        auto small = co_await send_input(run, "small", 10s);
        EXPECT_TRUE(small) << small.error().report();
        std::vector<RunEvent> seen = sub.events;
        co_await read_live(sub, seen, "5 s");
        (void)co_await wait_child_exit(run);
        run.reset();
        co_return co_await all_events(std::move(sub), std::move(seen));
    }());
    // Each line shows a length and a first character: all 1000000 bytes of the first input arrived
    // as one line, and "small" arrived as its own line of 5.
    EXPECT_EQ(stdout_lines(events), (std::vector<std::string>{"1000000 a", "5 s"}));
}

// The real waits: 5 s after closing the input, then SIGTERM, then SIGKILL 2 s later.
TEST_F(RunnerTest, StopsAChildThatOutstaysTheWait) {
    // The first app dies from SIGTERM, signal 15, so its code is 128 + 15 = 143, about 5 s after
    // the input is closed. The second outlives SIGTERM and is ended by SIGKILL 2 s later, with 128
    // + 9 = 137. The first prints its own pid twice so that one format string reads both outputs.
    struct Case {
        const char* what;
        bool headless;
        std::string source;
        std::int32_t code;
    } cases[] = {
        {"headless still inside handle", true,
         "import os, time\nclass App:\n    def handle(self, ctx, text):\n"
         "        print('pids', os.getpid(), os.getpid(), flush=True)\n        time.sleep(60)\n",
         143},
        {"foreground sleeping in on_open, SIGTERM trapped", false,
         "import os, subprocess, time\nclass App:\n    def on_open(self, ctx):\n"
         "        p = subprocess.Popen(['/bin/sleep', '60'])\n        print('pids', os.getpid(), p.pid, flush=True)\n"
         "        time.sleep(60)\n    def on_input(self, text): pass\n",
         137},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::LogCapture log("tavik::pyapp::runner=warn");
        auto entry = test_support::make_fixture_app(home_.path(), c.headless ? "slow-h" : "slow-f", c.source);
        std::string pids;
        auto events = test_support::run_task(io_, [&]() -> asio::awaitable<std::vector<RunEvent>> {
            auto run = co_await must_spawn(request(c.headless), entry);
            auto sub = run->subscribe();
            // Wait until the app is inside its hook, so the stop finds it there.
            std::vector<RunEvent> seen = sub.events;
            co_await read_live(sub, seen, "pids");
            // If the channel closed before the line came, the last event is something else and
            // `pids` may stay empty or hold another text; the sscanf check below then fails and
            // shows it.
            if (auto* t = std::get_if<RunTextDelta>(&seen.back())) pids = t->text;
            EXPECT_EQ(co_await wait_child_exit(run), c.code);
            run.reset();
            co_return co_await all_events(std::move(sub), std::move(seen));
        }());
        EXPECT_EQ(closed_codes(events), (std::vector<std::int32_t>{c.code}));
        log.finish();
        // The warning is logged when the first wait runs out, and the later step to SIGKILL adds
        // none, so both cases expect exactly one.
        EXPECT_EQ(log.lines_with("child did not exit after closing stdin, killing").size(), 1u);
        {
            unsigned pid = 0, grandchild = 0;
            ASSERT_EQ(std::sscanf(pids.c_str(), "pids %u %u", &pid, &grandchild), 2) << pids;
            EXPECT_FALSE(proc::is_process_alive(pid));
            EXPECT_FALSE(proc::is_process_alive(grandchild)) << "the whole group is stopped";
        }
    }
}

// The script printed and exited at once, and a process it left behind writes a line later: both
// lines come before `closed`, which a client reads as the end of the run.
TEST_F(RunnerTest, LinesStillInThePipesComeBeforeClosed) {
    // The forked process inherits the output pipe and keeps it open for 0.3 s after the script has
    // exited with 2. That is within the 2 s output drain, so the closer still waits for "late"
    // before it records `closed`. os._exit ends both processes on the spot, without the rest of
    // the driver running in either.
    const char* source = R"(import os, time
class App:
    def handle(self, ctx, text):
        if os.fork() == 0:
            time.sleep(0.3)
            print('late', flush=True)
            os._exit(0)
        print('early', flush=True)
        os._exit(2)
)";
    auto entry = test_support::make_fixture_app(home_.path(), "late", source);
    auto events = test_support::run_task(io_, [&]() -> asio::awaitable<std::vector<RunEvent>> {
        auto run = co_await must_spawn(request(true), entry);
        auto sub = run->subscribe();
        EXPECT_EQ(co_await wait_child_exit(run), 2);
        run.reset();
        co_return co_await all_events(std::move(sub));
    }());
    EXPECT_EQ(stdout_lines(events), (std::vector<std::string>{"early", "late"}));
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(std::holds_alternative<RunClosed>(events.back()));
}

// An app that writes far more lines at once than the run's channel holds, which the pump reads
// in pieces of hundreds: a reader that keeps up still gets every one, in order.
TEST_F(RunnerTest, AReaderThatKeepsUpGetsEveryLineOfAFastApp) {
    const char* source = R"(import sys
class App:
    def handle(self, ctx, text):
        sys.stdout.write(''.join('line %d\n' % i for i in range(20000)))
)";
    auto entry = test_support::make_fixture_app(home_.path(), "many", source);
    auto events = test_support::run_task(io_, [&]() -> asio::awaitable<std::vector<RunEvent>> {
        auto run = co_await must_spawn(request(true), entry);
        auto sub = run->subscribe();
        auto closing = wait_child_exit(run);
        auto ex = co_await asio::this_coro::executor;
        // The closer runs beside the reader. Awaiting it first would leave the lines unread in the
        // stream's queue until the app had ended. It has its own copy of the run pointer, so the
        // reset below is harmless, and the channel closes once the closer is done.
        asio::co_spawn(ex, std::move(closing), asio::detached);
        run.reset();
        co_return co_await all_events(std::move(sub));
    }());
    const std::vector<std::string> lines = stdout_lines(events);
    ASSERT_EQ(lines.size(), 20000u);
    // Comparing every line with its index finds a lost, repeated or swapped line, which the count
    // alone might not.
    for (std::size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i], "line " + std::to_string(i));
    EXPECT_EQ(closed_codes(events), std::vector<std::int32_t>{0});
}

// Each stream has its own queue, bounded in bytes, and the pumps never wait for one: an app
// printing far more than a queue holds, followed by one stream that takes one event every 2 ms,
// runs at its own pace and is done long before its close wait ends (were it held to that stream's
// pace it would be killed). The stream loses its oldest events and then gets the newest.
TEST_F(RunnerTest, AStreamThatFallsBehindDoesNotSlowTheApp) {
    // Each line is 8 digits plus 1016 characters, 1024 bytes without the line feed, so 24000 of
    // them make about 24.6 MB. At 2 ms for each event a reader needs at least 48 s, far more than
    // the 5 s close wait.
    const char* source = R"(import sys
class App:
    def handle(self, ctx, text):
        for i in range(24000):
            sys.stdout.write('%08d%s\n' % (i, 'x' * 1016))
        print('done', flush=True)
)";
    auto entry = test_support::make_fixture_app(home_.path(), "bulk", source);
    std::vector<RunEvent> seen;
    bool lost = false;
    test_support::run_task(io_, [&]() -> asio::awaitable<void> {
        auto run = co_await must_spawn(request(true), entry);
        auto slow = run->subscribe();
        auto closing = wait_child_exit(run);  // the headless close: 5 s, then the kill
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, std::move(closing), asio::detached);
        run.reset();
        // Has its own loop because read_live stops at a lag notice, while this test has to read on
        // past it to the newest events.
        while (true) {
            auto next = slow.live.recv();
            auto item = co_await std::move(next);
            if (std::holds_alternative<async::Closed>(item)) break;
            if (std::holds_alternative<async::Lagged>(item)) lost = true;
            if (auto* text = std::get_if<std::string>(&item)) seen.push_back(decode_event(*text));
            if (!lost) co_await test_support::sleep_ms(2);  // slow until it has lost, then the rest at once
        }
    }());
    EXPECT_TRUE(lost) << "the slow stream lost from its own queue";
    const std::vector<std::string> lines = stdout_lines(seen);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "done");
    // A child stopped by the closer would show 143 or 137 here.
    EXPECT_EQ(closed_codes(seen), std::vector<std::int32_t>{0}) << "the app ran to its end, not to the kill";
}

// A foreground app may point its own output elsewhere: the end of its pipes is not the end of
// the run, which goes on taking input until it is closed.
TEST_F(RunnerTest, AForegroundAppThatRedirectsItsOutputKeepsRunning) {
    const fs::path log_file = home_.path() / "app.log";
    // The text goes through fmt::format to insert the log path, so any other brace added to this
    // Python source has to be doubled. The two dup2 calls replace the app's ends of both pipes,
    // after which the pumps read end of file although the process lives on.
    const std::string source = fmt::format(R"(import os
class App:
    def on_open(self, ctx):
        fd = os.open('{}', os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
        os.dup2(fd, 1)
        os.dup2(fd, 2)
        print("opened", flush=True)
    def on_input(self, text): print("input " + text, flush=True)
    def on_close(self, ctx): print("closed", flush=True)
)",
                                           log_file.string());
    auto entry = test_support::make_fixture_app(home_.path(), "redirects", source);
    // Reads the whole file anew on each call. As long as the app has not created it the result is
    // an empty string, so the loops below can poll from the start.
    auto read_log = [&] {
        std::ifstream in(log_file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    test_support::run_task(io_, [&]() -> asio::awaitable<void> {
        auto run = co_await must_spawn(request(false), entry);
        auto sub = run->subscribe();
        while (read_log().find("opened") == std::string::npos) co_await test_support::sleep_ms(20);
        // Leaves time for a mistaken close to show up: if the end of the output closed the run,
        // the exit code would be set by the next line.
        co_await test_support::sleep_ms(1500);  // the pipes have long ended
        EXPECT_FALSE(run->exit_code()) << "not closed by the end of its output";
        auto sent = co_await send_input(run, "hi", 10s);
        EXPECT_TRUE(sent) << sent.error().report();
        while (read_log().find("input hi") == std::string::npos) co_await test_support::sleep_ms(20);
        EXPECT_EQ(read_log().find("closed"), std::string::npos) << "on_close only when the run is closed";
        EXPECT_EQ(co_await wait_child_exit(run), 0);
    }());
    // The file holds the app's whole output, so this also shows the order of the hooks and that
    // each printed once.
    EXPECT_EQ(read_log(), "opened\ninput hi\nclosed\n");
}

TEST_F(RunnerTest, ChildEnvironment) {
    ::setenv("SEED_TOKEN", "secret-of-the-daemon", 1);
    // Prints one line with the mode, the unbuffered flag, whether the daemon's own variable came
    // through, the token, the run id from the context and the text. on_input calls the same
    // method, so the foreground run can be compared in the same form.
    const char* source = R"(import os
class App:
    def handle(self, ctx, text):
        print(os.environ.get("TAVIK_MODE"), os.environ.get("PYTHONUNBUFFERED"), "SEED_TOKEN" in os.environ,
              os.environ.get("TAVIK_RUN_TOKEN"), ctx.task.run_id, repr(text))
    def on_input(self, ctx, text):
        self.handle(ctx, text)
)";
    // Shows what `handle` gets as its text: an object arrives as JSON text, a string arrives
    // unchanged, here with a character outside ASCII, and null becomes an empty string. SEED_TOKEN
    // is set in the test's process, and False means that the child did not inherit it.
    struct Case {
        bool headless;
        json::Value input;
        std::string want;
    } cases[] = {
        {true, json::Value::object({{"a", 1}}), "headless 1 False token-1 run-1 '{\"a\": 1}'"},
        {true, "text é", "headless 1 False token-1 run-1 'text é'"},
        {true, nullptr, "headless 1 False token-1 run-1 ''"},
    };
    auto entry = test_support::make_fixture_app(home_.path(), "env", source);
    for (const auto& c : cases) {
        auto events = test_support::run_task(io_, [&]() -> asio::awaitable<std::vector<RunEvent>> {
            auto run = co_await must_spawn(request(c.headless, c.input), entry);
            auto sub = run->subscribe();
            std::vector<RunEvent> seen = sub.events;
            co_await read_live(sub, seen, "headless");
            (void)co_await wait_child_exit(run);
            run.reset();
            co_return co_await all_events(std::move(sub), std::move(seen));
        }());
        EXPECT_EQ(stdout_lines(events), (std::vector<std::string>{c.want}));
    }
    // Foreground: on_input gets each line; the mode says so.
    auto events = test_support::run_task(io_, [&]() -> asio::awaitable<std::vector<RunEvent>> {
        auto run = co_await must_spawn(request(false), entry);
        auto sub = run->subscribe();
        (void)co_await send_input(run, "x", 10s);
        std::vector<RunEvent> seen = sub.events;
        co_await read_live(sub, seen, "desktop_foreground");
        (void)co_await wait_child_exit(run);
        run.reset();
        co_return co_await all_events(std::move(sub), std::move(seen));
    }());
    EXPECT_EQ(stdout_lines(events), (std::vector<std::string>{"desktop_foreground 1 False token-1 run-1 'x'"}));
    ::unsetenv("SEED_TOKEN");
}

TEST_F(RunnerTest, SpawnRefusals) {
    // The last argument leaves out the venv, so the script's directories pass the first check and
    // the interpreter is what spawn_driver cannot find.
    auto no_venv = test_support::make_fixture_app(home_.path(), "novenv", kEchoApp, false);
    registry::PyAppEntry shallow = no_venv;
    // A bare file name has an empty parent path, so this entry is refused before the interpreter
    // is looked for.
    shallow.script_path = "main.py";
    struct Case {
        const registry::PyAppEntry& entry;
        std::string want;
    } cases[] = {
        {no_venv, "pyapp.runner_python_missing: Python executable missing inside venv: " +
                      (no_venv.script_path.parent_path().parent_path() / "venv" / "bin" / "python").string()},
        {shallow, "pyapp.runner_script_path_invalid: Script path invalid; unable to locate venv root: main.py"},
    };
    for (const auto& c : cases) {
        auto got = test_support::run_task(io_, spawn_driver(request(true), c.entry));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.want);
        // Both refusals come before the driver file is written, so there is nothing to clean up.
        EXPECT_FALSE(driver_files_left());
    }
}

}  // namespace
}  // namespace tavik::pyapp
