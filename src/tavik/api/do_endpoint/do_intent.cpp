/*
 * Decides what becomes of one free-text intent: an error reply, a dry-run report, the run of an
 * installed app, or the making of a new one. A signed-in request that is not a dry run leaves
 * early for the preflight stream. The others are scored by route_intent against the registry, and
 * a dry run reports that score, while ask_do_policy turns it into an outcome for the rest. The
 * body's strings are moved out on the branch that uses them, so nothing may read them after such a
 * branch.
 */
#include "tavik/api/do_endpoint/do_intent.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <variant>

#include "tavik/api/common/error_reply.hpp"
#include "tavik/api/do_endpoint/run_helper.hpp"
#include "tavik/api/do_endpoint/sse_create_run.hpp"
#include "tavik/api/do_endpoint/sse_preflight.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/log/log.hpp"
#include "tavik/pyapp/preflight.hpp"
#include "tavik/state/app_state.hpp"
#include "tavik/text/unicode.hpp"

namespace tavik::api::do_endpoint {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kDoLog = "tavik::http::do_endpoint";

// The switch has no default, so a compiler can warn when a tier is added; Miss and a value outside
// the enum both end at the last return.
std::string_view tier_lower(pyapp::RouteTier tier) {
    switch (tier) {
    case pyapp::RouteTier::High:
        return "high";
    case pyapp::RouteTier::Mid:
        return "mid";
    case pyapp::RouteTier::Miss:
        break;
    }
    return "miss";
}

}  // namespace

json::Value build_dry_run_reply(const pyapp::RouteResult& result, double high) {
    json::Value candidates = json::Value::array();
    for (const auto& c : result.scored) {
        // Written as a negated comparison so that a NaN score is left out too; "score < high"
        // would let it through.
        if (!(c.score >= high)) continue;
        // Rounding is for display and comes after the threshold test: 0.8567 becomes 85.67, then
        // 86, then 0.86. With a high of 0.8, a score of 0.797 is dropped although it would round
        // to 0.8.
        candidates.push_back(
            {{"appId", c.app_id}, {"name", c.app_name}, {"score", std::round(c.score * 100.0) / 100.0}});
    }
    // The action follows the tier alone and ignores no_create and the caller's wished app, so it
    // tells how the intent scored, not what a real request with those fields would do.
    json::Value reply = {{"action", result.tier == pyapp::RouteTier::High ? "run" : "create"},
                         {"highCandidates", std::move(candidates)},
                         {"score", result.best ? result.best->score : 0.0},
                         {"success", true},
                         {"tier", tier_lower(result.tier)}};
    // Both match fields are null when nothing was scored, while the score is then 0.0; score and
    // best come unrounded from the same candidate.
    reply["matchedAppId"] = result.best ? json::Value(result.best->app_id) : json::Value();
    reply["matchedName"] = result.best ? json::Value(result.best->app_name) : json::Value();
    return reply;
}

// The steps: sync (signed in: the preflight stream does all of them), route, then run the chosen
// app (its install is the run start's) or create one.
asio::awaitable<http::Response> do_intent(ApiContext ctx, DoBody body, std::chrono::milliseconds keep_alive) {
    const std::string intent(text::trim_white_space(body.input));
    if (intent.empty()) co_return error_reply(400, "do.empty_input", i18n::localize("cli.do.intent_required"));
    TLOG_DEBUG("tavik::http", "POST /api/do", {"input", intent}, {"dry_run", body.dry_run},
               {"no_create", body.no_create});

    const StateRef& state = ctx.state;
    // The client is taken out as a value, so this request goes on with the one it saw here even if
    // the sign-in changes later.
    if (std::optional<seed::SeedRestClient> client = state->intent_client().get()) {
        if (!body.dry_run) {
            PreflightRequest request{intent, std::move(body.app_id), std::move(body.name), std::move(body.model),
                                     body.no_create};
            co_return event_stream(do_sse_preflight(ctx, std::move(*client), std::move(request)), keep_alive);
        }
        // A dry run syncs as well, so that its routing sees the apps a real request would see. The
        // outcome is logged and not checked: failed apps do not stop the routing.
        auto syncing = pyapp::preflight_sync_apps(std::move(*client), state->pyapp_registry(), std::nullopt);
        const pyapp::PreflightOutcome synced = co_await std::move(syncing);
        TLOG_INFO("tavik::http", "preflight sync done (dry-run path)", {"synced", synced.synced.size()},
                  {"skipped", synced.skipped.size()}, {"failed", synced.failed.size()});
    }

    const pyapp::RouteLogNames names{kDoLog, "Router result"};
    auto routing = pyapp::route_intent(state->pyapp_registry(), intent, names);
    const pyapp::RouteResult routed = co_await std::move(routing);
    // Must come before the policy, which could answer 404; a dry run reports a miss as a normal
    // 200.
    if (body.dry_run) co_return json_reply(200, build_dry_run_reply(routed, pyapp::kHighScore));

    const pyapp::DoContext do_ctx{intent, body.no_create};
    // The wished id and name are passed by reference and only read here; the choice comes back as
    // a run, a creation, or nothing.
    std::optional<pyapp::DoOutcome> outcome = pyapp::ask_do_policy(routed, do_ctx, body.app_id, body.name);
    // No outcome means that no app fits and creation is forbidden. This is answered before the
    // sign-in check, so a signed-out caller with no_create gets 404 and not 401.
    if (!outcome) co_return error_reply(404, "do.no_match", i18n::localize("cli.do.no_create"));
    if (auto* run = std::get_if<pyapp::DoRun>(&*outcome)) {
        TLOG_INFO("tavik::http", "POST /api/do → Run", {"app_id", run->app_id}, {"name", run->app_name});
        auto running = run_headless(ctx, std::move(run->app_id), std::move(run->app_name), std::move(run->input),
                                    keep_alive);
        co_return co_await std::move(running);
    }
    auto& create = std::get<pyapp::DoCreateAndRun>(*outcome);
    TLOG_INFO("tavik::http", "POST /api/do → CreateAndRun", {"name", create.name});
    // A sign-in may have landed while the apps were being scored.
    std::optional<seed::SeedRestClient> client = state->intent_client().get();
    // Creating needs the cloud, so a caller still signed out is refused here, while running an
    // installed app above needs no sign-in.
    if (!client) co_return error_reply(401, "do.not_logged_in", i18n::localize("apps.error.not_logged_in"));
    NewAppRequest request{std::move(create.name), std::move(create.request_text), std::move(create.input),
                          std::move(body.model)};
    co_return event_stream(do_sse_create_run(ctx, std::move(*client), std::move(request)), keep_alive);
}

// Exists because the route adapter passes the request and has no keep_alive; the default interval
// applies here.
asio::awaitable<http::Response> do_intent_route(ApiContext ctx, http::Request&, DoBody body) {
    auto handling = do_intent(std::move(ctx), std::move(body));
    co_return co_await std::move(handling);
}

}  // namespace tavik::api::do_endpoint
