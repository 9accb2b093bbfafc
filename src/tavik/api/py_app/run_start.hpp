#pragma once
// POST /api/py-app/run {appId, mode?, host?, input?}: checks the request against the app's entry
// and manifest, installs the app's environment when it is not yet, starts the driver and
// registers the run. 200 {"mode","runId","runToken","success":true}.
//
// The steps are separate functions so that other run starters can take the ones they share.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tavik/api/extract.hpp"
#include "tavik/api/request_records.hpp"
#include "tavik/records/run_context.hpp"
#include "tavik/registry/registry.hpp"

namespace tavik::api::py_app {

// "headless" / "desktop_foreground"; an absent mode is desktop_foreground; anything else,
// letter case included, is no mode (nullopt).
std::optional<bool> parse_run_mode(const std::optional<std::string>& mode);
std::string_view run_mode_text(bool headless);

// The context of a run started from this endpoint: the daemon's working and temporary
// directories, `lang` (else "zh"), a manual trigger on the given host.
records::CtxSnapshot manual_run_context(const std::optional<std::string>& lang, const std::string& host,
                                        const std::string& run_id, const std::string& app_id, json::Value input);

// Makes sure the app's environment is installed, under the app's lock, and stores the new
// install state into the registered entry only while it still holds the version it was built
// for. `entry` becomes the entry registered once the lock is held (a sync may have landed while
// the caller waited). A reply when the run cannot go on (404 when the app went meanwhile, 500
// from a failing ensure, 400 "pyapp.install_failed").
boost::asio::awaitable<std::optional<http::Response>> ensure_entry_installed(StateRef state, registry::PyAppEntry& entry);

boost::asio::awaitable<http::Response> py_app_run(StateRef state, http::Request& req, RunBody body);

}  // namespace tavik::api::py_app
