#include "tavik/seed/rest_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "tavik/test_support/http_peer.hpp"
#include "tavik/test_support/run_task.hpp"

namespace tavik::seed {
namespace {

// Error texts reach clients and the logs: a body they quote has its secrets masked, wherever
// the key stands, and the rest of it stays as it came.
TEST(SeedRestClient, QuotedBodiesHaveTheirSecretsMasked) {
    const std::string body =
        R"({"success":false,"errorCode":"E","data":{"token":"T0K","encryptionKey":"K3Y","note":"kept"}})";
    const std::string masked =
        R"({"success":false,"errorCode":"E","data":{"token":"***","encryptionKey":"***","note":"kept"}})";

    test_support::Peer peer([&](const test_support::Seen&) { return test_support::Reply{403, {}, body}; });
    boost::asio::io_context io;
    SeedRestClient rest(peer.url(""), "tok", nullptr, net::HttpClient::create(io.get_executor(), {.no_proxy = true}));
    auto refused = test_support::run_task(io, rest.get<json::Value>("/kelm/x"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().detail, masked);
    EXPECT_EQ(refused.error().code, "E");

    auto unreadable = SeedRestClient::decode<json::Value>(R"({"requestId":[],)" + body.substr(1));
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().detail.starts_with(R"(seed REST: invalid Resp<T>: {"requestId":[],)" +
                                                      masked.substr(1) + ": "))
        << unreadable.error().detail;
}

}  // namespace
}  // namespace tavik::seed
