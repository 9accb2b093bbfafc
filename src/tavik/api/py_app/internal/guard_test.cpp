/*
 * Tests the guard and the callback handlers, mostly through the router that build_api_router
 * makes, so that routing, guard, body reading and handler run together. Each routed test sets up a
 * private home, an app state and a run table with known tokens, dispatches requests and compares
 * the status, the body, the captured log or the audit file. The home is declared before the state,
 * so it is destroyed after it. The peer check and the level mapping are also called directly with
 * tables of inputs.
 */
#include "tavik/api/py_app/internal/guard.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tavik/api/py_app/internal/endpoints.hpp"
#include "tavik/api/routes.hpp"
#include "tavik/pyapp/run_table.hpp"
#include "tavik/test_support/api_request.hpp"
#include "tavik/test_support/app_state.hpp"
#include "tavik/test_support/captured_log.hpp"
#include "tavik/test_support/private_home.hpp"

namespace tavik::api::py_app::internal {
namespace {

namespace fs = std::filesystem;

// One text for each 403, compared byte for byte, so a reply that gave away which check failed
// would break the test. The `x` delimiter is needed because the text contains `)"`, which would
// end a plain raw string.
constexpr const char* kUnauthorizedBody =
    R"x({"errorCode":"pyapp.internal_unauthorized","message":"Internal endpoint unauthorized (missing or mismatched )x"
    R"x(X-Tavik-Run-Id / X-Tavik-Run-Token, or non-loopback caller)","success":false})x";

TEST(PyAppInternalGuard, LoopbackPeers) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true},     {"127.0.0.2", true},       {"127.255.255.254", true},
        {"::1", true},           {"0:0:0:0:0:0:0:1", true}, {"::ffff:127.0.0.1", false},
        {"192.168.1.20", false}, {"10.0.0.5", false},       {"128.0.0.1", false},
        {"::", false},           {"fe80::1", false},        {"", false},
        {"localhost", false},
    };
    for (const auto& [ip, loopback] : cases) EXPECT_EQ(is_loopback_peer(ip), loopback) << ip;
}

// One request and its expected outcome. `status` also picks the further checks: 200 swaps in a
// readable body, 403 compares the reply and the read count, 500 checks the content type.
struct GuardCase {
    const char* what;
    std::optional<http::PeerAddress> peer;
    std::vector<http::Header> headers;
    int status;
    const char* warning;  // the refusal's log message, or nullptr
};

TEST(PyAppInternalGuard, RefusesBeforeTheBodyAndAdmitsOnlyTheRunsOwnToken) {
    test_support::PrivateHome home;
    std::shared_ptr<state::AppState> st;
    ASSERT_NO_FATAL_FAILURE(test_support::make_app_state(st));
    auto runs = std::make_shared<pyapp::RunTable>();
    // Two runs, so that a token which is valid for one can be tried with the id of the other. The
    // guard needs only id and token, so neither has a record.
    runs->register_run("run-1", "token-1", nullptr);
    runs->register_run("run-2", "token-2", nullptr);
    // The router shares this run table, which is why the removal at the end of the test reaches
    // it.
    const http::Router r = build_api_router(ApiContext{st, runs});

    const http::PeerAddress local{"127.0.0.1", 40000};
    const std::vector<http::Header> good = {{"X-Tavik-Run-Id", "run-1"}, {"X-Tavik-Run-Token", "token-1"}};
    // A refused request is expected to log the first check that fails: without headers it is the
    // run id, although the token is missing too. "token-1x" extends the right token, so a
    // comparison of the prefix alone would let it through. " run-1" keeps its space and is
    // therefore an unknown run, reported as a token mismatch.
    const GuardCase cases[] = {
        {"no peer", std::nullopt, good, 500, nullptr},
        {"LAN peer", http::PeerAddress{"192.168.1.20", 5000}, good, 403,
         "PyApp internal call from non-loopback address"},
        {"mapped loopback", http::PeerAddress{"::ffff:127.0.0.1", 5000}, good, 403,
         "PyApp internal call from non-loopback address"},
        {"no headers", local, {}, 403, "PyApp internal call missing X-Tavik-Run-Id"},
        {"empty id",
         local,
         {{"X-Tavik-Run-Id", ""}, {"X-Tavik-Run-Token", "token-1"}},
         403,
         "PyApp internal call missing X-Tavik-Run-Id"},
        {"non-ASCII id",
         local,
         {{"X-Tavik-Run-Id", "run-\xc3\xa9"}, {"X-Tavik-Run-Token", "token-1"}},
         403,
         "PyApp internal call missing X-Tavik-Run-Id"},
        {"no token", local, {{"X-Tavik-Run-Id", "run-1"}}, 403, "PyApp internal call missing X-Tavik-Run-Token"},
        {"wrong token",
         local,
         {{"X-Tavik-Run-Id", "run-1"}, {"X-Tavik-Run-Token", "token-1x"}},
         403,
         "PyApp internal call token mismatch"},
        {"another run's token",
         local,
         {{"X-Tavik-Run-Id", "run-1"}, {"X-Tavik-Run-Token", "token-2"}},
         403,
         "PyApp internal call token mismatch"},
        {"padded id",
         local,
         {{"X-Tavik-Run-Id", " run-1"}, {"X-Tavik-Run-Token", "token-1"}},
         403,
         "PyApp internal call token mismatch"},
        {"admitted", local, good, 200, nullptr},
        {"lower-case names, 127/8",
         http::PeerAddress{"127.0.0.2", 1},
         {{"x-tavik-run-id", "run-1"}, {"x-tavik-run-token", "token-1"}},
         200,
         nullptr},
    };
    for (const auto& c : cases) {
        // Invalid JSON: a refused call must never get as far as reading it.
        http::Request req = test_support::make_request("POST", "/api/py-app/internal/log", "application/json",
                                                       "{not json");
        // A second reference to the request's body source, kept so that its read counter can be
        // inspected after the dispatch. The static cast is valid only while make_request supplies
        // a StringBody.
        auto body = std::static_pointer_cast<test_support::StringBody>(req.body_source);
        req.peer = c.peer;
        for (const auto& h : c.headers) req.headers.push_back(h);
        // An admitted request does reach the handler, so it needs JSON that parses. `body` is
        // pointed at the new source to stay in step with the request.
        if (c.status == 200) {
            req.body_source = std::make_shared<test_support::StringBody>(R"({"message":"hi"})");
            body = std::static_pointer_cast<test_support::StringBody>(req.body_source);
        }
        // Created anew for each case, so the lines taken below belong to this one request.
        test_support::CapturedLog log;
        http::Response res = test_support::run(r.dispatch(req));
        const std::string lines = log.take();
        EXPECT_EQ(res.status, c.status) << c.what;
        if (c.status == 403) {
            EXPECT_EQ(res.body, kUnauthorizedBody) << c.what;
            // Zero reads shows that the refusal came before the body, which the status alone would
            // not prove.
            EXPECT_EQ(body->reads, 0) << c.what;
        }
        // A missing peer is answered in plain text, not with the coded JSON of the refusals.
        if (c.status == 500) {
            EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8") << c.what;
        }
        if (c.warning) {
            EXPECT_NE(lines.find(std::string("WARN tavik::http::py_app::internal: ") + c.warning), std::string::npos)
                << c.what << "\n"
                << lines;
        }
        // Checked in each case, admitted or not. The wrong token "token-1x" contains "token-1", so
        // this search would also find a refused token in the log.
        EXPECT_EQ(lines.find("token-1"), std::string::npos) << c.what << "\n" << lines;
        EXPECT_EQ(lines.find("token-2"), std::string::npos) << c.what << "\n" << lines;
    }

    // After the run is removed its headers are refused like any wrong token.
    (void)runs->remove_run("run-1");  // nullptr: registered without a record
    // Once admitted, this route answers 501, so a 403 shows that the guard stands in front of the
    // planned callbacks as well.
    http::Request late = test_support::make_request("GET", "/api/py-app/internal/ctx/user");
    late.peer = local;
    late.headers = good;
    EXPECT_EQ(test_support::run(r.dispatch(late)).status, 403);
}

// The id and token must match what the test registers with register_run, or the guard refuses the
// request before the handler under test.
http::Request admitted_request(std::string target, std::string body) {
    http::Request req = test_support::make_request("POST", std::move(target), "application/json", std::move(body));
    req.peer = http::PeerAddress{"127.0.0.1", 1};
    req.headers.push_back({"X-Tavik-Run-Id", "run-a"});
    req.headers.push_back({"X-Tavik-Run-Token", "tok-a"});
    return req;
}

// First sends entries that must be refused and leave no trace on disk, then accepted ones whose
// lines are read back from the audit file.
TEST(PyAppInternalEndpoints, AuditLinesAndRefusedKinds) {
    test_support::PrivateHome home;
    std::shared_ptr<state::AppState> st;
    ASSERT_NO_FATAL_FAILURE(test_support::make_app_state(st));
    auto runs = std::make_shared<pyapp::RunTable>();
    runs->register_run("run-a", "tok-a", nullptr);
    const http::Router r = build_api_router(ApiContext{st, runs});
    const fs::path audit = home.path() / ".tavik" / "pyapp" / "audit";

    // Upper case, mixed case and a shortened name: kinds are matched exactly, and the reply quotes
    // the text as it was sent. The doubled braces are fmt's way of writing single ones.
    for (const char* kind : {"RUN_STARTED", "Run_failed", "approve"}) {
        http::Request bad = admitted_request("/api/py-app/internal/audit", fmt::format(R"({{"kind":"{}"}})", kind));
        http::Response res = test_support::run(r.dispatch(bad));
        EXPECT_EQ(res.status, 400) << kind;
        EXPECT_EQ(res.body, fmt::format(R"({{"errorCode":"pyapp.audit_invalid_kind","message":"Invalid audit kind )"
                                        R"(`{}`; supported: run_started / run_finished / run_failed / )"
                                        R"(approve_standalone","success":false}})",
                                        kind));
    }
    // The array form needs only the kind; the empty array is refused before the handler.
    http::Request empty = admitted_request("/api/py-app/internal/audit", "[]");
    http::Response refused = test_support::run(r.dispatch(empty));
    EXPECT_EQ(refused.status, 422);
    EXPECT_EQ(refused.body,
              "Failed to deserialize the JSON body into the target type: invalid length 0, expected "
              "struct AuditBody with 4 elements at line 1 column 2");
    // Has to stand before the accepted entries, which create the directory. Here it shows that
    // neither the unknown kinds nor the empty array wrote anything.
    EXPECT_FALSE(fs::exists(audit));

    // Each body is paired with the end of its audit line, from "runId" on. A null in the array or
    // the object leaves its key out, while an empty description is kept. The keys of `action` come
    // back sorted, so "level" stands before "verb".
    const std::pair<const char*, const char*> cases[] = {
        {R"(["run_finished"])", R"("runId":"run-a","scriptId":"run-a","kind":"run_finished"})"},
        {R"(["run_failed",null,"d"])", R"("runId":"run-a","scriptId":"run-a","kind":"run_failed","description":"d"})"},
        {R"({"kind":"run_failed","error":"e"})",
         R"("runId":"run-a","scriptId":"run-a","kind":"run_failed","error":"e"})"},
        {R"({"kind":"approve_standalone","action":{"verb":"fs.write","level":"x"},"description":"","error":null})",
         R"("runId":"run-a","scriptId":"run-a","kind":"approve_standalone","action":{"level":"x","verb":"fs.write"},)"
         R"("description":""})"},
    };
    std::string expected;
    for (const auto& [body, tail] : cases) {
        http::Request req = admitted_request("/api/py-app/internal/audit", body);
        http::Response res = test_support::run(r.dispatch(req));
        EXPECT_EQ(res.status, 200) << res.body;
        EXPECT_EQ(res.body, R"({"success":true})");
        // The tails are joined in the order of sending, so the comparison at the end also checks
        // the order of the lines.
        expected += tail;
    }
    // One file of the UTC day in the run's directory (the run has no record: the id stands in).
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(audit / "run-a")) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    std::ifstream in(files[0]);
    std::string line, seen;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        ASSERT_TRUE(line.starts_with(R"({"timestamp":")")) << line;
        // The timestamp differs from run to run, so only the part from "runId" on is compared; its
        // presence is checked just above.
        seen += line.substr(line.find(R"("runId")"));
    }
    EXPECT_EQ(count, 4);
    EXPECT_EQ(seen, expected);
}

TEST(PyAppInternalEndpoints, LogLevelsAndOneLinePerMessage) {
    // "DEBUG" and "Warn" show that case is ignored, "WARNING" that a longer word does not match by
    // its beginning.
    const std::pair<std::optional<std::string_view>, log::Level> levels[] = {
        {std::nullopt, log::Level::Info}, {"trace", log::Level::Trace},  {"DEBUG", log::Level::Debug},
        {"Warn", log::Level::Warn},       {"WARNING", log::Level::Info}, {"Error", log::Level::Error},
        {"fatal", log::Level::Info},      {"", log::Level::Info},
    };
    for (const auto& [text, level] : levels) EXPECT_EQ(script_log_level(text), level) << text.value_or("(none)");

    test_support::PrivateHome home;
    std::shared_ptr<state::AppState> st;
    ASSERT_NO_FATAL_FAILURE(test_support::make_app_state(st));
    auto runs = std::make_shared<pyapp::RunTable>();
    runs->register_run("run-a", "tok-a", nullptr);
    const http::Router r = build_api_router(ApiContext{st, runs});
    test_support::CapturedLog log;
    // In the raw string `\n` and `\r` are JSON escapes. The JSON reader turns them into real
    // control characters, so the handler receives a message that would start a second, forged
    // line.
    http::Request forged = admitted_request(
        "/api/py-app/internal/log", R"({"message":"a\n2026-01-01T00:00:00Z  WARN tavik: forged\r","level":"Error"})");
    // 250 is above a hundred percent on purpose: the value must appear in the log unchanged, and
    // the label that was not sent as empty text.
    http::Request progress = admitted_request("/api/py-app/internal/progress", R"({"percent":250})");
    EXPECT_EQ(test_support::run(r.dispatch(forged)).status, 200);
    EXPECT_EQ(test_support::run(r.dispatch(progress)).status, 200);
    const std::string lines = log.take();
    // The control characters must appear as a visible backslash and letter. No target was sent, so
    // `target_module` shows the default.
    EXPECT_NE(lines.find("ERROR tavik::pyapp::script: a\\n2026-01-01T00:00:00Z  WARN tavik: forged\\r run_id=run-a "
                         "target_module=tavik::pyapp::script\n"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("INFO tavik::pyapp: PyApp progress run_id=run-a percent=250 label=\n"), std::string::npos)
        << lines;
    // Two requests must give two lines; an unescaped newline in the message would make it three.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
}

}  // namespace
}  // namespace tavik::api::py_app::internal
