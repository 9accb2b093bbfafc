/*
 * Checks which name or error text read_login_reply draws from a reply, using hand-made replies and
 * no daemon.
 */
#include "tavik/dispatch/auth_cmd.hpp"

#include <gtest/gtest.h>

namespace tavik::dispatch {
namespace {

TEST(LoginReply, NameOrFailure) {
    struct Case {
        int status;
        std::string body;
        std::string expected;  // the name, or the error text
    };
    // The first six cases succeed and step down from username to email to id to the fallback; the
    // last three fail, with and without a usable "error" text.
    const Case cases[] = {
        {200, R"({"user":{"username":"ann","email":"a@b.c","id":"u1"}})", "ann"},
        {200, R"({"user":{"username":null,"email":"a@b.c"}})", "a@b.c"},
        {200, R"({"user":{"id":"u1"}})", "u1"},
        {200, R"({"user":{"id":12}})", "typed@x.y"},  // a numeric id does not count
        {200, R"({"user":null,"warning":"token stored but profile fetch failed"})", "typed@x.y"},
        {200, "not json", "typed@x.y"},
        {401, R"({"error":"lorva: empty data field","success":false})", "Login failed: lorva: empty data field"},
        {400, "not json", "Login failed: unknown error"},
        {500, R"({"error":5})", "Login failed: unknown error"},
    };
    for (const auto& c : cases) {
        daemon_client::Reply reply{c.status, {}, c.body};
        auto name = read_login_reply(reply, "typed@x.y");
        // Name and error text share one expected column, so a failure where a name was due shows
        // up as a text mismatch.
        EXPECT_EQ(name ? *name : name.error().message(), c.expected) << c.status << " " << c.body;
    }
}

}  // namespace
}  // namespace tavik::dispatch
