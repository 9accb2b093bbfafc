/*
 * Scores the installed apps against a request and turns the best score into a decision: run an
 * app, create a new one, or neither. route_intent copies entries and candidates out of the
 * registry, picks an estimator and hands both to IntentRouter, which sorts the scores and assigns
 * a tier; ask_do_policy maps the tier to an outcome. SubprocessEstimator starts from the keyword
 * scores and replaces those for which a child process delivers a number, so a child that fails or
 * is late leaves the keyword score standing. The children run concurrently and report through a
 * queue, tagged with the candidate's position.
 */
#include "tavik/pyapp/router.hpp"

#include <signal.h>

#include <algorithm>
#include <cmath>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "tavik/async/blocking.hpp"
#include "tavik/async/queue.hpp"
#include "tavik/async/task.hpp"
#include "tavik/json/writer.hpp"
#include "tavik/log/log.hpp"
#include "tavik/proc/child.hpp"
#include "tavik/pyapp/keyword_score.hpp"
#include "tavik/pyapp/venv.hpp"
#include "tavik/text/base64.hpp"
#include "tavik/text/unicode.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::pyapp {

namespace detail {
// A const at namespace scope has internal linkage by default; extern makes this refer to the one
// definition in another translation unit.
extern const std::string_view kEstimateRunnerScript;
}

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kRouterLog = "tavik::pyapp::router";

// Reads until the pipe reports an end or an error. as_tuple delivers that as a value; without it
// the normal end of file would be thrown as an exception and the text lost.
asio::awaitable<std::string> drain_estimate_pipe(asio::posix::stream_descriptor& pipe) {
    std::string all;
    char buf[4096];
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        // Appended before the error is looked at, so bytes that arrive together with the final
        // condition are kept.
        all.append(buf, n);
        if (ec) break;  // the end, or an error: what came so far is all there is
    }
    co_return all;
}

struct EstimateOutput {
    // A value other than 0, so an output that was never filled in can't pass for a successful run.
    int status = -1;
    std::string out;
};

// Both pipes are drained at the same time. Reading them in turn could hang: a child that fills the
// pipe nobody reads blocks on its write and never closes the other. The error output is read only
// for that reason and then dropped. The child is held by reference and must outlive this
// coroutine.
asio::awaitable<std::optional<EstimateOutput>> collect_estimate(proc::Child& child) {
    auto both = drain_estimate_pipe(child.stdout_pipe()) && drain_estimate_pipe(child.stderr_pipe());
    auto [out, err] = co_await std::move(both);
    auto status = co_await child.wait();
    if (!status) co_return std::nullopt;
    co_return EstimateOutput{*status, std::move(out)};
}

// Takes the child by value, so the coroutine owns it and can run on after the estimate that
// started it has returned.
asio::awaitable<void> reap_estimate_child(proc::Child child) {
    auto waited = co_await child.wait();
    (void)waited;  // only the reaping matters here
}

// The score a runner child printed, or nothing.
std::optional<double> score_from_output(const EstimateOutput& got) {
    // Demands exit status 0 and an output that is, once trimmed, a single JSON object with a
    // numeric "score". So {"score":0.7} with a line end gives 0.7, while {"score":"0.7"}, or the
    // same object after another printed line, gives nothing.
    if (got.status != 0 || !text::is_valid_utf8(got.out)) return std::nullopt;
    auto value = json::parse_value(text::trim_white_space(got.out));
    if (!value || !value->is_object()) return std::nullopt;
    auto it = value->find("score");
    if (it == value->end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// Runs one child and returns its score. A missing interpreter, a failed spawn, a passed deadline
// and an unusable output all come back as nothing, so the caller needs no error path.
asio::awaitable<std::optional<double>> estimate_one(fs::path python, std::vector<std::string> args,
                                                    std::chrono::milliseconds deadline) {
    std::error_code ec;
    if (!fs::is_regular_file(python, ec)) co_return std::nullopt;
    proc::ChildSpec spec;
    spec.exe = python.string();
    spec.args = proc::python_args(std::move(args));
    spec.env = proc::python_child_env({{"PYTHONIOENCODING", "utf-8"}, {"PYTHONUTF8", "1"}, {"PYTHONUNBUFFERED", "1"}});
    // A group of its own lets the kill below reach processes that the script has started as well,
    // without touching this process.
    spec.own_process_group = true;
    auto ex = co_await asio::this_coro::executor;
    auto child = proc::Child::spawn(ex, spec);
    if (!child) co_return std::nullopt;
    asio::steady_timer timer(ex);
    // The time runs from here, after the spawn, so it covers the child's run and the reading of
    // its output.
    timer.expires_after(deadline);
    auto collect = collect_estimate(*child);
    auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The first side to succeed wins and the other is cancelled; index 1 is the timer. The
    // operator returns only when both sides have ended, so nothing refers to the child any longer
    // when it is moved away below.
    auto done = co_await (std::move(collect) || std::move(expiry));
    if (done.index() == 1) {
        // Past its deadline: it is not waited for, but neither left running nor left a zombie.
        (void)child->kill_group(SIGKILL);
        (void)async::spawn(ex, kRouterLog, reap_estimate_child(std::move(*child)));
        co_return std::nullopt;
    }
    auto& got = std::get<0>(done);
    if (!got) co_return std::nullopt;
    co_return score_from_output(*got);
}

using ScoreItem = std::pair<std::size_t, std::optional<double>>;

// Sends an item even when there is no score, because the receiver counts one item for each started
// task. The runner isn't used in the body; holding it keeps the script file object alive for as
// long as a child may need it.
asio::awaitable<void> estimate_into(async::QueueSender<ScoreItem> results, std::size_t index, fs::path python,
                                    std::vector<std::string> args, std::chrono::milliseconds deadline,
                                    std::shared_ptr<ScriptFile> runner) {
    auto one = estimate_one(std::move(python), std::move(args), deadline);
    std::optional<double> score = co_await std::move(one);
    auto sent = results.send(ScoreItem{index, score});
    (void)co_await std::move(sent);  // a receiver that is gone no longer needs it
}

// Applied before sorting: a NaN compares false with everything and would break the ordering that
// the sort requires.
double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

}  // namespace

std::string_view route_tier_name(RouteTier tier) {
    switch (tier) {
    case RouteTier::High:
        return "High";
    case RouteTier::Mid:
        return "Mid";
    case RouteTier::Miss:
        return "Miss";
    }
    // Reached only by a value outside the enumeration, which is named like a miss.
    return "Miss";
}

// Keeps the order of the entries, which later decides between equal scores. The candidates are
// copies, so they stay valid after the registry is unlocked.
std::vector<RouteCandidate> headless_candidates(const std::vector<const registry::PyAppEntry*>& entries) {
    std::vector<RouteCandidate> out;
    for (const auto* e : entries)
        if (e->manifest.routable && registry::allows(e->manifest, "headless"))
            out.push_back(RouteCandidate{e->app_id, e->name, e->manifest});
    return out;
}

// Gives one result for each candidate, in the same order; SubprocessEstimator relies on that when
// it writes a score back by index. The text is lowered once here instead of once for each
// candidate.
std::vector<ScoredCandidate> ManifestEstimator::score(std::string_view text,
                                                      const std::vector<RouteCandidate>& candidates) {
    const std::string lower = text::to_lower(text);
    std::vector<ScoredCandidate> out;
    out.reserve(candidates.size());
    for (const auto& c : candidates)
        out.push_back(ScoredCandidate{c.app_id, c.app_name, c.manifest,
                                      keyword_match_score_one(lower, c.app_name, c.manifest.triggers)});
    return out;
}

asio::awaitable<std::vector<ScoredCandidate>> ManifestEstimator::estimate(std::string text,
                                                                          std::vector<RouteCandidate> candidates) {
    co_return score(text, candidates);
}

std::string_view estimate_runner_text() { return detail::kEstimateRunnerScript; }

// Builds {"name":...,"triggers":[...]} and encodes it in base64, so quotes, spaces and non-ASCII
// characters pass through the command line as one plain argument.
std::string estimate_manifest_arg(std::string_view name, const std::vector<std::string>& triggers) {
    json::Writer w;
    w.begin_object();
    w.key("name");
    w.string(name);
    w.key("triggers");
    w.begin_array();
    for (const auto& t : triggers) w.string(t);
    w.end_array();
    w.end_object();
    return text::base64_encode(w.str());
}

// Copies into table_ what a child will need, so later changes in the registry don't affect this
// estimator. Of two entries with the same id the last one stays. It also writes the runner script
// to disk, the one step that can fail, and therefore blocks; coroutines use create_async.
Result<SubprocessEstimator> SubprocessEstimator::create(const std::vector<const registry::PyAppEntry*>& entries,
                                                        std::chrono::milliseconds deadline) {
    SubprocessEstimator est;
    est.deadline_ = deadline;
    for (const auto* e : entries)
        est.table_[e->app_id] = Row{e->script_path, e->env_path,
                                    std::holds_alternative<registry::InstallInstalled>(e->status),
                                    estimate_manifest_arg(e->name, e->manifest.triggers)};
    auto runner = create_temp_script("estimate", "estimate_runner.py", detail::kEstimateRunnerScript);
    if (!runner) return std::unexpected(std::move(runner).error());
    est.runner_ = std::make_shared<ScriptFile>(std::move(*runner));
    return est;
}

asio::awaitable<Result<SubprocessEstimator>> SubprocessEstimator::create_async(
    std::vector<registry::PyAppEntry> entries, std::chrono::milliseconds deadline) {
    // The closure owns the entries, and the pointers listed inside refer to those, so they stay
    // valid until create returns.
    auto creating = async::run_blocking<Result<SubprocessEstimator>>([entries = std::move(entries), deadline] {
        std::vector<const registry::PyAppEntry*> listed;
        for (const auto& e : entries) listed.push_back(&e);
        return create(listed, deadline);
    });
    co_return co_await std::move(creating);
}

// Starts a child for each installed candidate, all at once, so the wait is about that of the
// slowest child and not the sum. Each result overwrites the keyword score computed first.
asio::awaitable<std::vector<ScoredCandidate>> SubprocessEstimator::estimate(std::string text,
                                                                            std::vector<RouteCandidate> candidates) {
    std::vector<ScoredCandidate> scored = ManifestEstimator::score(text, candidates);
    auto ex = co_await asio::this_coro::executor;
    // Room for one item from each candidate, so no task has to wait to send. The minimum of 1
    // covers an empty candidate list.
    auto [tx, rx] = async::make_queue<ScoreItem>(ex, std::max<std::size_t>(candidates.size(), 1));
    std::size_t started = 0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        auto row = table_.find(candidates[i].app_id);
        // An app that isn't in the table or isn't installed gets no child and keeps its keyword
        // score.
        if (row == table_.end() || !row->second.installed) continue;
        const Row& r = row->second;
        std::vector<std::string> args = {runner_->path().string(), r.script.string(), text, "--manifest",
                                         r.manifest_arg};
        // The function wants the app directory, which is the parent of the venv path.
        fs::path python = venv_python_path(candidates[i].app_id, r.venv.parent_path());
        (void)async::spawn(ex, kRouterLog,
                           estimate_into(tx, i, std::move(python), std::move(args), deadline_, runner_));
        ++started;
    }
    tx = {};  // only the tasks hold senders now: the queue ends when the last is done
    // Items arrive in the order the children finish, so the index carries each score home: {2,
    // 0.8} sets the third candidate. An item without a score changes nothing. The queue can also
    // end early, if a task stops without sending, and then the loop ends too.
    for (std::size_t got = 0; got < started; ++got) {
        auto item = co_await rx.recv();
        if (!item) break;
        if (item->second) scored[item->first].score = *item->second;
    }
    co_return scored;
}

// The sort is stable, so equal scores keep the candidates' order and the choice is repeatable.
// Both thresholds are inclusive: with a mid threshold of 0.4 and a higher one for High, 0.4 is Mid
// and 0.39 is Miss. best is empty only when there are no candidates; a Miss may still carry one.
RouteResult IntentRouter::rank(std::vector<ScoredCandidate> scored) const {
    for (auto& s : scored) s.score = finite_or_zero(s.score);
    std::stable_sort(scored.begin(), scored.end(),
                     [](const ScoredCandidate& a, const ScoredCandidate& b) { return a.score > b.score; });
    RouteResult r;
    r.scored = std::move(scored);
    if (!r.scored.empty()) r.best = r.scored.front();
    if (!r.best)
        r.tier = RouteTier::Miss;
    else if (r.best->score >= high_)
        r.tier = RouteTier::High;
    else if (r.best->score >= mid_)
        r.tier = RouteTier::Mid;
    else
        r.tier = RouteTier::Miss;
    return r;
}

asio::awaitable<RouteResult> IntentRouter::route(std::string text, std::vector<RouteCandidate> candidates) {
    auto estimating = estimator_->estimate(std::move(text), std::move(candidates));
    auto scored = co_await std::move(estimating);
    co_return rank(std::move(scored));
}

// Makes a name from the first four words in lower case, joined by hyphens, then drops what is
// neither a letter, a number nor a hyphen. "Make me a PDF, please" becomes "make-me-a-pdf". The
// result can be empty: "!!!" leaves nothing.
std::string new_app_name(std::string_view request) {
    const std::string lower = text::to_lower(request);
    std::vector<std::string> words;
    std::string current;
    const auto* s = reinterpret_cast<const std::uint8_t*>(lower.data());
    const auto len = static_cast<std::int32_t>(lower.size());
    for (std::int32_t i = 0; i < len;) {
        const std::int32_t start = i;
        UChar32 c;
        // Advances i past one character and sets c negative for malformed bytes. Those stay in the
        // word for now and are dropped by the second pass.
        U8_NEXT(s, i, len, c);
        if (c >= 0 && text::is_white_space(static_cast<char32_t>(c))) {
            if (!current.empty()) words.push_back(std::move(current));
            current.clear();
        } else {
            current.append(lower, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
        }
    }
    if (!current.empty()) words.push_back(std::move(current));
    if (words.size() > 4) words.resize(4);
    std::string joined;
    for (std::size_t w = 0; w < words.size(); ++w) {
        if (w) joined += '-';
        joined += words[w];
    }
    std::string kept;
    const auto* j = reinterpret_cast<const std::uint8_t*>(joined.data());
    const auto jlen = static_cast<std::int32_t>(joined.size());
    for (std::int32_t i = 0; i < jlen;) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(j, i, jlen, c);
        if (c < 0) continue;
        const auto cat = u_charType(c);
        // The alphabetic property doesn't cover decimal digits, so numbers are admitted by their
        // category. Hyphens are kept wherever they came from, so a word like "to-do" stays whole.
        const bool numeric = cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
        if (c == '-' || numeric || u_hasBinaryProperty(c, UCHAR_ALPHABETIC))
            kept.append(joined, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }
    return kept;
}

std::optional<DoOutcome> DoPolicy::on_high(const ScoredCandidate& chosen, const DoContext& ctx) {
    return DoRun{chosen.app_id, chosen.app_name, json::Value(ctx.request_text)};
}

// A middling match isn't run: it is handled like a miss without a given name, so a new app is
// created, or nothing when creation is not allowed.
std::optional<DoOutcome> DoPolicy::on_mid(const ScoredCandidate&, const DoContext& ctx) {
    return on_miss(ctx.request_text, std::nullopt, ctx);
}

// Returns nothing when creation is ruled out. A given name is taken as it is; only a derived one
// goes through new_app_name. The text serves both as the description to create from and as the
// input of the first run.
std::optional<DoOutcome> DoPolicy::on_miss(std::string_view text, std::optional<std::string> name,
                                           const DoContext& ctx) {
    if (ctx.no_create) return std::nullopt;
    std::string app_name = name ? std::move(*name) : new_app_name(text);
    return DoCreateAndRun{std::move(app_name), std::string(text), json::Value(std::string(text))};
}

asio::awaitable<RouteResult> route_intent(const state::Guarded<registry::PyAppRegistry>& registry, std::string intent,
                                          RouteLogNames names) {
    // The registry's lock is not held while the estimates run: it is a plain mutex, and the
    // candidates and the estimator's table are copies, so the apps may change meanwhile.
    std::vector<registry::PyAppEntry> entries;
    std::vector<RouteCandidate> candidates;
    registry.with([&](const registry::PyAppRegistry& reg) {
        const auto listed = reg.list();
        // Candidates and entries are taken under the same hold of the lock, so each candidate has
        // its entry in the estimator's table. The entries are the full list, the candidates only
        // those that may run headless.
        candidates = headless_candidates(listed);
        entries.reserve(listed.size());
        for (const auto* e : listed) entries.push_back(*e);
    });
    auto creating = SubprocessEstimator::create_async(std::move(entries));
    Result<SubprocessEstimator> created = co_await std::move(creating);
    std::unique_ptr<Estimator> estimator;
    // Failing to set up the runner doesn't fail the routing; the keyword scores alone then decide.
    if (created) {
        estimator = std::make_unique<SubprocessEstimator>(std::move(*created));
    } else {
        TLOG_WARN(names.warn_target, "SubprocessEstimator init failed, fallback to ManifestEstimator",
                  {"error", created.error()});
        estimator = std::make_unique<ManifestEstimator>();
    }
    IntentRouter router(std::move(estimator), kHighScore, 0.4);
    auto routing = router.route(std::move(intent), std::move(candidates));
    RouteResult result = co_await std::move(routing);
    TLOG_DEBUG("tavik::pyapp", names.routed_message, {"tier", route_tier_name(result.tier)},
               {"best_score", result.best ? result.best->score : 0.0}, {"candidates", result.scored.size()});
    co_return result;
}

// Needs a result with a best candidate, as the High tier guarantees. An app id takes precedence:
// when it has no strong match the best candidate is used, and the name isn't tried. The reference
// points into the result, which must outlive it.
const ScoredCandidate& choose_high_match(const RouteResult& result, const std::optional<std::string>& app_id,
                                         const std::optional<std::string>& name) {
    auto first_strong = [&](auto&& same) -> const ScoredCandidate& {
        // The scores are in descending order, so the first match is also the strongest one with
        // that id or name.
        for (const auto& c : result.scored)
            if (c.score >= kHighScore && same(c)) return c;
        return *result.best;
    };
    if (app_id) return first_strong([&](const ScoredCandidate& c) { return c.app_id == *app_id; });
    if (name) return first_strong([&](const ScoredCandidate& c) { return c.app_name == *name; });
    return *result.best;
}

std::optional<DoOutcome> ask_do_policy(const RouteResult& result, const DoContext& ctx,
                                       const std::optional<std::string>& app_id,
                                       const std::optional<std::string>& name) {
    switch (result.tier) {
    case RouteTier::High:
        return DoPolicy::on_high(choose_high_match(result, app_id, name), ctx);
    case RouteTier::Mid:
        // The dereference holds because rank assigns Mid only when there is a best candidate.
        return DoPolicy::on_mid(*result.best, ctx);
    case RouteTier::Miss:
        break;
    }
    // Only this path passes the requested name on to creation; the app id plays no part outside
    // the High tier.
    return DoPolicy::on_miss(ctx.request_text, name, ctx);
}

}  // namespace tavik::pyapp
