#include "tavik/api/auth_endpoints.hpp"

#include <gtest/gtest.h>

#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tavik/api/routes.hpp"
#include "tavik/link/link_state.hpp"
#include "tavik/pyapp/run_table.hpp"
#include "tavik/state/app_state.hpp"
#include "tavik/test_support/api_request.hpp"
#include "tavik/test_support/app_state.hpp"
#include "tavik/test_support/http_peer.hpp"
#include "tavik/test_support/private_home.hpp"

namespace tavik::api {
namespace {

namespace asio = boost::asio;
using namespace test_support;  // the test peer: Peer, Reply, Seen

// The account service refuses every token; signing out works.
Reply refusing_service(const Seen& s) {
    if (s.method == "DELETE") return Reply{200, {}, R"({"success":true,"data":{}})"};
    return Reply{401, {}, R"({"success":false,"errorCode":"AUTH"})"};
}

// A private HOME without a session bus (secrets go to the fallback files), one loop for every
// request, and the event channel watched from the start.
class AuthRoutesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(test_support::make_app_state(state_));
        // The same peer stands in for the cloud: it refuses the link's heartbeat, which then stops.
        state_->with_config([&](state::ConfigSlot& slot) {
            slot.config.lorva.base_url = peer_.url("");
            slot.config.seed.rest_url = peer_.url("");
        });
        router_ = build_api_router(ApiContext{state_, std::make_shared<pyapp::RunTable>(), link_});
        events_.emplace(state_->events().subscribe());
    }

    http::Response call(std::string method, std::string target, std::optional<std::string> body = {}) {
        http::Request req = test_support::make_request(
            std::move(method), std::move(target), body ? std::optional<std::string>("application/json") : std::nullopt,
            body);
        std::optional<http::Response> out;
        asio::co_spawn(io_, test_support::store_result(router_.dispatch(req), &out), asio::detached);
        io_.restart();
        // Also runs the link task a sign-in starts, to its end (the heartbeat it leaves behind
        // keeps running until the sign-out stops it).
        while (!out || !link_->seed_task().copy().finished()) io_.run_one();
        return std::move(*out);
    }
    std::vector<std::string> announced() {
        std::vector<std::string> out;
        while (true) {
            std::optional<async::BroadcastItem> item;
            asio::co_spawn(io_, test_support::store_result(events_->recv(), &item), asio::detached);
            io_.restart();
            io_.poll();
            if (!item) break;
            out.push_back(std::get<std::string>(*item));
        }
        return out;
    }

    asio::io_context io_;
    test_support::PrivateHome home_;
    Peer peer_{refusing_service};
    std::shared_ptr<state::AppState> state_;
    std::shared_ptr<link::LinkState> link_ = std::make_shared<link::LinkState>();
    http::Router router_;
    std::optional<async::BroadcastReceiver> events_;
};

TEST_F(AuthRoutesTest, RefusedTokenIsKeptAnnouncedAndSignedOut) {
    http::Response in = call("POST", "/api/auth/token", R"({"token":"t-1"})");
    EXPECT_EQ(in.status, 200);
    EXPECT_EQ(in.body, R"({"success":true,"user":null,"warning":"token stored but profile fetch failed"})");
    // The link came up with the token although the service refused it.
    ASSERT_TRUE(state_->model_client().get());
    EXPECT_EQ(state_->model_client().get()->token(), "t-1");

    http::Response me = call("GET", "/api/auth/me");
    EXPECT_EQ(me.status, 401);
    EXPECT_EQ(me.body,
              R"({"error":"lorva API failed: status=401 Unauthorized code=Some(\"AUTH\") msg=None","success":false})");

    EXPECT_EQ(call("POST", "/api/auth/logout").body, R"({"success":true})");
    EXPECT_FALSE(state_->model_client().get());
    EXPECT_EQ(announced(), (std::vector<std::string>{
                               R"({"logged_in":true,"type":"auth_changed","user":null})",
                               R"({"logged_in":false,"type":"auth_changed","user":null})",
                           }));
}

}  // namespace
}  // namespace tavik::api
