#pragma once
// A new app for an intent, in one stream: created in the cloud, its code generated there (the
// pieces passed on as they come), fetched, installed and registered here, then run headless
// with the intent as its input and its events passed on until it ends. Any failure ends the
// stream with one stream-level "failed" event. Apps created in the cloud are never deleted here.
//
// The preflight stream runs the same steps for its new-app branch, with the differences that
// `NewAppOptions` names.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tavik/api/common/event_stream.hpp"
#include "tavik/api/common/extract.hpp"
#include "tavik/api/do_endpoint/intent_events.hpp"
#include "tavik/json/value.hpp"
#include "tavik/records/cloud_app_detail.hpp"
#include "tavik/seed/rest_client.hpp"

namespace tavik::api::do_endpoint {

inline constexpr std::string_view kCreateRunLog = "tavik::http::do_endpoint::sse_create_run";

struct NewAppOptions {
    bool creating_event = true;  // {"name","phase":"creating"} first
    bool log_failures = true;    // a WARN beside each failed step's "failed" event
    // Where the created app's detail gives its version id.
    records::VersionLookup version = records::kNewAppVersion;
};

struct NewAppRequest {
    std::string name;    // may be empty
    std::string prompt;  // the intent, which the cloud generates the app from
    json::Value input;   // the run's input (the intent as a JSON string)
    std::optional<std::string> model;
};

// The app id of a create reply: its "id" when the object has that member, else its "appId"; a
// JSON string as it is, an integer of the signed 64-bit range in decimal; nothing otherwise or
// when empty.
std::optional<std::string> created_app_id(const json::Value& reply);

// Runs the steps, sending their events; ends after the run's terminal event or the first failure.
boost::asio::awaitable<void> run_new_app_steps(const IntentSink& out, ApiContext ctx, seed::SeedRestClient client,
                                               NewAppRequest request, NewAppOptions options);

SseSource do_sse_create_run(ApiContext ctx, seed::SeedRestClient client, NewAppRequest request);

}  // namespace tavik::api::do_endpoint
