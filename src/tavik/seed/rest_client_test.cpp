/*
 * Runs the REST client against a test peer that refuses every request, and checks the detail, code
 * and message of the resulting error. The first test takes one body down two failure paths, an
 * HTTP refusal and a direct decode, and expects the same masking from both. The second sends
 * oversized bodies and expects short quotes.
 */
#include "tavik/seed/rest_client.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>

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

    // Dropping the body's opening brace splices its fields in after a requestId that is an array:
    // the text is still well-formed JSON, but does not decode as a response.
    auto unreadable = SeedRestClient::decode<json::Value>(R"({"requestId":[],)" + body.substr(1));
    ASSERT_FALSE(unreadable);
    // The decoder's own reason follows the last colon, so only the text before it is compared.
    EXPECT_TRUE(unreadable.error().detail.starts_with(R"(seed REST: invalid Resp<T>: {"requestId":[],)" +
                                                      masked.substr(1) + ": "))
        << unreadable.error().detail;
}

// A huge reply becomes an error text of its head and its size, its error message likewise.
TEST(SeedRestClient, AHugeReplyIsQuotedByItsHead) {
    // 20 << 20 is 20971520, the byte count that the shortened message must name.
    const std::string huge(20u << 20, 'x');
    const std::string quoted = std::string(2048, 'x') + "… (20971520 bytes)";
    // The first body is no JSON, so no message can be read from it. The second is cut twice, each
    // time with its own size: its message counts 20971520 bytes, its detail the whole body, 35
    // more.
    for (const auto& [body, detail_prefix, msg] :
         {std::tuple{huge, std::string(2048, 'x'), std::optional<std::string>()},
          std::tuple{R"({"success":false,"errorMessage":")" + huge + "\"}", std::string(R"({"success":false,)"),
                     std::optional<std::string>(quoted)}}) {
        test_support::Peer peer([&](const test_support::Seen&) { return test_support::Reply{500, {}, body}; });
        boost::asio::io_context io;
        SeedRestClient rest(peer.url(""), "tok", nullptr,
                            net::HttpClient::create(io.get_executor(), {.no_proxy = true}));
        auto refused = test_support::run_task(io, rest.get<json::Value>("/kelm/x"));
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().detail.starts_with(detail_prefix));
        EXPECT_TRUE(refused.error().detail.ends_with("… (" + std::to_string(body.size()) + " bytes)"));
        // The 2048 bytes of the head and 20 of the suffix (the ellipsis takes three in UTF-8) make
        // 2068.
        EXPECT_LT(refused.error().detail.size(), 2100u);
        EXPECT_EQ(refused.error().msg, msg);
    }
}

}  // namespace
}  // namespace tavik::seed
