/*
 * Drives the close route through the full API router, from request to finished reply, over a fresh
 * app state and an empty run table. The cases cover an unknown run id, a body without its required
 * key and a wrong content type.
 */
#include "tavik/api/py_app_close_endpoint.hpp"

#include <gtest/gtest.h>

#include "tavik/api/routes.hpp"
#include "tavik/pyapp/run_table.hpp"
#include "tavik/test_support/api_request.hpp"
#include "tavik/test_support/app_state.hpp"
#include "tavik/test_support/private_home.hpp"

namespace tavik::api {
namespace {

TEST(PyAppClose, Replies) {
    // Declared before the state so that it is destroyed after it.
    test_support::PrivateHome home;
    std::shared_ptr<state::AppState> st;
    ASSERT_NO_FATAL_FAILURE(test_support::make_app_state(st));
    // With nothing in the table, the run id "nope" cannot be found.
    http::Router r = build_api_router(ApiContext{st, std::make_shared<pyapp::RunTable>()});
    struct Case {
        std::optional<std::string> content_type, body;
        int status;
        std::string reply;  // whole body, or "" to check only the status
    } cases[] = {
        {"application/json", R"({"runId":"nope"})", 404,
         R"({"errorCode":"pyapp.run_not_found","message":"Run instance not found or already finished: runId=nope","success":false})"},
        {"application/json", "{}", 422, ""},
        {"text/plain", R"({"runId":"nope"})", 415, ""},
    };
    for (const auto& c : cases) {
        http::Request req = test_support::make_request("POST", "/api/py-app/close", c.content_type, c.body);
        http::Response res = test_support::run(r.dispatch(req));
        EXPECT_EQ(res.status, c.status) << *c.body;
        if (!c.reply.empty()) {
            EXPECT_EQ(res.body, c.reply);
        }
    }
}

}  // namespace
}  // namespace tavik::api
