/*
 * Runs list_models against a local test peer to check how long a fetched page is reused. The
 * fixture signs in with a client aimed at the peer and gives the cache a clock that reads now_, so
 * the test moves time by changing that member and never waits. Cache hits and fetches give the
 * same reply text; they are told apart by counting the requests the peer saw.
 */
#include "tavik/api/model_list.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tavik/json/record.hpp"
#include "tavik/seed/rest_client.hpp"
#include "tavik/state/app_state.hpp"
#include "tavik/test_support/api_request.hpp"
#include "tavik/test_support/app_state.hpp"
#include "tavik/test_support/http_peer.hpp"
#include "tavik/test_support/private_home.hpp"

namespace tavik::api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace test_support;  // the test peer: Peer, Reply, Seen

// Repeats the path held in model_list.cpp, whose constant is private to that file; if the two
// differ, fetches() stays at 0.
constexpr std::string_view kModels = "/kelm/tavik/scope/model/name/list";

// Signed in against a peer that lists one model, with the model cache on a clock the test moves.
class ModelListTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure inside a helper ends only the helper, so this macro is needed to stop
        // SetUp before state_ is used.
        ASSERT_NO_FATAL_FAILURE(test_support::make_app_state(state_));
        state_->model_cache().set_clock([this] { return now_; });
        auto http = seed::SeedRestClient::make_http_client(io_.get_executor(), state_->config().seed);
        state_->model_client().set(seed::SeedRestClient(peer_.url(""), "tok", state_->device(), http));
    }

    std::string list(std::string query) {
        records::ListModelsParams params;
        params.q = std::move(query);
        std::optional<json::Value> out;
        asio::co_spawn(io_, test_support::store_result(list_models(state_, std::move(params)), &out), asio::detached);
        // A run that has used up its work leaves the context stopped. Without the restart, the
        // second call of list() would return from run() at once, with out still empty.
        io_.restart();
        io_.run();
        return json::write(*out);
    }
    std::size_t fetches() const {
        std::size_t n = 0;
        // Compared by prefix because the target carries the query string after the path; each
        // match adds 1.
        for (const auto& s : peer_.seen()) n += s.target.starts_with(kModels);
        return n;
    }

    // Declared before state_ and so destroyed after it, because the client kept in the state is
    // built on this context's executor.
    asio::io_context io_;
    test_support::PrivateHome home_;
    Peer peer_{[](const Seen&) {
        return Reply{200,
                     {{"Content-Type", "application/json"}},
                     R"({"success":true,"data":{"content":[{"model":"m","name":"M"}],"totalElements":1,)"
                     R"("totalPages":1,"number":1,"size":30,"last":true,"first":true}})"};
    }};
    std::shared_ptr<state::AppState> state_;
    seed::ModelListCache::Clock::time_point now_ = seed::ModelListCache::Clock::time_point{} + 1000h;
};

TEST_F(ModelListTest, AQueryIsAskedForAgainOnceItsMinuteIsOver) {
    const std::string seed_reply =
        R"({"last":true,"models":[{"free":false,"id":"m","inputModalities":[],"label":"M","outputModalities":[]}],)"
        R"("page":1,"size":30,"source":"seed","total":1,"totalPages":1})";
    EXPECT_EQ(list("x"), seed_reply);
    EXPECT_EQ(fetches(), 1u);

    now_ += 59s;
    EXPECT_EQ(list(" x "), seed_reply);  // the same query once normalised: served from the cache
    EXPECT_EQ(fetches(), 1u);
    EXPECT_EQ(list("y"), seed_reply);  // another query is not
    EXPECT_EQ(fetches(), 2u);

    // The age is now exactly 59 + 1 = 60 seconds, which already counts as expired: the limit
    // itself is outside the minute. The fetch that follows stores "x" afresh, so the repeat after
    // it adds no request.
    now_ += 1s;  // "x" is a minute old
    EXPECT_EQ(list("x"), seed_reply);
    EXPECT_EQ(fetches(), 3u);
    EXPECT_EQ(list("x"), seed_reply);
    EXPECT_EQ(fetches(), 3u);
}

}  // namespace
}  // namespace tavik::api
