#pragma once
// POST /api/do: one free-text intent of the user turned into the run of an installed app, or
// into a new app made in the cloud and run. Signed in, the reply is always the preflight stream
// (which syncs first and decides afterwards); signed out, the intent is routed here and answered
// with the chosen app's run, or with the reason nothing runs. A dry run only reports the routing.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tavik/api/common/event_stream.hpp"
#include "tavik/api/common/extract.hpp"
#include "tavik/http/message.hpp"
#include "tavik/json/record.hpp"
#include "tavik/json/value.hpp"
#include "tavik/pyapp/router.hpp"

namespace tavik::api::do_endpoint {

// The query strings and JSON bodies of these routes, read by the adapters of extract.hpp: keys
// are camelCase and matched exactly, unknown keys skipped; "integer" fields are signed 64-bit,
// "count" fields unsigned 32-bit.

struct DoBody {
    std::string input;
    bool dry_run = false;
    std::optional<std::string> name;
    bool no_create = false;
    std::optional<std::string> model;
    std::optional<std::string> app_id;
};
constexpr auto json_record(json::tag<DoBody>) {
    return json::record<DoBody>("DoBody", json::required<&DoBody::input>("input"),
                                json::defaulted<&DoBody::dry_run>("dryRun"), json::optional<&DoBody::name>("name"),
                                json::defaulted<&DoBody::no_create>("noCreate"),
                                json::optional<&DoBody::model>("model"), json::optional<&DoBody::app_id>("appId"));
}

// {"action","highCandidates","matchedAppId","matchedName","score","success","tier"}: the best match
// unrounded, every candidate scored at `high` or more rounded to two decimals.
json::Value build_dry_run_reply(const pyapp::RouteResult& result, double high);

// The handler; `keep_alive` is the idle interval of the streams it answers with (tests shorten it).
boost::asio::awaitable<http::Response> do_intent(ApiContext ctx, DoBody body,
                                                 std::chrono::milliseconds keep_alive = kSseKeepAlive);

// The route's form: `with_body<DoBody>(ctx, do_intent_route)`.
boost::asio::awaitable<http::Response> do_intent_route(ApiContext ctx, http::Request& req, DoBody body);

}  // namespace tavik::api::do_endpoint
