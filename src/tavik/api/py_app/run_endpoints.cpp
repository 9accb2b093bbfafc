#include "tavik/api/py_app/run_endpoints.hpp"

#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavik/api/common/error_reply.hpp"
#include "tavik/api/common/reply_builders.hpp"
#include "tavik/api/py_app/run_start.hpp"
#include "tavik/async/task.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/log/log.hpp"
#include "tavik/pyapp/run_table.hpp"

namespace tavik::api::py_app {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kPyAppHttpTarget = "tavik::http::py_app";

// A stream's subscription and what it has lost, for as long as the stream lives.
struct FollowedRun {
    pyapp::RunSubscription subscription;
    RunStreamLoss loss;
};

http::Response run_not_found_reply(const std::string& run_id) {
    return error_reply(404, "pyapp.run_not_found", i18n::localize("pyapp.http.run_not_found", {{"run_id", run_id}}));
}

// A failure splits at its first ": " ("pyapp.runner_stdin_closed: …", "write stdin payload:
// Broken pipe (os error 32)"); a write that timed out is a runner failure as a whole.
std::pair<std::string, std::string> input_error_code(const Error& e) {
    if (e.root() == pyapp::kInputTimedOut) return {"pyapp.runner_failed", e.chain_text()};
    return split_error_code(e, "pyapp.runner_failed");
}

}  // namespace

asio::awaitable<void> lifeline_watchdog(std::string run_id, std::weak_ptr<pyapp::PyAppRun> weak, RunsRef runs,
                                        RunFollowTimings timings) {
    asio::steady_timer grace(co_await asio::this_coro::executor);
    grace.expires_after(timings.lifeline_grace);
    auto [cancelled] = co_await grace.async_wait(asio::as_tuple(asio::use_awaitable));
    if (cancelled) co_return;  // the daemon is going down
    {
        std::shared_ptr<pyapp::PyAppRun> run = weak.lock();
        if (!run || run->subscriber_count() > 0) co_return;
    }
    std::shared_ptr<pyapp::PyAppRun> removed = runs->remove_run(run_id);
    if (!removed) co_return;  // closed by someone else meanwhile
    TLOG_INFO("tavik::pyapp", "PyApp lifeline expired (no subscriber after grace), auto-closing", {"run_id", run_id});
    auto closing = pyapp::wait_child_exit(std::move(removed), timings.stop);
    (void)co_await std::move(closing);  // the exit code is in the run's `closed` event
}

asio::awaitable<http::Response> py_app_stream(RunsRef runs, http::Request& req, RunFollowTimings timings) {
    const std::string run_id = req.params["run_id"];
    std::shared_ptr<pyapp::PyAppRun> run = runs->get_run(run_id);
    if (!run) co_return run_not_found_reply(run_id);

    std::function<void()> last_action;
    if (!run->headless) {
        auto ex = co_await asio::this_coro::executor;
        std::weak_ptr<pyapp::PyAppRun> weak = run;
        last_action = [ex, run_id, weak, runs, timings] {
            (void)async::spawn(ex, "tavik::pyapp",  // runs on by itself; nothing stops a watchdog early
                               lifeline_watchdog(run_id, weak, runs, timings));
        };
    }
    // The subscription lives exactly as long as the stream's source; the stream holds no
    // reference to the run, so that a closed run's channel can close and end the stream.
    auto sub = std::make_shared<FollowedRun>(run->subscribe(std::move(last_action)),
                                             RunStreamLoss{kPyAppHttpTarget, run_id});
    run.reset();
    std::vector<std::string> recorded;
    recorded.reserve(sub->subscription.events.size());
    for (const pyapp::RunEvent& e : sub->subscription.events) recorded.push_back(pyapp::run_event_json(e));
    sub->subscription.events.clear();
    SseSource source = run_sse_stream_next<std::string>(
        std::move(recorded), [sub] { return run_live_event_next(sub->subscription.live, sub->loss); },
        [](const std::string& json) -> Result<std::string> { return json; });
    co_return event_stream(std::move(source), timings.keep_alive);
}

asio::awaitable<http::Response> py_app_input(RunsRef runs, http::Request&, InputBody body, RunFollowTimings timings) {
    std::shared_ptr<pyapp::PyAppRun> run = runs->get_run(body.run_id);
    if (!run) co_return run_not_found_reply(body.run_id);
    auto sending = pyapp::send_input(std::move(run), std::move(body.text), timings.input_write);
    Result<void> sent = co_await std::move(sending);
    if (!sent) {
        auto [code, message] = input_error_code(sent.error());
        co_return error_reply(500, code, std::move(message));
    }
    json::Value reply = json::Value::object();
    reply["success"] = true;
    co_return json_reply(200, reply);
}

asio::awaitable<http::Response> py_app_status(RunsRef runs, http::Request& req) {
    const std::string& run_id = req.params["run_id"];
    std::shared_ptr<pyapp::PyAppRun> run = runs->get_run(run_id);
    if (run && run->exit_code()) run.reset();  // its `closed` is recorded: the run is over
    json::Value reply = json::Value::object();
    reply["alive"] = run != nullptr;
    if (run) {
        reply["appId"] = run->app_id;
        reply["mode"] = std::string(run_mode_text(run->headless));
    }
    reply["runId"] = run_id;
    reply["success"] = true;
    co_return json_reply(200, reply);
}

asio::awaitable<http::Response> py_app_stream_route(RunsRef runs, http::Request& req) {
    return py_app_stream(std::move(runs), req);
}
asio::awaitable<http::Response> py_app_input_route(RunsRef runs, http::Request& req, InputBody body) {
    return py_app_input(std::move(runs), req, std::move(body));
}

}  // namespace tavik::api::py_app
