/*
 * Checks the built router with an empty context: which method and path pairs exist, how unmatched
 * requests are answered, and that extraction errors come back before a handler needs state. Each
 * request goes through dispatch, and run drives the result to a finished response.
 */
#include "tavik/api/routes.hpp"

#include <gtest/gtest.h>

#include <set>

#include "tavik/test_support/api_request.hpp"

namespace tavik::api {
namespace {

using test_support::make_request;
using test_support::run;

// Routing decisions (404, 405, extraction) never touch the shared state.
http::Router router() { return build_api_router(ApiContext{}); }

TEST(ApiRouter, RouteTable) {
    std::set<std::pair<std::string, std::string>> pairs;
    for (const auto& [m, p] : router().routes()) {
        // insert reports false for a pair already in the set, so a second registration of the same
        // method and path fails here.
        EXPECT_TRUE(pairs.insert({m, p}).second) << "registered twice: " << m << " " << p;
        EXPECT_TRUE(p.starts_with("/api/")) << p;
    }
    // A sample of pairs, not the full table; a new route needs no entry here.
    for (auto [m, p] : {std::pair{"GET", "/api/chats"},
                        {"POST", "/api/chats"},
                        {"DELETE", "/api/chats"},
                        {"DELETE", "/api/py-app/uninstall"},
                        {"GET", "/api/py-app/internal/ctx/user"},
                        {"POST", "/api/do"},
                        {"GET", "/api/models/list"}})
        EXPECT_TRUE(pairs.count({m, p})) << m << " " << p;
}

TEST(ApiRouter, Dispatch) {
    http::Router r = router();
    struct Case {
        std::string method, target;
        int status;
        std::string allow;
    };
    // An empty allow means the header is not checked. Paths match exactly, so a trailing slash or
    // a change of letter case gives 404.
    const Case cases[] = {
        {"PUT", "/api/config", 405, "GET,HEAD,POST"},
        {"PUT", "/api/chats", 405, "POST,GET,HEAD,DELETE"},
        {"GET", "/api/status/", 404, ""},
        {"GET", "/API/status", 404, ""},
        {"GET", "/api/py-app/get/", 404, ""},
        {"GET", "/api/py-app/internal/audit", 405, "POST"},
        // The internal guard runs before the body and before the state: a request without a
        // peer address cannot be judged.
        {"POST", "/api/py-app/internal/audit", 500, ""},
        {"HEAD", "/api/gateway/tasks/list", 200, ""},
    };
    for (const auto& c : cases) {
        http::Request req = make_request(c.method, c.target);
        http::Response res = run(r.dispatch(req));
        EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
        // Routing refusals carry no body; the bodies of the 500 and 200 cases are not compared.
        if (c.status == 404 || c.status == 405) {
            EXPECT_TRUE(res.body.empty());
        }
        if (!c.allow.empty()) {
            EXPECT_EQ(res.header("allow"), c.allow);
        }
    }
}

TEST(ApiRouter, HandlersExtractBeforeAnswering) {
    http::Router r = router();
    http::Request q = make_request("GET", "/api/models/list?page=abc");
    http::Response rq = run(r.dispatch(q));
    EXPECT_EQ(rq.status, 400);
    EXPECT_EQ(rq.body, "Failed to deserialize query string: page: invalid digit found in string");

    // The body is valid JSON but lacks the required token, hence 422 and not 400.
    http::Request b = make_request("POST", "/api/auth/token", "application/json", "{}");
    EXPECT_EQ(run(r.dispatch(b)).status, 422);

    // The body would parse as JSON; the content type alone causes the 415.
    http::Request ct = make_request("POST", "/api/chat/stream", "text/plain", "{}");
    EXPECT_EQ(run(r.dispatch(ct)).status, 415);

    // The content type names no boundary, so the body cannot be split into parts.
    http::Request mp = make_request("POST", "/api/files/upload", "multipart/form-data");
    http::Response rmp = run(r.dispatch(mp));
    EXPECT_EQ(rmp.status, 400);
    EXPECT_EQ(rmp.body, "Invalid `boundary` for `multipart/form-data` request");
}

}  // namespace
}  // namespace tavik::api
