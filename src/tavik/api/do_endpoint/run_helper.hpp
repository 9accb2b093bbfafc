#pragma once
// Headless runs of installed apps for an intent: the install step, the one run start that every
// intent stream uses, and the reply of a run of a chosen app.
//
// A run started here has no input but its context: its standard input is closed at once and it
// is stopped 5 s later. Its exit waiter records `closed` and then takes the run out of the
// state (token first), so a run whose client left is not kept with a live token.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tavik/error.hpp"
#include "tavik/api/event_stream.hpp"
#include "tavik/http/message.hpp"
#include "tavik/json/value.hpp"
#include "tavik/pyapp/run_events.hpp"
#include "tavik/records/run_context.hpp"
#include "tavik/registry/registry.hpp"

namespace tavik::state {
class AppState;
}

namespace tavik::api::do_endpoint {

inline constexpr std::string_view kRunHelperLog = "tavik::http::do_endpoint::run_helper";

// The context of a headless intent run: workdir and tempdir of this moment ("" when unreadable),
// the configured language or "en", "UTC", host "headless" without a GUI, trigger "do".
records::CtxSnapshot headless_ctx(const state::AppState& state, const std::string& run_id, const std::string& app_id,
                                  json::Value input);

// The entry with its environment installed when it was not yet: under the app's lock, and only
// the install state is stored back (while the app still holds the same version). A failed install
// is logged and the entry comes back as it was.
boost::asio::awaitable<registry::PyAppEntry> ensure_installed(std::shared_ptr<state::AppState> state,
                                                              registry::PyAppEntry entry);

struct StartedRun {
    std::string run_id;
    pyapp::RunSubscription subscription;  // recorded events, then the live ones
};

// Called with the new run id right before the driver starts (the streams announce the run there).
using BeforeSpawn = std::function<boost::asio::awaitable<void>(const std::string& run_id)>;

// Draws the run id and token, builds the context, starts the driver in headless mode, registers
// the run, starts its exit waiter and subscribes to its events. Fails only when the driver does
// not start; nothing is registered then.
boost::asio::awaitable<Result<StartedRun>> start_headless_run(std::shared_ptr<state::AppState> state,
                                                              registry::PyAppEntry entry, json::Value input,
                                                              BeforeSpawn before_spawn = {});

// The reply to a run of the chosen app: its event stream ("running" with the run id, then the
// run's events), or a coded error when the app is unknown, cannot run, is not installed or
// does not start.
boost::asio::awaitable<http::Response> run_headless(std::shared_ptr<state::AppState> state, std::string app_id,
                                              std::string name, json::Value input,
                                              std::chrono::milliseconds keep_alive = kSseKeepAlive);

}  // namespace tavik::api::do_endpoint
