#pragma once
// Headless runs of installed apps for an intent: the one run start that every intent stream uses
// (pyapp/run_start.hpp, followed by the run's exit waiter and a subscription to its events), and
// the reply of a run of a chosen app.
//
// A run started here has no input but its context: its standard input is closed at once and it
// is stopped 5 s later. Its exit waiter records `closed` and then takes the run out of the run
// table (token first), so a run whose client left is not kept with a live token.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tavik/api/common/event_stream.hpp"
#include "tavik/api/common/extract.hpp"
#include "tavik/error.hpp"
#include "tavik/http/message.hpp"
#include "tavik/json/value.hpp"
#include "tavik/pyapp/run_events.hpp"
#include "tavik/pyapp/run_start.hpp"
#include "tavik/records/run_context.hpp"
#include "tavik/registry/registry.hpp"

namespace tavik::api::do_endpoint {

inline constexpr std::string_view kRunHelperLog = "tavik::http::do_endpoint::run_helper";

// The context of a headless intent run: workdir and tempdir of this moment ("" when unreadable),
// the configured language or "en", "UTC", host "headless" without a GUI, trigger "do". The run
// id and app id are the run start's to fill in.
records::CtxSnapshot headless_ctx(const state::AppState& state, json::Value input);

struct HeadlessRun {
    std::string run_id;
    pyapp::RunSubscription subscription;  // recorded events, then the live ones
};

// Starts the installed app `app_id` in headless mode, with its exit waiter, and subscribes to its
// events. A failed install of its environment is logged here; the caller answers each refusal.
boost::asio::awaitable<std::expected<HeadlessRun, pyapp::RunStartError>> start_headless_run(
    ApiContext ctx, std::string app_id, json::Value input, pyapp::BeforeSpawn before_spawn = {});

// The same for an entry its caller has just installed and registered: only the driver's start
// can fail, and nothing is registered then.
boost::asio::awaitable<Result<HeadlessRun>> launch_headless_run(ApiContext ctx, registry::PyAppEntry entry,
                                                                json::Value input, pyapp::BeforeSpawn before_spawn);

// The reply to a run of the chosen app: its event stream ("running" with the run id, then the
// run's events), or a coded error when the app is unknown, cannot run, is not installed or
// does not start.
boost::asio::awaitable<http::Response> run_headless(ApiContext ctx, std::string app_id, std::string name,
                                                    json::Value input,
                                                    std::chrono::milliseconds keep_alive = kSseKeepAlive);

}  // namespace tavik::api::do_endpoint
