// The intent endpoint and its streams in-process: a shared state over a private HOME with a seeded
// runtime (the machine's python3 behind a wrapper), fixture apps in its registry, and a scripted
// cloud peer behind the REST client when signed in. Each stream is read frame by frame.

#include "tavik/api/do_endpoint/do_intent.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tavik/api/do_endpoint/run_helper.hpp"
#include "tavik/api/do_endpoint/sse_create_run.hpp"
#include "tavik/json/writer.hpp"
#include "tavik/proc/process.hpp"
#include "tavik/pyapp/router.hpp"
#include "tavik/pyapp/run_table.hpp"
#include "tavik/state/app_state.hpp"
#include "tavik/test_support/app_state.hpp"
#include "tavik/test_support/http_peer.hpp"
#include "tavik/test_support/log_capture.hpp"
#include "tavik/test_support/private_home.hpp"
#include "tavik/test_support/pyapp_apps.hpp"
#include "tavik/test_support/run_task.hpp"

namespace tavik::api::do_endpoint {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds the Python source of a fixture app. handle_body is placed on one line inside handle, so
// it must be a single line, with statements joined by semicolons. The estimate text becomes the
// return expression of an estimate method: app_source("pass", "0.9") gives an app that does
// nothing and scores 0.9 for any intent.
std::string app_source(const std::string& handle_body, const std::string& estimate = "") {
    std::string s =
        "import os, sys, time\nimport tavik\n@tavik.script(name='x')\nclass App:\n"
        "    def handle(self, ctx, text):\n        " +
        handle_body + "\n";
    // Without an expression the method is left out altogether, not defined to return nothing.
    if (!estimate.empty()) s += "    def estimate(self, text):\n        return " + estimate + "\n";
    return s;
}

// The source the scripted cloud hands out for a new or synced app. It is standalone, which the run
// demands, and has no estimate method.
const std::string kGoodGenerated =
    "import tavik\n@tavik.script(name='gen', standalone=True)\nclass Gen:\n    def handle(self, ctx, text):\n"
    "        print('generated ran')\n";

// The data must already be JSON text, since it is pasted in without quoting.
std::string envelope(const std::string& data) { return R"({"success":true,"data":)" + data + "}"; }

test_support::Reply json_reply_of(const std::string& body, int status = 200) {
    test_support::Reply r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = body;
    return r;
}

// The cloud as the intent streams meet it: replies by "METHOD target"; anything else answers 500.
class Cloud {
    // Declared before the peer: its threads use them until the peer is gone.
    mutable std::mutex mu_;
    // The key includes the query string: "GET /kelm/user/app/detail?id=42" and the same path with
    // another id are separate entries.
    std::map<std::string, test_support::Reply> replies_;

public:
    // A second call with the same key replaces the reply, which lets one test move from a working
    // cloud to a failing one. The lock is needed because the peer's threads look replies up at the
    // same time.
    void on(const std::string& key, test_support::Reply reply) {
        std::lock_guard l(mu_);
        replies_[key] = std::move(reply);
    }
    // Compares the path without its query and as a whole, so "/kelm/user/app" does not pick up
    // requests to "/kelm/user/app/message".
    std::vector<test_support::Seen> seen(const std::string& path) const {
        std::vector<test_support::Seen> out;
        for (auto& s : peer.seen())
            if (s.target.substr(0, s.target.find('?')) == path) out.push_back(s);
        return out;
    }
    // The reply is copied out while the lock is held, so a later on() cannot change it while it is
    // being sent. The 500 for unknown keys is useful in itself: a test that scripts no snapshots
    // gets a failed sync.
    test_support::Peer peer{[this](const test_support::Seen& s) {
        std::lock_guard l(mu_);
        auto it = replies_.find(s.method + " " + s.target);
        if (it != replies_.end()) return it->second;
        return json_reply_of(R"({"success":false,"errorCode":"BOOM","errorMessage":"no script"})", 500);
    }};

    // A new app "42" whose generation streams `chunks` and whose detail holds `source`.
    void new_app(std::vector<std::pair<std::string, std::chrono::milliseconds>> chunks, const std::string& source) {
        // The id is a number here and in the detail, whereas the frames and later requests are
        // expected to carry it as the text "42".
        on("POST /kelm/user/app", json_reply_of(envelope(R"({"id":42,"name":"n"})")));
        test_support::Reply gen;
        gen.headers = {{"Content-Type", "text/event-stream"}};
        gen.chunks = std::move(chunks);
        on("POST /kelm/user/app/message", gen);
        // The source goes through the JSON writer, as its line breaks and quotes must be escaped
        // inside the reply.
        json::Value detail = {{"currentContent", source}, {"currentVersionId", "7"}, {"id", 42}};
        on("GET /kelm/user/app/detail?id=42", json_reply_of(envelope(json::write_compact(detail))));
    }
};

// The second chunk carries two events at once, so the reader of the cloud's stream has to split by
// empty lines and not by chunk.
const std::vector<std::pair<std::string, std::chrono::milliseconds>> kGeneration = {
    {"event: STREAMING\ndata: {\"delta\":\"imp\"}\n\n", 0ms},
    {"event: STREAMING\ndata: {\"delta\":\"ort\"}\n\nevent: COMPLETED\ndata: {\"status\":\"COMPLETED\"}\n\n", 0ms}};

// Processes whose command line holds `needle`.
std::size_t processes_with(const std::string& needle) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string pid = e.path().filename().string();
        // Process directories in /proc are named by their number; the other entries are skipped.
        // The cast keeps isdigit defined for a negative char.
        if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
        const std::string cmdline = test_support::slurp(e.path() / "cmdline");
        // Arguments in cmdline are separated by NUL bytes, so the needle must lie within one
        // argument, as a script path does. The liveness check follows because a process can end
        // between listing and reading.
        if (cmdline.find(needle) != std::string::npos && proc::is_process_alive(std::stoul(pid))) ++n;
    }
    return n;
}

// Ties the endpoint to one io_context that the test thread drives by hand: nothing on it advances
// unless post, frames or pump runs it. SetUp makes a fresh state and the run table is new for each
// test, while HOME is shared, so app ids must differ across the suite. frames() records the run
// ids it meets, and TearDown uses them to wait for runs that are still alive.
class DoHarness : public ::testing::Test {
protected:
    // One HOME for the suite: the process-wide runtime is resolved once, from the first one.
    static void SetUpTestSuite() {
        home_ = new test_support::PrivateHome();
        const fs::path rt = home_->path() / ".tavik" / "pyapp" / "runtime";
        fs::create_directories(rt / "python" / "bin");
        // A wrapper that passes its arguments on with "$@" unchanged; exec replaces the shell, so
        // the process started is the interpreter itself and no shell stays between it and its
        // parent.
        std::ofstream(rt / "python" / "bin" / "python3") << "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n";
        // A file written by ofstream is not executable, so the permission has to be added.
        fs::permissions(rt / "python" / "bin" / "python3", fs::perms::owner_all);
        std::ofstream(rt / "VERSION") << "3.12.7\nseeded\n";
    }
    static void TearDownTestSuite() {
        delete home_;
        home_ = nullptr;
    }
    // The macro stops the set-up if make_app_state fails fatally, so no test goes on with an
    // unusable state.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(test_support::make_app_state(state_)); }
    void TearDown() override {
        // Exit waiters of runs still going get their time to end them.
        for (int i = 0; i < 1200 && live_runs(); ++i) pump(10ms);
    }

    // Knows just the runs whose do_progress frame was read by frames(); a run never announced
    // there is not waited for.
    bool live_runs() const {
        for (const auto& id : run_ids_)
            if (runs_->get_run(id)) return true;
        return false;
    }
    // An io_context that has run out of work stays stopped, and run_for would then return at once
    // without handling anything; restart clears that.
    void pump(std::chrono::milliseconds d) {
        io_.restart();
        io_.run_for(d);
    }

    // A fixture app in the registry; `id` must be new to the suite.
    registry::PyAppEntry install(const std::string& id, const std::string& source) {
        auto e = test_support::make_fixture_app(home_->path(), id, source);
        // Sets the manifest's hook list by hand, since the entry goes straight into the registry.
        e.manifest.hooks = {"handle"};
        state_->pyapp_registry().with([&](registry::PyAppRegistry& reg) { reg.insert(e); });
        return e;
    }
    // Puts a client for the scripted cloud into the state, which is what makes the endpoint treat
    // the request as signed in. Proxies are off so that a proxy set on the machine cannot take the
    // requests to the local peer.
    void sign_in() {
        auto http = net::HttpClient::create(io_.get_executor(), {.no_proxy = true});
        state_->intent_client().set(
            seed::SeedRestClient(cloud_.peer.url(""), "tok", state_->device(), std::move(http)));
    }
    // Needs sign_in() first: dereferencing the empty optional of a signed-out state is undefined.
    seed::SeedRestClient client() { return *state_->intent_client().get(); }

    // Returns as soon as the handler has a response. For a stream that is before its frames are
    // read, so the run goes on in later calls to frames or pump.
    http::Response post(DoBody body, std::chrono::milliseconds keep_alive = kSseKeepAlive) {
        return test_support::run_task(io_, do_intent(ctx(), std::move(body), keep_alive));
    }
    static DoBody intent(std::string input) {
        DoBody b;
        b.input = std::move(input);
        return b;
    }

    // The frames of a stream, each without its closing empty line; at most `limit` of them. The
    // keep-alive frame (":") is left out unless asked for: on a loaded machine an install can
    // outlast its interval.
    std::vector<std::string> frames(http::Response& r, std::size_t limit = SIZE_MAX, bool keep_alives = false) {
        // A check with an early return takes the place of ASSERT, which cannot be used in a
        // function that returns a value. The status and body in the message show the refusal that
        // came instead of a stream.
        EXPECT_TRUE(r.stream) << r.status << " " << r.body;
        if (!r.stream) return {};
        EXPECT_EQ(r.header("content-type"), "text/event-stream");
        // The coroutine lambda captures nothing and gets everything as parameters. Parameters are
        // kept in the coroutine's frame, whereas captures would belong to the lambda object, which
        // may be gone while the coroutine is suspended.
        return test_support::run_task(
            io_,
            [](std::shared_ptr<http::StreamBody> body, std::size_t limit, std::vector<std::string>* ids,
               bool keep_alives) -> asio::awaitable<std::vector<std::string>> {
                std::vector<std::string> out;
                // Holds text up to the next empty line, as a piece may end inside a frame or carry
                // several. It is local: what is left when the limit is reached is dropped, so a
                // second call on the same response starts with the next piece.
                std::string pending;
                while (out.size() < limit) {
                    auto reading = body->next();
                    std::optional<std::string> piece = co_await std::move(reading);
                    // No piece means the stream has ended; an unfinished frame still in pending is
                    // not returned.
                    if (!piece) break;
                    pending += *piece;
                    // The limit is tested here as well, since one piece can hold more frames than
                    // are still wanted.
                    for (std::size_t end; (end = pending.find("\n\n")) != std::string::npos && out.size() < limit;) {
                        std::string frame = pending.substr(0, end);
                        pending.erase(0, end + 2);
                        // Skipped before it is stored, so keep-alives do not count towards the
                        // limit either.
                        if (frame == ":" && !keep_alives) continue;
                        out.push_back(std::move(frame));
                        const std::string& f = out.back();
                        // The key with its quotes, colon and opening quote is 9 characters long,
                        // and the 36 after it are the id. The started frame repeats the same id,
                        // so reading do_progress frames alone keeps each id from being recorded
                        // twice.
                        if (auto at = f.find("\"runId\":\"");
                            f.starts_with("event: do_progress") && at != std::string::npos)
                            ids->push_back(f.substr(at + 9, 36));
                    }
                }
                co_return out;
            }(r.stream, limit, &run_ids_, keep_alives));
    }

    // A frame without a line break, such as the keep-alive ":", comes back whole, because substr
    // accepts npos as a length.
    static std::string event_of(const std::string& frame) { return frame.substr(0, frame.find('\n')); }
    static std::vector<std::string> events_of(const std::vector<std::string>& fs) {
        std::vector<std::string> out;
        for (const auto& f : fs) out.push_back(event_of(f));
        return out;
    }
    // Skips the 7 characters of the line break and "data: ". A frame without data gives an empty
    // string, which then fails the comparison instead of throwing.
    static std::string data_of(const std::string& frame) {
        auto at = frame.find("\ndata: ");
        return at == std::string::npos ? "" : frame.substr(at + 7);
    }

    // Held by pointer so that the suite's set-up and tear-down, and not static initialization,
    // decide when the directory exists.
    static inline test_support::PrivateHome* home_ = nullptr;
    asio::io_context io_;  // outlives the state, whose clients hold its sockets
    // Declared before the state, so the peer is destroyed after the state that holds a client to
    // it.
    Cloud cloud_;
    std::shared_ptr<state::AppState> state_;
    // Handed to the endpoint through ctx(), so a test can look up the runs that its requests
    // started.
    std::shared_ptr<pyapp::RunTable> runs_ = std::make_shared<pyapp::RunTable>();
    ApiContext ctx() const { return {state_, runs_}; }
    std::vector<std::string> run_ids_;
};

// Covers two answers that start no process: the dry-run report and the refusal of an empty intent.
// Of the scores, 0.5 is below the high threshold and is missing from highCandidates, 0.8567 is
// listed as 0.86 and 0.815 as 0.82, while the top-level score keeps 0.8567.
TEST_F(DoHarness, RepliesWithoutARun) {
    install("score8567", app_source("pass", "0.8567"));
    install("score815", app_source("pass", "0.815"));
    install("score5", app_source("pass", "0.5"));
    DoBody dry = intent("  do the thing  ");
    dry.dry_run = true;
    http::Response r = post(dry);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"action":"run","highCandidates":[{"appId":"score8567","name":"score8567","score":0.86},)"
                      R"({"appId":"score815","name":"score815","score":0.82}],"matchedAppId":"score8567",)"
                      R"("matchedName":"score8567","score":0.8567,"success":true,"tier":"high"})");

    // The request line is logged at debug level, so the capture has to include debug; otherwise
    // finding no such line would prove nothing.
    test_support::LogCapture log("tavik=debug");
    // U+3000 is the ideographic space, so this passes only if the trimming knows Unicode white
    // space and not just the ASCII kind.
    EXPECT_EQ(
        post(intent(" \t\u3000 ")).body,
        R"x({"errorCode":"do.empty_input","message":"Please provide an intent (e.g. tavik do \"find process on port 3000\")","success":false})x");
    log.finish();
    EXPECT_TRUE(log.lines_with("POST /api/do").empty()) << "an empty intent is refused before anything else";
}

// Goes through the refusals in the order the handler meets them. The registry starts without apps,
// so the first requests miss; an app is added later to reach the refusal that belongs to the run
// itself.
TEST_F(DoHarness, RefusalsSignedOut) {
    DoBody dry = intent("anything");
    dry.dry_run = true;
    http::Response none = post(dry);
    EXPECT_EQ(none.body, R"({"action":"create","highCandidates":[],"matchedAppId":null,"matchedName":null,)"
                         R"("score":0.0,"success":true,"tier":"miss"})");
    DoBody no_create = intent("anything");
    no_create.no_create = true;
    struct Case {
        DoBody body;
        int status;
        std::string reply;
    };
    // Both requests miss while signed out and differ just in no_create, which shows that the 404
    // for forbidden creation comes before the 401 for the missing sign-in.
    std::vector<Case> cases = {
        {no_create, 404,
         R"({"errorCode":"do.no_match","message":"No matching script and --no-create is set","success":false})"},
        {intent("anything"), 401,
         R"({"errorCode":"do.not_logged_in","message":"Not logged in. Run 'tavik login' to sign in with email code first.","success":false})"},
    };
    for (auto& c : cases) {
        http::Response r = post(c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.reply);
    }
    auto planted = install("planted", app_source("pass", "0.9"));
    // The change is made to the returned copy, so the entry has to be inserted again under the
    // same id for the registry to see it.
    planted.manifest.standalone = false;
    state_->pyapp_registry().with([&](registry::PyAppRegistry& reg) { reg.insert(planted); });
    http::Response not_runnable = post(intent("anything"));
    EXPECT_EQ(not_runnable.status, 400);
    EXPECT_EQ(not_runnable.body,
              R"({"errorCode":"do.not_runnable","message":"script is not standalone","success":false})");
    // Called directly, as routing can choose only among registered apps and so would not reach an
    // unknown id.
    http::Response unknown = test_support::run_task(io_, run_headless(ctx(), "ghost", "ghost", json::Value("x")));
    EXPECT_EQ(unknown.status, 404);
    EXPECT_NE(unknown.body.find(R"("errorCode":"do.app_not_found")"), std::string::npos) << unknown.body;
}

// Follows one run from the announcing frame to its end. The intent reaches handle as its text, so
// the app prints "hello greet me", and the id in do_progress must be the one in started.
TEST_F(DoHarness, HeadlessRunStreamsTheRunAndForgetsIt) {
    install("printer", app_source("print('hello', text)", "0.9"));
    http::Response r = post(intent("greet me"));
    const auto got = frames(r);
    ASSERT_EQ(run_ids_.size(), 1u);
    const std::string id = run_ids_[0];
    // Fatal, because the checks below index four frames; the printed list shows what came instead.
    ASSERT_EQ(got.size(), 4u) << ::testing::PrintToString(got);
    EXPECT_EQ(got[0],
              "event: do_progress\ndata: {\"name\":\"printer\",\"phase\":\"running\",\"runId\":\"" + id + "\"}");
    EXPECT_EQ(got[1], "event: started\ndata: {\"type\":\"started\",\"runId\":\"" + id + "\"}");
    EXPECT_EQ(event_of(got[2]), "event: text_delta");
    EXPECT_NE(got[2].find("\"text\":\"hello greet me\""), std::string::npos) << got[2];
    EXPECT_EQ(event_of(got[3]), "event: closed");
    EXPECT_NE(got[3].find("\"exitCode\":0"), std::string::npos) << got[3];
    // The table must drop a run when its stream is over, or finished runs would pile up in a
    // long-lived process.
    EXPECT_FALSE(runs_->get_run(id)) << "the run is gone once its stream has ended";
}

TEST_F(DoHarness, FailureLineAndSleeperEndTheirStreams) {
    install("failer", app_source("raise RuntimeError('boom')", "0.9"));
    http::Response failing = post(intent("fail please"));
    auto got = frames(failing);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(event_of(got.back()), "event: failed");
    EXPECT_NE(data_of(got.back()).find("\"type\":\"failed\""), std::string::npos) << "the run's own failure";

    // Both apps score 0.9, so the failing one has to go before the next intent or it could be
    // chosen again.
    state_->pyapp_registry().with([](registry::PyAppRegistry& reg) { (void)reg.remove("failer"); });
    // Sleeps on after its input has been closed, so the stream cannot end at once through a quick
    // exit of the app.
    install("sleeper1", app_source("time.sleep(10)", "0.9"));
    const auto start = std::chrono::steady_clock::now();
    http::Response sleeping = post(intent("sleep"));
    got = frames(sleeping);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(event_of(got.back()), "event: closed") << "stopped after its input was closed";
    // The lower bound shows that the app was given some seconds to finish by itself before it was
    // stopped.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4s);
}

// Checks that dropping the response stops the process, removes the run and voids its token. The
// app writes its token to a file first, as the test has no other way to learn it and needs proof
// that the app really started.
TEST_F(DoHarness, ClientThatLeavesLeavesNoRunBehind) {
    const fs::path token_file = home_->path() / "sleeper-token";
    // The path is written as a JSON string, whose quoting and escaping Python reads as a literal
    // as well. CPython closes the unnamed file right after the write, so the token is on disk
    // before the sleep begins.
    auto sleeper = install("sleeper2", app_source("open(" + json::write_compact(json::Value(token_file.string())) +
                                                      ", 'w').write(os.environ['TAVIK_RUN_TOKEN']); time.sleep(10)",
                                                  "0.9"));
    http::Response r = post(intent("sleep"));
    // Reads the first frame alone and leaves the stream open, so the client can go away while the
    // run is still active.
    ASSERT_EQ(frames(r, 1).size(), 1u);
    ASSERT_EQ(run_ids_.size(), 1u);
    const std::string id = run_ids_[0];
    r.stream.reset();  // the client goes away right after "running"
    // Waits by pumping, since the start of the process depends on this io_context being run; a
    // plain sleep would hold it up.
    for (int i = 0; i < 1000 && test_support::slurp(token_file).empty(); ++i) pump(10ms);
    const std::string token = test_support::slurp(token_file);
    ASSERT_FALSE(token.empty()) << "the app wrote its token";
    // Shorter than the app's sleep of 10 s, which has begun by the time the token can be read. A
    // run that is gone within 7 s was therefore stopped and did not simply finish.
    const auto gone_by = std::chrono::steady_clock::now() + 7s;
    while (runs_->get_run(id) && std::chrono::steady_clock::now() < gone_by) pump(20ms);
    EXPECT_FALSE(runs_->get_run(id));
    EXPECT_FALSE(runs_->check_run_token(id, token)) << "the dead run's token opens nothing";
    // The script's path stands on the interpreter's command line, so this finds a process that
    // outlived its entry in the run table.
    EXPECT_EQ(processes_with(sleeper.script_path.string()), 0u);
}

// Takes the preflight stream through three states of the cloud: everything up to date, one app
// new, and no list to be had. The same installed app runs at the end of each, so the frames before
// "running" are what differs.
TEST_F(DoHarness, PreflightReportsTheSyncThenRuns) {
    install("pf-printer", app_source("print('ran')", "0.9"));
    for (const std::string id : {"pf-a", "pf-b"}) {
        fs::create_directories(home_->path() / ".tavik" / "pyapp" / "scripts" / id);
        // Records version 1 as already synced. The snapshots below name the same version, so both
        // apps are counted as skipped and no detail is fetched.
        std::ofstream(home_->path() / ".tavik" / "pyapp" / "scripts" / id / "_meta.json")
            << R"({"currentVersionId":"1","syncedAt":"2025-01-01T00:00:00Z"})";
    }
    sign_in();
    cloud_.on("GET /kelm/user/app/version/snapshots",
              json_reply_of(envelope(
                  R"({"items":[{"appId":"pf-a","currentVersionId":"1"},{"appId":"pf-b","currentVersionId":"1"}]})")));
    http::Response up_to_date = post(intent("print"));
    auto got = frames(up_to_date);
    ASSERT_GE(got.size(), 5u) << ::testing::PrintToString(got);
    EXPECT_EQ(data_of(got[0]), R"({"phase":"preflight_checking"})");
    EXPECT_EQ(data_of(got[1]), R"({"phase":"preflight_checking","total":2})");
    EXPECT_EQ(data_of(got[2]), R"({"failed":0,"phase":"preflight_done","skipped":2,"synced":0})");
    // Holds because this is the first stream read in the test; the later ones add their own ids to
    // the same list.
    ASSERT_EQ(run_ids_.size(), 1u);
    EXPECT_EQ(data_of(got[3]),
              R"({"appId":"pf-printer","name":"pf-printer","phase":"running","runId":")" + run_ids_[0] + "\"}");
    EXPECT_EQ(event_of(got.back()), "event: closed");

    // One of three is new: it is synced (files on disk) before the routing.
    cloud_.on(
        "GET /kelm/user/app/version/snapshots",
        json_reply_of(envelope(
            R"({"items":[{"appId":"pf-a","currentVersionId":"1"},{"appId":"pf-new","currentVersionId":"3","name":"N"},{"appId":"pf-b","currentVersionId":"1"}]})")));
    // The version matches the one in the snapshot, and the directory checked below, version_3, is
    // named after it.
    json::Value detail = {{"currentContent", kGoodGenerated}, {"currentVersionId", "3"}, {"name", "N"}};
    cloud_.on("GET /kelm/user/app/detail?id=pf-new", json_reply_of(envelope(json::write_compact(detail))));
    http::Response one_new = post(intent("print"));
    got = frames(one_new);
    ASSERT_GE(got.size(), 4u) << ::testing::PrintToString(got);
    // pf-new stands second in the list, yet index is 0: it does not give the place in the list,
    // while total counts all three entries, the skipped ones included.
    EXPECT_EQ(data_of(got[2]), R"({"index":0,"name":"N","phase":"preflight_syncing","total":3})");
    EXPECT_EQ(data_of(got[3]), R"({"appId":"pf-new","name":"N","phase":"preflight_synced_one"})");
    EXPECT_TRUE(fs::exists(home_->path() / ".tavik" / "pyapp" / "scripts" / "pf-new" / "version_3" / "main.py"));

    // The snapshots cannot be fetched: the decision follows the first event at once.
    cloud_.on("GET /kelm/user/app/version/snapshots", json_reply_of("{}", 500));
    http::Response failed_list = post(intent("print"));
    // Two frames are enough to show that a failed list yields no further preflight event; the
    // remaining ones are read at the end of the test.
    got = frames(failed_list, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(data_of(got[0]), R"({"phase":"preflight_checking"})");
    EXPECT_NE(data_of(got[1]).find(R"("phase":"running")"), std::string::npos) << got[1];
    // Reading on lets the run finish normally, so TearDown need not wait for it.
    got = frames(failed_list);  // to its end
}

// Starts with an empty registry, so the intent misses and a new app is made, generated, installed
// and run. No snapshots are scripted, so the cloud answers 500 and "generating" follows the first
// event directly.
TEST_F(DoHarness, PreflightMakesANewAppWhenNothingFits) {
    sign_in();
    cloud_.new_app(kGeneration, kGoodGenerated);
    http::Response r = post(intent("brand new thing"));
    auto got = frames(r);
    ASSERT_GE(got.size(), 9u) << ::testing::PrintToString(got);
    // The name is made from the intent, "brand new thing" becoming "brand-new-thing". The running
    // frame carries no runId here, so frames() records nothing and TearDown has no run to wait
    // for; the stream is read to its end instead.
    const std::vector<std::string> want_start = {R"({"phase":"preflight_checking"})",
                                                 R"({"appId":"42","phase":"generating"})",
                                                 R"({"delta":"imp"})",
                                                 R"({"delta":"ort"})",
                                                 R"({"status":"COMPLETED"})",
                                                 R"({"appId":"42","name":"brand-new-thing","phase":"installing"})",
                                                 R"({"appId":"42","name":"brand-new-thing","phase":"running"})"};
    for (std::size_t i = 0; i < want_start.size(); ++i) EXPECT_EQ(data_of(got[i]), want_start[i]) << i;
    // Frames 2 and 3 are the deltas and 4 closes the generation; 5 and 6 are the progress frames,
    // so the run's own events begin at 7.
    EXPECT_EQ(event_of(got[4]), "event: gen_completed");
    EXPECT_EQ(event_of(got[7]), "event: started");
    EXPECT_EQ(event_of(got.back()), "event: closed");
    EXPECT_NE(r.stream, nullptr);

    auto created = cloud_.seen("/kelm/user/app");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].body, R"({"name":"brand-new-thing","regenerateName":true,"type":"PYTHON"})");
    auto generated = cloud_.seen("/kelm/user/app/message");
    ASSERT_EQ(generated.size(), 1u);
    // The whole intent is sent as the content, not the shortened name, and the numeric id from the
    // creation reply is sent back as text.
    EXPECT_EQ(generated[0].body, R"({"appId":"42","content":"brand new thing","includeCurrent":false})");
    state_->pyapp_registry().with([](const registry::PyAppRegistry& reg) { EXPECT_TRUE(reg.get("42")); });

    // Generated code that cannot run by itself.
    ASSERT_NO_FATAL_FAILURE(test_support::make_app_state(state_));
    // The new state has no client, so the sign-in must be repeated; without it the request would
    // end in a 401 and not in a stream.
    sign_in();
    cloud_.new_app(kGeneration,
                   "import tavik\n@tavik.script(name='g', standalone=False)\nclass G:\n"
                   "    def handle(self, ctx, text): pass\n");
    http::Response refused = post(intent("brand new thing"));
    got = frames(refused);
    ASSERT_FALSE(got.empty());
    // The refusal comes after the generation, when the source is first known, so it can only be
    // told as a failed event: the status 200 is already sent.
    EXPECT_EQ(got.back(), "event: failed\ndata: {\"message\":\"sync failed: script is not standalone\"}");
}

// Drives the creating stream directly, without routing or preflight, which a signed-in request
// would otherwise go through first.
TEST_F(DoHarness, CreateAndRunStream) {
    sign_in();
    // Takes a fresh client and context at each call, as the stream takes over what it is given.
    auto stream_of = [&](std::string name) {
        NewAppRequest request{std::move(name), "make a thing", json::Value("make a thing"), std::nullopt};
        return event_stream(do_sse_create_run(ctx(), client(), std::move(request)));
    };
    cloud_.new_app(kGeneration, kGoodGenerated);
    http::Response whole = stream_of("maker");
    auto got = frames(whole);
    ASSERT_GE(got.size(), 4u);
    // This stream announces "creating" itself, an event the preflight stream does not show before
    // "generating".
    EXPECT_EQ(got[0], "event: do_progress\ndata: {\"name\":\"maker\",\"phase\":\"creating\"}");
    EXPECT_EQ(data_of(got[1]), R"({"appId":"42","phase":"generating"})");
    EXPECT_EQ(event_of(got.back()), "event: closed");

    struct Case {
        const char* what;
        std::function<void()> script;
        // Only the end is compared, so the cases need not repeat the progress frames that come
        // before the failure.
        std::vector<std::string> tail;  // the data of the last frames
    };
    const std::vector<Case> cases = {
        {"no id",
         [&] { cloud_.on("POST /kelm/user/app", json_reply_of(envelope(R"({"id":"","appId":"9"})"))); },
         {R"({"message":"create app returned no id"})"}},
        {"a failed generation",
         [&] {
             // This chunk ends in a single line break, so the FAILED event has no closing empty
             // line and must still be reported when the cloud's stream ends.
             cloud_.new_app(
                 {{"event: STREAMING\ndata: {\"delta\":\"a\"}\n\nevent: FAILED\ndata: {\"message\":\"quota\"}\n", 0ms}},
                 kGoodGenerated);
         },
         {R"({"delta":"a"})", R"({"message":"quota"})"}},
    };
    for (const auto& c : cases) {
        // Each script replaces the replies it needs, so a case does not depend on what the one
        // before left for the creation request.
        c.script();
        http::Response r = stream_of("maker");
        got = frames(r);
        ASSERT_GE(got.size(), c.tail.size()) << c.what;
        // Lines the expected tail up with the end: with 5 frames and a tail of 2, frames 3 and 4
        // are compared.
        for (std::size_t i = 0; i < c.tail.size(); ++i)
            EXPECT_EQ(data_of(got[got.size() - c.tail.size() + i]), c.tail[i]) << c.what;
    }

    test_support::LogCapture log;
    cloud_.on("POST /kelm/user/app", json_reply_of("{}", 503));
    http::Response r = stream_of("maker");
    got = frames(r);
    ASSERT_EQ(got.size(), 2u);
    // rfind with position 0 tests for a prefix, so the text after the status is left free.
    EXPECT_EQ(data_of(got[1]).rfind(R"({"message":"create app failed: seed API error: status=Some(503))", 0), 0u)
        << got[1];
    log.finish();
    const auto warned = log.lines_with("do create app failed");
    // One failure must give one warning, logged under the stream's own target and not that of the
    // endpoint.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("WARN"), std::string::npos);
    EXPECT_NE(warned[0].find("tavik::http::do_endpoint::sse_create_run"), std::string::npos);
}

// The cloud is silent for 1500 ms between two events while the idle interval is 300 ms, which
// leaves room for several keep-alives and so for delays on a loaded machine.
TEST_F(DoHarness, IdleGenerationKeepsTheStreamAlive) {
    sign_in();
    cloud_.new_app({{"event: STREAMING\ndata: {\"delta\":\"a\"}\n\n", 0ms},
                    {"event: FAILED\ndata: {\"message\":\"late\"}\n", 1500ms}},
                   kGoodGenerated);
    http::Response r = post(intent("slow thing"), 300ms);
    // Keep-alives are asked for here, as the default would filter out the very frames under test.
    auto got = frames(r, SIZE_MAX, true);
    auto delta = std::find(got.begin(), got.end(), "event: gen_delta\ndata: {\"delta\":\"a\"}");
    ASSERT_NE(delta, got.end()) << ::testing::PrintToString(got);
    // The search starts at the delta, so a keep-alive sent earlier, while the app was being
    // created, does not count.
    EXPECT_NE(std::find(delta, got.end(), ":"), got.end()) << "after the delta, while the cloud is silent";
    EXPECT_EQ(got.back(), "event: failed\ndata: {\"message\":\"late\"}");
}

TEST(DoReplies, CreatedIdsAndDetailVersions) {
    struct IdCase {
        const char* reply;
        std::optional<std::string> id;
    };
    // A key "id" that is present decides alone: empty or null, it gives no id even with a usable
    // appId beside it. Whole numbers become text, negative ones included, whereas 1.5 and
    // 18446744073709551615, which is beyond the signed 64-bit range, give none. A reply that is
    // not an object gives none either.
    for (const auto& c : std::vector<IdCase>{{R"({"id":42})", "42"},
                                             {R"({"appId":"a7"})", "a7"},
                                             {R"({"appId":-3})", "-3"},
                                             {R"({"id":"","appId":"9"})", std::nullopt},
                                             {R"({"id":null,"appId":"9"})", std::nullopt},
                                             {R"({"id":1.5})", std::nullopt},
                                             {R"({"id":18446744073709551615})", std::nullopt},
                                             {R"([42])", std::nullopt},
                                             {R"({})", std::nullopt}})
        EXPECT_EQ(created_app_id(json::Value::parse(c.reply)), c.id) << c.reply;

    struct VersionCase {
        const char* detail;
        bool current_only;
        std::string version;
    };
    // currentVersionId wins by being present, so null or the text "null" yields nothing although
    // versionId holds "5". With current_only set, versionId is passed over and the nested
    // currentVersion id "6" is taken. An absent version and an empty one both compare as "", so
    // the table does not tell them apart.
    for (const auto& c : std::vector<VersionCase>{{R"({"currentVersionId":17})", false, "17"},
                                                  {R"({"currentVersionId":"null","versionId":"5"})", false, ""},
                                                  {R"({"currentVersionId":null,"versionId":"5"})", false, ""},
                                                  {R"({"versionId":"5"})", false, "5"},
                                                  {R"({"versionId":"5","currentVersion":{"id":"6"}})", true, "6"},
                                                  {R"({"currentVersion":{"id":"6"}})", false, "6"},
                                                  {R"({"currentVersionId":""})", false, ""},
                                                  {R"({})", false, ""}})
        EXPECT_EQ(records::app_version_id(json::Value::parse(c.detail),
                                          c.current_only ? records::kNewAppCurrentVersion : records::kNewAppVersion)
                      .value_or(""),
                  c.version)
            << c.detail;
}

// Separates what a dry run reports from what a real request runs: the wish steers
// choose_high_match, while the report names the best score.
TEST(DoReplies, DryRunHighTierReportsTheBestEvenWhenAWishChoosesAnother) {
    pyapp::IntentRouter router(std::make_unique<pyapp::ManifestEstimator>());
    // The name is the id with "-n" added, so a wish by name cannot pass by matching an id.
    auto scored = [](std::string id, double score) { return pyapp::ScoredCandidate{id, id + "-n", {}, score}; };
    pyapp::RouteResult r = router.rank({scored("a", 0.75), scored("b", 0.95), scored("c", 0.85)});
    EXPECT_EQ(pyapp::choose_high_match(r, std::string("c"), std::nullopt).app_id, "c");
    // The wished "a" scores 0.75 and is no high match. The name "c-n" would fit c at 0.85 but is
    // not consulted, so the choice falls back to the best, b at 0.95.
    EXPECT_EQ(pyapp::choose_high_match(r, std::string("a"), std::string("c-n")).app_id, "b") << "appId is tried alone";
    EXPECT_EQ(pyapp::choose_high_match(r, std::nullopt, std::string("C-N")).app_id, "b")
        << "names match case-sensitively";
    // The reply builder is not given a wish at all, so b is reported even where the first call
    // above chose c.
    EXPECT_EQ(json::write_compact(build_dry_run_reply(r, 0.8)["matchedAppId"]), "\"b\"");
}

}  // namespace
}  // namespace tavik::api::do_endpoint
