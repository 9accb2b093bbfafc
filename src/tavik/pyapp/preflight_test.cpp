/*
 * Runs preflight_sync_apps against a scripted HTTP peer and checks the progress events, the
 * outcome lists, the registry and the log lines. A test scripts JSON for the request targets it
 * needs, then calls run(), which builds the client, the progress queue and a stub sync function
 * and drives the pass on io_. Events are flattened to strings by describe(), so a whole sequence
 * compares in one assertion. Scripting has to come before run(), because a target without data
 * answers 500 and the pass sees a failed request.
 */
#include "tavik/pyapp/preflight.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fstream>

#include "tavik/test_support/app_state.hpp"
#include "tavik/test_support/http_peer.hpp"
#include "tavik/test_support/log_capture.hpp"
#include "tavik/test_support/private_home.hpp"
#include "tavik/test_support/run_task.hpp"

namespace tavik::pyapp {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::string describe(const PreflightProgress& p) {
    // std::visit needs a call operator for each alternative, so a new kind of progress event fails
    // to compile here until it gets a text of its own.
    struct V {
        std::string operator()(const PreflightChecking& v) const { return fmt::format("Checking{{{}}}", v.total); }
        std::string operator()(const PreflightSyncing& v) const {
            return fmt::format("Syncing{{{},{},{}}}", v.index, v.total, v.name);
        }
        std::string operator()(const PreflightSyncedOne& v) const {
            return fmt::format("SyncedOne{{{},{}}}", v.app_id, v.name);
        }
        std::string operator()(const PreflightFailedOne& v) const {
            // Keeps the reason only up to its first colon, so "get detail failed: ..." becomes
            // "get detail failed:" and the tests don't depend on the error detail. A reason
            // without a colon gives an empty text: npos + 1 wraps to 0.
            return fmt::format("FailedOne{{{},{}}}", v.app_id, v.reason.substr(0, v.reason.find(':') + 1));
        }
        std::string operator()(const PreflightDone& v) const {
            return fmt::format("Done{{{},{},{}}}", v.synced, v.skipped, v.failed);
        }
    };
    return std::visit(V{}, p);
}

// The cloud peer: an envelope around the data scripted for each target; a target without
// data answers 500.
class ScriptedCloud {
public:
    // The key is the whole target with its query, such as "/kelm/user/app/detail?id=a". The peer's
    // handler reads this map through the captured this, so the map is declared first and destroyed
    // last.
    std::map<std::string, std::string> data;  // target -> JSON of the envelope's data
    test_support::Peer peer{[this](const test_support::Seen& s) {
        test_support::Reply r;
        r.headers = {{"Content-Type", "application/json"}};
        auto it = data.find(s.target);
        if (it == data.end()) {
            r.status = 500;
            r.body = R"({"success":false,"errorCode":"BOOM"})";
        } else {
            // The scripted text is spliced in unescaped, so it must itself be valid JSON.
            r.body = R"({"success":true,"data":)" + it->second + "}";
        }
        return r;
    }};
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& s : peer.seen()) out.push_back(s.target);
        return out;
    }
};

class PreflightTest : public ::testing::Test {
protected:
    // A fatal failure in the helper counts as a failure of SetUp, so the test body, which
    // dereferences state_, does not run.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(test_support::make_app_state(state_)); }

    // Runs the preflight with a progress queue of capacity 1 (every emit waits for the reader).
    PreflightOutcome run(std::vector<std::string>* progress, bool reader = true) {
        auto http = net::HttpClient::create(io_.get_executor(), {.no_proxy = true});
        seed::SeedRestClient rest(cloud_.peer.url(""), "tok", state_->device(), std::move(http));
        auto [tx, rx] = async::make_queue<PreflightProgress>(io_.get_executor(), 1);
        if (reader) {
            // The lambda itself goes to co_spawn, which keeps it alive together with the
            // coroutine; the captured receiver lives in that lambda. The loop ends when recv
            // yields nothing, after the sender handed to the preflight is gone.
            asio::co_spawn(
                io_,
                [rx = std::move(rx), progress]() mutable -> asio::awaitable<void> {
                    for (;;) {
                        auto next = rx.recv();
                        auto p = co_await std::move(next);
                        if (!p) break;
                        progress->push_back(describe(*p));
                    }
                },
                asio::detached);
        } else {
            // The receiver is destroyed at the end of this block, before the pass starts, so its
            // sends meet a closed queue. Left in rx it would stay alive, and with one slot and no
            // reader a later emit would wait forever.
            auto gone = std::move(rx);  // nobody reads: the pass goes on regardless
        }
        // Stands in for the real sync: it records the call and returns a bare entry, or fails when
        // the content is exactly "broken". It doesn't touch the registry, so what a test finds
        // there was put in by the pass.
        PreflightSyncFn sync = [this](std::string app_id, std::string name, std::string version,
                                      std::string content) -> asio::awaitable<Result<registry::PyAppEntry>> {
            synced_.push_back(app_id + "@" + version + ":" + content);
            if (content == "broken") co_return fail("compile failed");
            registry::PyAppEntry e;
            e.app_id = app_id;
            e.name = name;
            e.current_version_id = version;
            co_return e;
        };
        return test_support::run_task(io_, preflight_sync_apps(rest, state_->pyapp_registry(), std::move(tx), sync));
    }
    // Plants the record of an earlier sync for one app. The text is written as given, so a test
    // can also plant something that doesn't parse. The temporary stream is closed at the end of
    // its statement, so the file is complete before run() reads it.
    void write_meta(const std::string& app_id, const std::string& text) {
        fs::path dir = home_.path() / ".tavik" / "pyapp" / "scripts" / app_id;
        fs::create_directories(dir);
        std::ofstream(dir / "_meta.json") << text;
    }

    // Declared first, so it is constructed before the other members and before SetUp builds the
    // state, and destroyed after them.
    test_support::PrivateHome home_;
    std::shared_ptr<state::AppState> state_;
    asio::io_context io_;
    ScriptedCloud cloud_;
    // The calls that reached the stub, in order, each as "app@version:content".
    std::vector<std::string> synced_;
};

// Three apps without a _meta.json, so all are stale. The list mixes the key spellings appId/id and
// currentVersionId/versionId; b has no scripted detail, so its request fails, and c has no name.
TEST_F(PreflightTest, SyncsStaleAppsOneAfterTheOther) {
    cloud_.data["/kelm/user/app/version/snapshots"] =
        R"({"items":[{"appId":"a","currentVersionId":"1","name":"A"},{"id":"b","versionId":"2","name":"B"},)"
        R"({"appId":"c","currentVersionId":"3"}]})";
    cloud_.data["/kelm/user/app/detail?id=a"] =
        R"({"currentContent":"src-a","currentVersionId":"1","name":"Detail A"})";
    // The version comes as a number under the other key, yet the stub must receive it as the text
    // "3".
    cloud_.data["/kelm/user/app/detail?id=c"] = R"({"currentContent":"src-c","versionId":3})";
    std::vector<std::string> progress;
    auto out = run(&progress);
    // The name from the detail ("Detail A") replaces the one from the list ("A") once an app is
    // synced. The failure of b is reported in its place and c still follows, which gives 2 synced,
    // 0 skipped and 1 failed.
    EXPECT_EQ(progress, (std::vector<std::string>{"Checking{3}", "Syncing{0,3,A}", "SyncedOne{a,Detail A}",
                                                  "Syncing{1,3,B}", "FailedOne{b,get detail failed:}", "Syncing{2,3,}",
                                                  "SyncedOne{c,}", "Done{2,0,1}"}));
    EXPECT_EQ(out.synced, (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(out.failed, (std::vector<std::string>{"b"}));
    EXPECT_EQ(synced_, (std::vector<std::string>{"a@1:src-a", "c@3:src-c"}));
    // Only a and c are registered; the failed b leaves no entry.
    state_->pyapp_registry().with([](const auto& reg) {
        EXPECT_EQ(reg.size(), 2u);
        ASSERT_TRUE(reg.get("a"));
        EXPECT_EQ(reg.get("a")->name, "Detail A");
    });
}

// Five listed apps take five different ways: same is current, garbled has an unreadable record and
// counts as stale, novers has no version, nosrc has no source, and broken fails in the stub.
TEST_F(PreflightTest, SkipsCurrentAppsAndCountsBadOnes) {
    // data.items wins over items; a numeric version is compared through its JSON text.
    cloud_.data["/kelm/user/app/version/snapshots"] =
        R"({"items":[{"appId":"ignored","currentVersionId":"1"}],"data":{"items":[)"
        R"({"appId":"same","currentVersionId":7},{"appId":"garbled","currentVersionId":"2"},)"
        R"({"appId":"novers"},{"appId":"nosrc","currentVersionId":"4"},{"appId":"broken","currentVersionId":"5"}]}})";
    write_meta("same", R"({"currentVersionId":"7","syncedAt":"2025-01-01T00:00:00Z"})");
    write_meta("garbled", "not json");
    cloud_.data["/kelm/user/app/detail?id=garbled"] = R"({"currentContent":"g","currentVersionId":"2"})";
    cloud_.data["/kelm/user/app/detail?id=nosrc"] = R"({"currentVersionId":"4","name":"N"})";
    cloud_.data["/kelm/user/app/detail?id=broken"] = R"({"currentContent":"broken","currentVersionId":"5"})";
    std::vector<std::string> progress;
    auto out = run(&progress);
    // The total stays at the 5 listed, but the Syncing index counts only the apps being fetched:
    // garbled 0, nosrc 1, broken 2. The app without source counts as failed without a FailedOne
    // event, and novers appears in no count, so Done adds up to 1 + 1 + 2 = 4.
    EXPECT_EQ(progress,
              (std::vector<std::string>{"Checking{5}", "Syncing{0,5,}", "SyncedOne{garbled,}", "Syncing{1,5,}",
                                        "Syncing{2,5,}", "FailedOne{broken,sync failed:}", "Done{1,1,2}"}));
    EXPECT_EQ(out.skipped, (std::vector<std::string>{"same"}));
    EXPECT_EQ(out.failed, (std::vector<std::string>{"nosrc", "broken"}));
    auto targets = cloud_.targets();
    // A current app is skipped on the strength of the list alone, without a detail request.
    EXPECT_EQ(std::count(targets.begin(), targets.end(), "/kelm/user/app/detail?id=same"), 0);
    EXPECT_EQ(std::count(targets.begin(), targets.end(), "/kelm/user/app/detail?id=ignored"), 0);
}

// Separates three kinds of nothing: a failed list and a list without "items" emit no events at
// all, while an empty "items" array is a normal pass with Checking{0} and Done{0,0,0}.
TEST_F(PreflightTest, NothingToReport) {
    struct Case {
        const char* what;
        std::optional<std::string> snapshots;  // none: the request fails
        std::vector<std::string> progress;
        const char* log;
    } cases[] = {
        {"failed list", std::nullopt, {}, "list_version_snapshots failed"},
        {"no items", R"({"other":[]})", {}, "no PYTHON apps returned from snapshots"},
        {"empty items", R"({"items":[]})", {"Checking{0}", "Done{0,0,0}"}, "preflight done"},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so the count of one line below covers this case's run
        // alone.
        test_support::LogCapture log("tavik::preflight=debug");
        // cloud_ is shared by the cases; without the clear an earlier snapshot could answer for a
        // case that needs the request to fail.
        cloud_.data.clear();
        if (c.snapshots) cloud_.data["/kelm/user/app/version/snapshots"] = *c.snapshots;
        std::vector<std::string> progress;
        auto out = run(&progress);
        EXPECT_EQ(progress, c.progress) << c.what;
        EXPECT_TRUE(out.synced.empty() && out.skipped.empty() && out.failed.empty()) << c.what;
        log.finish();
        EXPECT_EQ(log.lines_with(c.log).size(), 1u) << c.what;
    }
}

TEST_F(PreflightTest, GoesOnWithoutAReader) {
    cloud_.data["/kelm/user/app/version/snapshots"] = R"({"items":[{"appId":"a","currentVersionId":"1"}]})";
    cloud_.data["/kelm/user/app/detail?id=a"] = R"({"currentContent":"src-a","currentVersionId":"1"})";
    // The null progress pointer is fine here because the only code that dereferences it is the
    // reader, which isn't started.
    auto out = run(nullptr, false);
    EXPECT_EQ(out.synced, (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace tavik::pyapp
