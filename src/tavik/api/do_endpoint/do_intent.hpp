#pragma once
// POST /api/do: one free-text intent of the user turned into the run of an installed app, or
// into a new app made in the cloud and run. Signed in, the reply is always the preflight stream
// (which syncs first and decides afterwards); signed out, the intent is routed here and answered
// with the chosen app's run, or with the reason nothing runs. A dry run only reports the routing.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "tavik/api/event_stream.hpp"
#include "tavik/api/extract.hpp"
#include "tavik/api/request_records.hpp"
#include "tavik/http/message.hpp"
#include "tavik/json/value.hpp"
#include "tavik/pyapp/router.hpp"

namespace tavik::api::do_endpoint {

// {"action","highCandidates","matchedAppId","matchedName","score","success","tier"}: the best match
// unrounded, every candidate scored at `high` or more rounded to two decimals.
json::Value build_dry_run_reply(const pyapp::RouteResult& result, double high);

// The handler; `keep_alive` is the idle interval of the streams it answers with (tests shorten it).
boost::asio::awaitable<http::Response> do_intent(ApiContext ctx, DoBody body,
                                                 std::chrono::milliseconds keep_alive = kSseKeepAlive);

// The route's form: `with_body<DoBody>(ctx, do_intent_route)`.
boost::asio::awaitable<http::Response> do_intent_route(ApiContext ctx, http::Request& req, DoBody body);

}  // namespace tavik::api::do_endpoint
