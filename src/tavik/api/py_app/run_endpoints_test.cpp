/*
 * Tests the run-following endpoints by calling their coroutines directly, without a router or
 * socket. Two tests use runs that have no child process, pushing events by hand to check replay,
 * live delivery, keep-alives, the end of a stream and the lifeline rule. The third starts a real
 * app that ignores its input, to check the write timeout and a close that overlaps a pending
 * write. Waits are shortened through RunFollowTimings, and the sleeps in each test are chosen
 * against those values.
 */
#include "tavik/api/py_app/run_endpoints.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "tavik/api/py_app/run_start.hpp"
#include "tavik/json/value.hpp"
#include "tavik/pyapp/run_table.hpp"
#include "tavik/state/app_state.hpp"
#include "tavik/test_support/app_state.hpp"
#include "tavik/test_support/captured_log.hpp"
#include "tavik/test_support/private_home.hpp"
#include "tavik/test_support/pyapp_apps.hpp"
#include "tavik/test_support/run_task.hpp"
#include "tavik/test_support/sleep.hpp"

namespace tavik::api::py_app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Gives each test its own home, app state and run table. The home is declared first, so it exists
// before the state is built and is destroyed after both the state and the table.
class PyAppFollow : public ::testing::Test {
protected:
    // A fatal failure inside a helper only returns from that helper. The wrapper turns it into a
    // failure of SetUp, so the test body does not run with a half-built state.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(test_support::make_app_state(st)); }
    // A run without a child: its events are pushed by the test.
    std::shared_ptr<pyapp::PyAppRun> add_bare_run(const asio::any_io_executor& ex, const std::string& id,
                                                  bool headless) {
        // The started event is pushed before the run is registered, so a stream opened through the
        // table finds it among the recorded events.
        auto run = std::make_shared<pyapp::PyAppRun>(id, "app-" + id, headless, ex);
        run->push(pyapp::RunStarted{id});
        runs->register_run(id, "token-" + id, run);
        return run;
    }
    static http::Request run_request(const std::string& id) {
        http::Request req;
        req.params["run_id"] = id;
        return req;
    }

    test_support::PrivateHome home;
    std::shared_ptr<state::AppState> st;
    std::shared_ptr<pyapp::RunTable> runs = std::make_shared<pyapp::RunTable>();
};

// The next piece of the body that is not a keep-alive; nullopt at the end.
asio::awaitable<std::optional<std::string>> next_frames(http::StreamBody& body, int* keep_alives = nullptr) {
    // Keep-alives depend on timing and can come between any two events, so they are skipped here
    // to let the callers compare event frames exactly.
    for (;;) {
        std::optional<std::string> piece = co_await body.next();
        if (piece && *piece == kSseKeepAliveFrame) {
            if (keep_alives) ++*keep_alives;
            continue;
        }
        co_return piece;
    }
}

TEST_F(PyAppFollow, StreamReplaysThenGoesLiveKeepsAliveAndEndsWhenTheRunIsGone) {
    RunFollowTimings timings;
    // Short enough for the idle check below to get its keep-alive quickly.
    timings.keep_alive = 30ms;
    test_support::run_task([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        http::Request missing = run_request("nope");
        auto opening_missing = py_app_stream(runs, missing, timings);
        http::Response none = co_await std::move(opening_missing);
        EXPECT_EQ(none.status, 404);
        EXPECT_EQ(none.body, R"({"errorCode":"pyapp.run_not_found","message":"Run instance not found or already )"
                             R"(finished: runId=nope","success":false})");

        auto run = add_bare_run(ex, "r1", true);
        // Pushed before the stream is opened, so this event can reach the reader only through the
        // replay.
        run->push(pyapp::RunTextDelta{"r1", "stdout", "before"});
        http::Request req = run_request("r1");
        auto opening = py_app_stream(runs, req, timings);
        http::Response res = co_await std::move(opening);
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.header("content-type"), "text/event-stream");
        EXPECT_EQ(res.header("cache-control"), "no-cache");
        std::string seen;
        // The two recorded events may come in one piece or in several, so pieces are joined until
        // the later event shows up. An early end of the body leaves the loop and fails the
        // comparison instead of reading on.
        while (seen.find("before") == std::string::npos) {
            auto piece = co_await next_frames(*res.stream);
            if (!piece) break;
            seen += *piece;
        }
        EXPECT_EQ(seen,
                  "data: {\"type\":\"started\",\"runId\":\"r1\"}\n\n"
                  "data: {\"type\":\"text_delta\",\"runId\":\"r1\",\"channel\":\"stdout\",\"text\":\"before\"}\n\n");
        // Idle: the comment frame, exactly.
        EXPECT_EQ(co_await res.stream->next(), std::string(kSseKeepAliveFrame));
        run->push(pyapp::RunClosed{"r1", 0});
        EXPECT_EQ(co_await next_frames(*res.stream), "data: {\"type\":\"closed\",\"runId\":\"r1\",\"exitCode\":0}\n\n");
        // `closed` alone does not end the stream; the run going away does.
        (void)runs->remove_run("r1");
        // The table's reference went with remove_run and this is the test's own. The live channel
        // closes only when the run itself is gone, so keeping this pointer would leave the read
        // below waiting.
        run.reset();
        EXPECT_EQ(co_await next_frames(*res.stream), std::nullopt);
    }());
}

// Drops a stream in four situations and checks whether the run survives. Only a foreground run
// left with no stream at all should be closed; a reopened stream, a second stream or headless mode
// each keep it registered. The result is read from the table, the status reply and the log.
TEST_F(PyAppFollow, LifelineClosesOnlyAForegroundRunNobodyCameBackTo) {
    struct Case {
        const char* what;
        bool headless;
        bool reopen;      // a new stream within the grace period, held past it
        bool keep_other;  // a second stream open all along
        bool alive;
    } cases[] = {
        {"foreground, dropped", false, false, false, false},
        {"foreground, reopened", false, true, false, true},
        {"foreground, one of two dropped", false, false, true, true},
        {"headless, dropped", true, false, false, true},
    };
    RunFollowTimings timings;
    // The other waits are set around this value: a reopening comes after 20 ms, well within the
    // grace, and the result is read 400 ms later, well past it.
    timings.lifeline_grace = 100ms;
    for (const auto& c : cases) {
        test_support::CapturedLog log;
        // Gives run-f, run-fr, run-fk and run-h for the four cases.
        const std::string id = std::string("run-") + (c.headless ? "h" : "f") + (c.reopen ? "r" : "") +
                               (c.keep_other ? "k" : "");
        test_support::run_task([&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            // Only a weak pointer is kept, so the test itself does not hold the run alive after
            // the table lets go of it.
            std::weak_ptr<pyapp::PyAppRun> weak = add_bare_run(ex, id, c.headless);
            http::Request req = run_request(id);
            std::optional<http::Response> other;
            if (c.keep_other) {
                auto opening_other = py_app_stream(runs, req, timings);
                other = co_await std::move(opening_other);
            }
            {
                auto opening = py_app_stream(runs, req, timings);
                // The response dies at the end of this block and takes its stream and subscription
                // along. If that was the last subscriber of a foreground run, the watchdog starts
                // here.
                http::Response dropped = co_await std::move(opening);
            }
            std::optional<http::Response> again;
            if (c.reopen) {
                co_await test_support::sleep_ms(20);
                auto reopening = py_app_stream(runs, req, timings);
                again = co_await std::move(reopening);
            }
            co_await test_support::sleep_ms(400);
            EXPECT_EQ(runs->get_run(id) != nullptr, c.alive) << c.what;
            auto asking = py_app_status(runs, req);
            http::Response status = co_await std::move(asking);
            auto body = json::parse_value(status.body);
            EXPECT_EQ((*body)["alive"], c.alive) << c.what;
            EXPECT_EQ((*body)["runId"], id);
            // The status reply names the app and mode only for a live run, while runId is echoed
            // either way.
            EXPECT_EQ(body->contains("appId"), c.alive) << status.body;
            if (c.alive) {
                EXPECT_EQ((*body)["mode"], c.headless ? "headless" : "desktop_foreground");
            }
            (void)runs->remove_run(id);
        }());
        // The log is captured anew for each case, so an expiry line from an earlier run cannot
        // satisfy this search.
        const std::string lines = log.take();
        const bool expired =
            lines.find("INFO tavik::pyapp: PyApp lifeline expired (no subscriber after grace), auto-closing run_id=" +
                       id) != std::string::npos;
        EXPECT_EQ(expired, !c.alive) << c.what << "\n" << lines;
    }
}

// An app that never takes its input (nor lets SIGTERM end it).
constexpr const char* kStuckApp = R"(import signal, time, tavik

@tavik.script
class Stuck:
    def on_open(self, ctx):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        print("stuck", flush=True)
        time.sleep(3600)

    def on_input(self, ctx, text):
        pass
)";

// Covers a child that never reads its standard input. The first write must fail by its own
// timeout; the second has a long timeout and must be ended by a close running beside it; a third,
// sent after the close, must find no run.
TEST_F(PyAppFollow, InputThatIsNotTakenFailsAndCloseDoesNotWaitBehindIt) {
    registry::PyAppEntry entry = test_support::make_fixture_app(home.path(), "stuck", kStuckApp);
    entry.manifest.hooks = {"on_open", "on_input"};
    st->pyapp_registry().with([&](registry::PyAppRegistry& r) { r.insert(entry); });
    RunFollowTimings timings;
    timings.input_write = 300ms;
    test_support::run_task([&]() -> asio::awaitable<void> {
        http::Request req;
        ApiContext ctx{st, runs};
        auto starting = py_app_run(std::move(ctx), req, RunBody{"stuck", std::nullopt, std::nullopt, std::nullopt});
        http::Response started = co_await std::move(starting);
        EXPECT_EQ(started.status, 200) << started.body;
        auto reply = json::parse_value(started.body);
        const std::string run_id = (*reply)["runId"];
        // 204,800 bytes, more than the usual 64 KiB pipe buffer on Linux, so the write cannot
        // complete unless the child reads.
        const std::string big(200 * 1024, 'x');
        {
            // Once it says so, SIGTERM is ignored and the input is never read.
            pyapp::RunSubscription sub = runs->get_run(run_id)->subscribe();
            // The app may print before or after the subscription is made, so the recorded events
            // are searched first and the live channel only if the text is not there yet.
            bool stuck = false;
            for (const auto& e : sub.events)
                if (auto* t = std::get_if<pyapp::RunTextDelta>(&e)) stuck |= t->text == "stuck";
            while (!stuck) {
                auto receiving = sub.live.recv();
                async::BroadcastItem item = co_await std::move(receiving);
                auto* text = std::get_if<std::string>(&item);
                // An item that is not event text ends the wait, so the expectation below fails
                // instead of the test hanging.
                if (!text) break;
                stuck = text->find(R"("text":"stuck")") != std::string::npos;
            }
            EXPECT_TRUE(stuck);
        }

        auto writing = py_app_input(runs, req, InputBody{run_id, big}, timings);
        http::Response timed_out = co_await std::move(writing);
        EXPECT_EQ(timed_out.status, 500);
        EXPECT_EQ(timed_out.body, R"({"errorCode":"pyapp.runner_failed","message":"write stdin payload: timed out",)"
                                  R"("success":false})");

        // A write that would wait 10 s is cut short by the close, which then stops the child.
        RunFollowTimings patient = timings;
        patient.input_write = 10s;
        // The 200 ms pause lets the big write get under way first. The run is then taken out of
        // the table and its child stopped, with 200 ms for each of the two stop waits.
        auto close_soon = [&]() -> asio::awaitable<std::int32_t> {
            co_await test_support::sleep_ms(200);
            std::shared_ptr<pyapp::PyAppRun> run = runs->remove_run(run_id);
            auto stopping = pyapp::wait_child_exit(std::move(run), pyapp::StopTimings{200ms, 200ms});
            co_return co_await std::move(stopping);
        };
        auto waiting_write = py_app_input(runs, req, InputBody{run_id, big}, patient);
        auto closing = close_soon();
        // The && operator runs both coroutines together and yields both results. Awaiting them one
        // after the other would let the write reach its 10 s limit before the close began.
        auto [input, code] = co_await (std::move(waiting_write) && std::move(closing));
        EXPECT_EQ(input.status, 500);
        // The write has to fail because of the close; a timeout message would mean it had sat out
        // its own limit.
        EXPECT_EQ(input.body.find("timed out"), std::string::npos) << input.body;
        // 128 + 9: the child ignores SIGTERM, so it takes SIGKILL to end it.
        EXPECT_EQ(code, 137);

        // The close has removed the run, so the lookup fails and nothing is written.
        auto late = py_app_input(runs, req, InputBody{run_id, "hi"}, timings);
        http::Response after = co_await std::move(late);
        EXPECT_EQ(after.status, 404);
    }());
}

}  // namespace
}  // namespace tavik::api::py_app
