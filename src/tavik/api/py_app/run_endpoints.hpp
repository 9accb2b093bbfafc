#pragma once
// Following a registered run: its event stream, its standard input and whether it is registered.
//
//   GET  /api/py-app/stream/{run_id}   text/event-stream: "data: <RunEvent>\n\n" frames, the
//                                      recorded events first, then the live ones; ":\n\n" when
//                                      idle; the body ends once the run's live channel closes.
//   POST /api/py-app/input {runId,text}  -> {"success":true}
//   GET  /api/py-app/status/{run_id}   -> {"alive":…,"appId"?,"mode"?,"runId","success":true}
//
// A desktop_foreground run lives only while someone follows it: when its last stream goes, the
// lifeline watchdog waits the grace period and closes the run unless a stream came back.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tavik/api/common/event_stream.hpp"
#include "tavik/api/common/extract.hpp"
#include "tavik/json/record.hpp"
#include "tavik/pyapp/runner.hpp"

namespace tavik::api::py_app {

// The query strings and JSON bodies of these routes, read by the adapters of extract.hpp: keys
// are camelCase and matched exactly, unknown keys skipped; "integer" fields are signed 64-bit,
// "count" fields unsigned 32-bit.

struct InputBody {
    std::string run_id;
    std::string text;
};
constexpr auto json_record(json::tag<InputBody>) {
    return json::record<InputBody>("InputBody", json::required<&InputBody::run_id>("runId"),
                                   json::required<&InputBody::text>("text"));
}

// The waits of these endpoints; tests shorten them.
struct RunFollowTimings {
    std::chrono::milliseconds lifeline_grace{10'000};
    std::chrono::milliseconds keep_alive = kSseKeepAlive;
    std::chrono::milliseconds input_write{5'000};  // a child that does not take its input by then fails it
    pyapp::StopTimings stop;
};

boost::asio::awaitable<http::Response> py_app_stream(RunsRef runs, http::Request& req, RunFollowTimings timings = {});
boost::asio::awaitable<http::Response> py_app_input(RunsRef runs, http::Request& req, InputBody body,
                                                    RunFollowTimings timings = {});
boost::asio::awaitable<http::Response> py_app_status(RunsRef runs, http::Request& req);
// The two above with the default timings, as the routes take them.
boost::asio::awaitable<http::Response> py_app_stream_route(RunsRef runs, http::Request& req);
boost::asio::awaitable<http::Response> py_app_input_route(RunsRef runs, http::Request& req, InputBody body);

// Sleeps the grace period, then closes the run when it is still registered and nobody follows it.
boost::asio::awaitable<void> lifeline_watchdog(std::string run_id, std::weak_ptr<pyapp::PyAppRun> run, RunsRef runs,
                                               RunFollowTimings timings);

}  // namespace tavik::api::py_app
