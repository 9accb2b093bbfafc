/*
 * Follows routing from choosing candidates through scoring to the tier and the policy's outcome.
 * The first tests stay in memory: they feed manifest scores or hand-made scores to IntentRouter
 * and call DoPolicy directly. The EstimateHooks tests build fixture apps under a private home and
 * let SubprocessEstimator start real children, on an io_context that the test drives itself. That
 * loop has to outlast the estimate, because a child past its deadline is cleaned up on it only
 * after the scores are returned.
 */
#include "tavik/pyapp/router.hpp"

#include <openssl/evp.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <fstream>
#include <map>
#include <thread>

#include "tavik/proc/process.hpp"
#include "tavik/test_support/private_home.hpp"
#include "tavik/test_support/pyapp_apps.hpp"
#include "tavik/test_support/run_task.hpp"
#include "tavik/test_support/temp_dir.hpp"

namespace tavik::pyapp {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The id doubles as the name and the manifest stays empty, as the tests using this look only at
// ids, scores and outcomes.
ScoredCandidate scored(std::string id, double score) { return ScoredCandidate{id, id, {}, score}; }

// Bypasses headless_candidates, so an entry whose install is still pending can be scored too.
RouteCandidate candidate(const registry::PyAppEntry& e) { return RouteCandidate{e.app_id, e.name, e.manifest}; }

TEST(IntentRouter, RanksAndTiers) {
    IntentRouter router(std::make_unique<ManifestEstimator>());
    // An empty `best` stands for no best at all, which happens only with no candidates. A miss
    // still names its best: 0.3999 lies below the 0.4 bound, yet "a" is expected.
    struct Case {
        std::vector<ScoredCandidate> in;
        std::string best;
        RouteTier tier;
    } cases[] = {
        {{}, "", RouteTier::Miss},
        {{scored("a", 0.5), scored("b", 0.8), scored("c", 0.8)}, "b", RouteTier::High},  // ties keep their order
        {{scored("a", 0.4)}, "a", RouteTier::Mid},
        {{scored("a", 0.3999)}, "a", RouteTier::Miss},
        {{scored("nan", NAN), scored("b", 0.1)}, "b", RouteTier::Miss},  // not a number counts as 0
        {{scored("inf", INFINITY), scored("b", 0.1)}, "b", RouteTier::Miss},
    };
    for (const auto& c : cases) {
        RouteResult r = router.rank(c.in);
        EXPECT_EQ(r.best ? r.best->app_id : "", c.best);
        EXPECT_EQ(r.tier, c.tier) << c.best;
        // Ranking drops nothing: a candidate with a NaN score stays in the list, counted as 0.
        EXPECT_EQ(r.scored.size(), c.in.size());
    }
}

TEST(IntentRouter, CandidatesAndManifestScores) {
    registry::PyAppRegistry reg;
    auto entry = [](std::string id, std::string name, std::vector<std::string> triggers, bool routable = true,
                    std::vector<std::string> hosts = {}) {
        registry::PyAppEntry e;
        e.app_id = std::move(id);
        e.name = std::move(name);
        e.manifest.routable = routable;
        e.manifest.triggers = std::move(triggers);
        e.manifest.hosts = std::move(hosts);
        return e;
    };
    // Inserted as z, b, a, so the expected a, b, z shows that the listing goes by app id and not
    // by insertion.
    reg.insert(entry("z-translate", "Translate", {}));
    reg.insert(entry("b-weather", "", {"weather"}, true, {"headless"}));
    reg.insert(entry("a-weather", "", {"Weather"}));
    reg.insert(entry("not-routable", "Translate", {}, false));
    // Hosts that leave out "headless" bar an app, while an empty host list, as in "a-weather",
    // does not.
    reg.insert(entry("desktop-only", "Translate", {}, true, {"desktop"}));
    auto candidates = headless_candidates(reg.list());
    std::vector<std::string> ids;
    for (const auto& c : candidates) ids.push_back(c.app_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"a-weather", "b-weather", "z-translate"}));

    IntentRouter router(std::make_unique<ManifestEstimator>());
    struct Case {
        std::string request;
        // Compared exactly, since a manifest score is either 0.85 or 0. Both weather apps have an
        // empty name, and their 0 for "nothing" shows that an empty name does not count as
        // occurring in the request.
        std::vector<double> scores;  // in candidate order
        std::string best;
        RouteTier tier;
    } cases[] = {
        {"please translate my notes", {0, 0, 0.85}, "z-translate", RouteTier::High},
        {"WEATHER", {0.85, 0.85, 0}, "a-weather", RouteTier::High},  // equal scores: app-id order
        {"the weather in Oslo", {0.85, 0.85, 0}, "a-weather", RouteTier::High},
        {"nothing", {0, 0, 0}, "a-weather", RouteTier::Miss},
    };
    for (const auto& c : cases) {
        auto plain = ManifestEstimator::score(c.request, candidates);
        std::vector<double> got;
        for (const auto& s : plain) got.push_back(s.score);
        EXPECT_EQ(got, c.scores) << c.request;
        // The same scoring again, now through the coroutine and the ranking.
        RouteResult r = test_support::run_task(router.route(c.request, candidates));
        // Holds even when all scores are 0: the first candidate is then the best, at tier Miss.
        ASSERT_TRUE(r.best);
        EXPECT_EQ(r.best->app_id, c.best) << c.request;
        EXPECT_EQ(r.tier, c.tier) << c.request;
    }
}

TEST(DoPolicy, Outcomes) {
    // The split is at white space only, so "QR-code" is one word, the fourth, and keeps its
    // hyphen; "generator," is the fifth and falls away.
    EXPECT_EQ(new_app_name("Make me a QR-code generator, please!"), "make-me-a-qr-code");
    // A word of punctuation alone leaves nothing, so callers must expect an empty name.
    EXPECT_EQ(new_app_name("!!!"), "");
    // U+3000, the ideographic space, separates words as well, and runs of spaces or leading ones
    // make no empty words. Lower-casing reaches beyond ASCII, as the first letter shows.
    EXPECT_EQ(new_app_name("  Übersetze\u3000diesen  Text  bitte jetzt"), "übersetze-diesen-text-bitte");
    EXPECT_EQ(new_app_name("第3章 总结"), "第3章-总结");

    DoContext ctx{"Make me a QR-code generator, please!", false};
    auto run = DoPolicy::on_high(scored("qr", 0.9), ctx);
    ASSERT_TRUE(run && std::holds_alternative<DoRun>(*run));
    EXPECT_EQ(std::get<DoRun>(*run).app_id, "qr");
    EXPECT_EQ(std::get<DoRun>(*run).input, json::Value(ctx.request_text));
    // A middling match is not run: the outcome is a new app named after the request, and "qr"
    // appears nowhere in it.
    auto create = DoPolicy::on_mid(scored("qr", 0.5), ctx);
    ASSERT_TRUE(create && std::holds_alternative<DoCreateAndRun>(*create));
    EXPECT_EQ(std::get<DoCreateAndRun>(*create).name, "make-me-a-qr-code");
    EXPECT_EQ(std::get<DoCreateAndRun>(*create).request_text, ctx.request_text);
    // A name that is given is taken as it is, with its capitals and space, and does not pass
    // through new_app_name.
    auto named = DoPolicy::on_miss(ctx.request_text, "Given Name", ctx);
    EXPECT_EQ(std::get<DoCreateAndRun>(*named).name, "Given Name");
    // With no_create set, the same two calls have nothing left to offer and return nullopt.
    DoContext no_create{ctx.request_text, true};
    EXPECT_FALSE(DoPolicy::on_mid(scored("qr", 0.5), no_create));
    EXPECT_FALSE(DoPolicy::on_miss(ctx.request_text, std::nullopt, no_create));
}

TEST(SubprocessEstimator, ManifestArgument) {
    const std::string arg = estimate_manifest_arg("n é", {"a", "b"});
    // Decoding yields three bytes for four characters, so a buffer as long as the input is enough.
    std::string raw(arg.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                            reinterpret_cast<const unsigned char*>(arg.data()), static_cast<int>(arg.size()));
    // EVP_DecodeBlock returns -1 for malformed base64, which must be caught before n becomes a
    // size.
    ASSERT_GT(n, 0);
    raw.resize(static_cast<std::size_t>(n));
    while (!raw.empty() && raw.back() == '\0') raw.pop_back();  // the decoder counts the padding
    EXPECT_EQ(raw, "{\"name\":\"n é\",\"triggers\":[\"a\",\"b\"]}");
}

class EstimateHooks : public ::testing::Test {
protected:
    // Triggers are set on the entry after the fixture is made, so each test can steer the manifest
    // score apart from the script's source.
    registry::PyAppEntry app(const std::string& id, const std::string& source, std::vector<std::string> triggers = {}) {
        auto e = test_support::make_fixture_app(home_.path(), id, source);
        e.manifest.triggers = std::move(triggers);
        return e;
    }
    test_support::PrivateHome home_;
};

// `value` is pasted in as Python source: "7" makes the hook return a number, "'abc'" a string.
std::string hook_returning(const std::string& value) {
    return "import tavik\n@tavik.script(name='x')\nclass App:\n    def handle(self, ctx, text): pass\n"
           "    def estimate(self, text):\n        return " +
           value + "\n";
}

// Processes whose command line holds `needle`.
std::size_t processes_with(const std::string& needle) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        // In /proc only the directories that start with a digit are processes.
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        std::string cmdline = test_support::slurp(e.path() / "cmdline");
        // Liveness is asked after the command line was read, so that a process ending in between
        // is not counted.
        if (cmdline.find(needle) != std::string::npos && proc::is_process_alive(std::stoul(name))) ++n;
    }
    return n;
}

TEST_F(EstimateHooks, ScoresFromTheAppsOwnEnvironment) {
    std::vector<registry::PyAppEntry> entries = {
        app("h095", hook_returning("0.95")),
        app("h7", hook_returning("7")),
        app("habc", hook_returning("'abc'"), {"weather"}),
        app("weathr", "class App:\n    def handle(self, ctx, text): pass\n"),
        app("printer", "print('noise')\n" + hook_returning("0.5")),
        app("pending", hook_returning("0.9")),
    };
    // Its hook would return 0.9, so the 0 expected below shows that the hook was not run.
    entries.back().status = registry::InstallPending{};  // scored by its manifest only
    entries[3].name = "Weathr";
    std::vector<RouteCandidate> candidates;
    // Taken after the edits above, so the candidates carry the same names as the entries given to
    // the estimator.
    for (const auto& e : entries) candidates.push_back(candidate(e));
    asio::io_context io;
    // A deadline long enough for a loaded machine: these children all answer.
    auto est = test_support::run_task(io, SubprocessEstimator::create_async(entries, std::chrono::seconds(60)));
    ASSERT_TRUE(est) << est.error().report();
    // A copy, because runner_path() goes through the shared runner file, which `est` no longer
    // holds once it is moved from below.
    const fs::path runner = est->runner_path();
    EXPECT_TRUE(fs::exists(runner));

    auto got = test_support::run_task(io, est->estimate("weathr", candidates));
    ASSERT_EQ(got.size(), entries.size());
    std::map<std::string, double> by_id;
    for (const auto& s : got) by_id[s.app_id] = s.score;
    EXPECT_DOUBLE_EQ(by_id["h095"], 0.95);
    // A hook's score is capped at 1, so 7 becomes 1.0.
    EXPECT_DOUBLE_EQ(by_id["h7"], 1.0);
    // The manifest score would be 0 here, as neither "weather" nor "weathr" contains the other.
    // The 0.6 therefore comes from the fuzzy default in the child and not from the fallback.
    EXPECT_NEAR(by_id["habc"], 0.6, 1e-9) << "a word is no score: the default estimate stands";
    EXPECT_DOUBLE_EQ(by_id["weathr"], 0.85) << "no hook, the name in the request";
    EXPECT_DOUBLE_EQ(by_id["printer"], 0.0) << "noise on stdout spoils the reply: the manifest score";
    EXPECT_DOUBLE_EQ(by_id["pending"], 0.0);

    // Only rank() is used, so the estimator given here plays no part.
    IntentRouter router(std::make_unique<ManifestEstimator>());
    RouteResult r = router.rank(got);
    EXPECT_EQ(r.best->app_id, "h7");
    EXPECT_EQ(r.tier, RouteTier::High);

    { auto gone = std::move(*est); }
    // `est` is still in scope but was moved from, so the last reference to the runner file went
    // with `gone`.
    EXPECT_FALSE(fs::exists(runner)) << "the runner file goes with the estimator";
}

TEST_F(EstimateHooks, LateHookKeepsTheManifestScoreAndIsStopped) {
    // Sleeps well past the 2 s deadline and then returns 1.0, which differs from the manifest's
    // 0.85, so a late answer that was accepted would show.
    const std::string sleeper =
        "import time\nclass App:\n    def estimate(self, ctx, text):\n"
        "        time.sleep(5)\n        return 1.0\n";
    std::vector<registry::PyAppEntry> entries = {app("sleeper", sleeper, {"weathr"})};
    asio::io_context io;
    auto est = test_support::run_task(io, SubprocessEstimator::create_async(entries));  // the real 2 s
    ASSERT_TRUE(est);
    // The runner's path is on the children's command lines, which lets processes_with find them.
    const std::string runner = est->runner_path().string();
    auto got = test_support::run_task(io, est->estimate("weathr", {candidate(entries[0])}));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_DOUBLE_EQ(got[0].score, 0.85) << "past the deadline: the manifest score";
    // The late child is killed and reaped on the loop.
    for (int i = 0; i < 1000 && processes_with(runner) > 0; ++i) {
        // An io_context that ran out of work stays stopped, and run_for would return at once
        // without the restart.
        io.restart();
        io.run_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(processes_with(runner), 0u);
}

}  // namespace
}  // namespace tavik::pyapp
