#pragma once
// Routing an intent over the installed apps and asking the policy what to do about it, for the
// two callers that do it: the intent endpoint (signed out, or a dry run) and the preflight
// stream after its sync. They differ only in the names they log under.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tavik/pyapp/router.hpp"

namespace tavik::state {
class AppState;
}

namespace tavik::api::do_endpoint {

struct RouteLogNames {
    std::string_view warn_target;     // of the estimator fallback and policy warnings
    std::string_view routed_message;  // DEBUG event on tavik::pyapp
};

inline constexpr double kHighScore = 0.8;

// Scores the intent against every app that may run headless: each app's own estimate hook when
// the subprocess estimator can be built, else its manifest. Never fails.
boost::asio::awaitable<pyapp::RouteResult> route_intent(std::shared_ptr<state::AppState> state, std::string intent,
                                                        RouteLogNames names);

// At the high tier: the wished app among the strong matches (`app_id` first, then `name`, each
// byte for byte), else the best.
const pyapp::ScoredCandidate& choose_high_match(const pyapp::RouteResult& result,
                                                const std::optional<std::string>& app_id,
                                                const std::optional<std::string>& name);

// The policy's outcome for the tier; nullopt when nothing fits and nothing may be created. The
// policy's steps cannot fail, so there is no error to hand on.
std::optional<pyapp::DoOutcome> ask_do_policy(const pyapp::RouteResult& result, const pyapp::DoContext& ctx,
                                              const std::optional<std::string>& app_id,
                                              const std::optional<std::string>& name);

}  // namespace tavik::api::do_endpoint
