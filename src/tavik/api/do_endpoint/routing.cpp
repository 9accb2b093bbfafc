/*
 * Scores an intent against a snapshot of the registered apps and turns the scores into the
 * policy's outcome. route_intent copies what it needs under the registry's lock, picks an
 * estimator and awaits the router. ask_do_policy then branches on the tier of that result and, at
 * the high tier, lets choose_high_match prefer the app the caller named. kHighScore is both handed
 * to the router and used as the bar for a named app, so the two uses have to change together.
 */
#include "tavik/api/do_endpoint/routing.hpp"

#include <memory>
#include <vector>

#include "tavik/log/log.hpp"
#include "tavik/state/app_state.hpp"

namespace tavik::api::do_endpoint {

namespace asio = boost::asio;

asio::awaitable<pyapp::RouteResult> route_intent(std::shared_ptr<state::AppState> state, std::string intent,
                                                 RouteLogNames names) {
    // The registry's lock is not held while the estimates run: it is a plain mutex, and the
    // candidates and the estimator's table are copies, so the apps may change meanwhile.
    std::vector<registry::PyAppEntry> entries;
    std::vector<pyapp::RouteCandidate> candidates;
    state->pyapp_registry().with([&](const registry::PyAppRegistry& reg) {
        const auto listed = reg.list();
        candidates = pyapp::headless_candidates(listed);
        entries.reserve(listed.size());
        // The listed pointers are followed only inside this callback; the copies are what the
        // estimator keeps once the lock is released.
        for (const auto* e : listed) entries.push_back(*e);
    });
    auto creating = pyapp::SubprocessEstimator::create_async(std::move(entries));
    Result<pyapp::SubprocessEstimator> created = co_await std::move(creating);
    std::unique_ptr<pyapp::Estimator> estimator;
    // A failed creation costs only the better estimate: the cause is logged and routing goes on
    // with the manifests.
    if (created) {
        estimator = std::make_unique<pyapp::SubprocessEstimator>(std::move(*created));
    } else {
        TLOG_WARN(names.warn_target, "SubprocessEstimator init failed, fallback to ManifestEstimator",
                  {"error", created.error()});
        estimator = std::make_unique<pyapp::ManifestEstimator>();
    }
    pyapp::IntentRouter router(std::move(estimator), kHighScore, 0.4);
    auto routing = router.route(std::move(intent), std::move(candidates));
    pyapp::RouteResult result = co_await std::move(routing);
    // `best` may be unset when nothing was scored, so 0.0 is logged in its place.
    TLOG_DEBUG("tavik::pyapp", names.routed_message, {"tier", pyapp::route_tier_name(result.tier)},
               {"best_score", result.best ? result.best->score : 0.0}, {"candidates", result.scored.size()});
    co_return result;
}

const pyapp::ScoredCandidate& choose_high_match(const pyapp::RouteResult& result,
                                                const std::optional<std::string>& app_id,
                                                const std::optional<std::string>& name) {
    // The explicit reference return type matters: plain deduction would copy the candidate and
    // leave the caller with a dangling reference. The result refers into `result`, which must
    // outlive it, and `best` must be set. The first match in the order of `scored` wins, not the
    // highest. With a wished app at 0.79 and the best at 0.9, the best is returned.
    auto first_strong = [&](auto&& same) -> const pyapp::ScoredCandidate& {
        for (const auto& c : result.scored)
            if (c.score >= kHighScore && same(c)) return c;
        return *result.best;
    };
    // Once an id is given the name is not consulted, even if no strong candidate has that id.
    if (app_id) return first_strong([&](const pyapp::ScoredCandidate& c) { return c.app_id == *app_id; });
    if (name) return first_strong([&](const pyapp::ScoredCandidate& c) { return c.app_name == *name; });
    return *result.best;
}

std::optional<pyapp::DoOutcome> ask_do_policy(const pyapp::RouteResult& result, const pyapp::DoContext& ctx,
                                              const std::optional<std::string>& app_id,
                                              const std::optional<std::string>& name) {
    // The caller's wishes choose among candidates only at the high tier; the middle tier takes the
    // best one, and a miss never reads `best`, which may be unset there.
    switch (result.tier) {
    case pyapp::RouteTier::High:
        return pyapp::DoPolicy::on_high(choose_high_match(result, app_id, name), ctx);
    case pyapp::RouteTier::Mid:
        return pyapp::DoPolicy::on_mid(*result.best, ctx);
    case pyapp::RouteTier::Miss:
        break;
    }
    return pyapp::DoPolicy::on_miss(ctx.request_text, name, ctx);
}

}  // namespace tavik::api::do_endpoint
