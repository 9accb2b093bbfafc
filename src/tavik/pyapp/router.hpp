#pragma once
// Intent routing: which installed app should take a free-text request, if any.
//
//     RouteResult r = co_await route_intent(registry, text, names);  // High ≥ 0.8, Mid ≥ 0.4, Miss
//     std::optional<DoOutcome> what = ask_do_policy(r, ctx, app_id, name);
//
// route_intent is these steps over the registry's apps:
//
//     auto candidates = headless_candidates(registry.list());
//     auto est = co_await SubprocessEstimator::create_async(copies);  // or ManifestEstimator
//     IntentRouter router(std::make_unique<SubprocessEstimator>(std::move(*est)));
//     RouteResult r = co_await router.route(text, candidates);
//
// The subprocess estimator runs each installed candidate's own `estimate` hook (or the fuzzy
// default) in the app's environment, all at once, each with a deadline of 2 s; a candidate
// whose child gives nothing usable keeps its manifest score.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavik/error.hpp"
#include "tavik/json/value.hpp"
#include "tavik/pyapp/runner.hpp"
#include "tavik/records/app_manifest.hpp"
#include "tavik/registry/registry.hpp"
#include "tavik/state/guarded.hpp"

namespace tavik::pyapp {

// The score from which a match is strong: the high tier, and the candidates a dry run lists.
inline constexpr double kHighScore = 0.8;

struct RouteCandidate {
    std::string app_id;
    std::string app_name;
    records::PyAppManifest manifest;  // a copy: routing waits, the registry may change meanwhile
};

struct ScoredCandidate {
    std::string app_id;
    std::string app_name;
    records::PyAppManifest manifest;
    double score = 0.0;
};

enum class RouteTier { High, Mid, Miss };
std::string_view route_tier_name(RouteTier tier);  // "High", "Mid", "Miss"

struct RouteResult {
    std::vector<ScoredCandidate> scored;  // highest first
    std::optional<ScoredCandidate> best;
    RouteTier tier = RouteTier::Miss;
};

// Entries that agree to be routed and may run headless, in listing order.
std::vector<RouteCandidate> headless_candidates(const std::vector<const registry::PyAppEntry*>& entries);

class Estimator {
public:
    virtual ~Estimator() = default;
    // One score per candidate, in candidate order; never fails.
    virtual boost::asio::awaitable<std::vector<ScoredCandidate>> estimate(std::string text,
                                                                          std::vector<RouteCandidate> candidates) = 0;
};

// 0.85 when the app's name occurs in the request or a trigger and the request contain one
// another (lower-cased), else 0.
class ManifestEstimator : public Estimator {
public:
    static std::vector<ScoredCandidate> score(std::string_view text, const std::vector<RouteCandidate>& candidates);
    boost::asio::awaitable<std::vector<ScoredCandidate>> estimate(std::string text,
                                                                  std::vector<RouteCandidate> candidates) override;
};

// The embedded estimate runner.
std::string_view estimate_runner_text();
// base64 of {"name":…,"triggers":[…]} (compact, in that order).
std::string estimate_manifest_arg(std::string_view name, const std::vector<std::string>& triggers);

class SubprocessEstimator : public Estimator {
public:
    SubprocessEstimator() = default;  // empty: scores every candidate by its manifest alone

    struct Row {
        std::filesystem::path script;
        std::filesystem::path venv;
        bool installed = false;
        std::string manifest_arg;
    };

    // Blocking: writes the runner file. Errors under "create estimate_runner.py tempfile" and
    // "write estimate_runner.py".
    static Result<SubprocessEstimator> create(const std::vector<const registry::PyAppEntry*>& entries,
                                              std::chrono::milliseconds deadline = std::chrono::seconds(2));
    // The same on the blocking pool, over copies of the entries (taken under the registry's lock).
    static boost::asio::awaitable<Result<SubprocessEstimator>> create_async(
        std::vector<registry::PyAppEntry> entries, std::chrono::milliseconds deadline = std::chrono::seconds(2));

    boost::asio::awaitable<std::vector<ScoredCandidate>> estimate(std::string text,
                                                                  std::vector<RouteCandidate> candidates) override;

    const std::filesystem::path& runner_path() const { return runner_->path(); }

private:
    std::unordered_map<std::string, Row> table_;
    std::shared_ptr<ScriptFile> runner_;  // shared with the children in flight
    std::chrono::milliseconds deadline_{2000};
};

class IntentRouter {
public:
    explicit IntentRouter(std::unique_ptr<Estimator> estimator, double high = kHighScore, double mid = 0.4)
        : estimator_(std::move(estimator)), high_(high), mid_(mid) {}
    boost::asio::awaitable<RouteResult> route(std::string text, std::vector<RouteCandidate> candidates);

    // Sorting and the tier, without estimating: stable, by `>`, non-finite scores as 0.
    RouteResult rank(std::vector<ScoredCandidate> scored) const;

private:
    std::unique_ptr<Estimator> estimator_;
    double high_, mid_;
};

struct DoContext {
    std::string request_text;
    bool no_create = false;
};
struct DoRun {
    std::string app_id;
    std::string app_name;
    json::Value input;  // the request text as a JSON string
};
struct DoCreateAndRun {
    std::string name;
    std::string request_text;
    json::Value input;
};
using DoOutcome = std::variant<DoRun, DoCreateAndRun>;

// Lower-cased, split at White_Space, the first four words joined with "-", and only letters,
// digits and "-" kept; may be empty.
std::string new_app_name(std::string_view request);

struct DoPolicy {
    static std::optional<DoOutcome> on_high(const ScoredCandidate& chosen, const DoContext& ctx);
    static std::optional<DoOutcome> on_mid(const ScoredCandidate& best, const DoContext& ctx);
    static std::optional<DoOutcome> on_miss(std::string_view text, std::optional<std::string> name,
                                            const DoContext& ctx);
};

// Where route_intent logs, for each of its callers (the signed-out intent and the preflight
// stream after its sync).
struct RouteLogNames {
    std::string_view warn_target;     // of the estimator fallback
    std::string_view routed_message;  // DEBUG event on tavik::pyapp
};

// Scores the intent against every app that may run headless: each app's own estimate hook when
// the subprocess estimator can be built, else its manifest. Never fails. The registry outlives
// the call; its lock is held only to copy the apps.
boost::asio::awaitable<RouteResult> route_intent(const state::Guarded<registry::PyAppRegistry>& registry,
                                                 std::string intent, RouteLogNames names);

// At the high tier: the wished app among the strong matches (`app_id` first, then `name`, each
// byte for byte), else the best.
const ScoredCandidate& choose_high_match(const RouteResult& result, const std::optional<std::string>& app_id,
                                         const std::optional<std::string>& name);

// The policy's outcome for the tier; nullopt when nothing fits and nothing may be created. The
// policy's steps cannot fail, so there is no error to hand on.
std::optional<DoOutcome> ask_do_policy(const RouteResult& result, const DoContext& ctx,
                                       const std::optional<std::string>& app_id,
                                       const std::optional<std::string>& name);

}  // namespace tavik::pyapp
