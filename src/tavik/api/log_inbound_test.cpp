/*
 * Runs log_inbound_http on hand-made requests with small handlers, then checks the reply and the
 * text the logger wrote. DebugLog sends the log to a captured standard output, so a test creates
 * it first, runs its requests and then calls take() to get the lines. The logger is process-wide,
 * which is why the destructor installs a quieter setup again.
 */
#include "tavik/api/log_inbound.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tavik/api/common/event_stream.hpp"
#include "tavik/api/common/extract.hpp"
#include "tavik/log/pipeline.hpp"
#include "tavik/test_support/api_request.hpp"

namespace tavik::api {
namespace {

using test_support::make_request;
using test_support::run;
using ::testing::HasSubstr;
using ::testing::Not;

// Captures log output for one scope. GoogleTest allows a single capture of standard output at a
// time, so take() must be called once per object and before the next one is created; the loops
// below build a fresh object on each pass for this reason.
struct DebugLog {
    explicit DebugLog(std::string directive = "tavik=debug") {
        log::install({std::move(directive), log::Console::Stdout, false, nullptr});
        ::testing::internal::CaptureStdout();
    }
    std::string take() { return ::testing::internal::GetCapturedStdout(); }
    ~DebugLog() { log::install({"tavik=info", log::Console::Stderr, false, nullptr}); }
};

// Reads the body through the request's body source, which is the step that makes the logging
// wrapper write its line, and sends the bytes back. A failed read returns the error reply, such as
// the 413 expected below.
http::Handler echo_body() {
    return [](http::Request& req) -> boost::asio::awaitable<http::Response> {
        auto body = co_await json_body_bytes(req);
        if (!body) co_return std::move(body.error());
        co_return http::Response::json(200, *body);
    };
}

TEST(ApiLogInbound, RequestAndResponseAreLoggedAndTheBodyPassesUnchanged) {
    DebugLog capture;
    std::string body = R"({"token":"s3cret","name":"x"})";
    http::Request req = make_request("POST", "/api/auth/token?x=1", "application/json", body);
    req.headers.push_back({"Authorization", "Bearer abc"});
    http::Response res = run(log_inbound_http(req, echo_body()));
    std::string out = capture.take();
    // Masking applies to the log text alone: the route and the client still get the real token.
    EXPECT_EQ(res.body, body);
    EXPECT_THAT(out, HasSubstr("inbound request"));
    EXPECT_THAT(out, HasSubstr("inbound=local-http method=POST uri=/api/auth/token?x=1"));
    // The header was added as "Authorization" but is logged in lower case.
    EXPECT_THAT(out, HasSubstr("authorization=***"));
    EXPECT_THAT(out, HasSubstr(R"("token":"***")"));
    EXPECT_THAT(out, Not(HasSubstr("s3cret")));
    EXPECT_THAT(out, Not(HasSubstr("abc")));
    EXPECT_THAT(out, HasSubstr("inbound response"));
    EXPECT_THAT(out, HasSubstr("status=200 OK"));
}

TEST(ApiLogInbound, UnreadBodiesStreamsAndOversizedBodies) {
    DebugLog capture;
    // A route that never reads its body still gets it logged.
    http::Request get = make_request("POST", "/x", "application/json", R"({"a":1})");
    // The handler ignores its body, so the layer has to collect it after the handler returns;
    // otherwise the line for /x would be missing.
    run(log_inbound_http(
        get, [](http::Request&) -> boost::asio::awaitable<http::Response> { co_return http::Response::empty(204); }));

    // The reply is a stream, so the layer must log the skip event and leave the events alone. This
    // source would end at once if it were read.
    http::Request sse = make_request("GET", "/s");
    run(log_inbound_http(sse, [](http::Request&) -> boost::asio::awaitable<http::Response> {
        co_return event_stream([]() -> boost::asio::awaitable<std::optional<SseEvent>> { co_return std::nullopt; });
    }));

    // One byte past the limit is the smallest body that must be refused. The wrapper passes "too
    // large" on to the route, which is why the reply is 413 and not an echo of an empty body.
    http::Request big = make_request("POST", "/b", "application/json", std::string(kBodyLimit + 1, ' '));
    http::Response too_large = run(log_inbound_http(big, echo_body()));

    http::Request upload = make_request("POST", "/u", "multipart/form-data; boundary=z", "--z--");
    // Kept as the concrete type so that its read counter can be checked at the end.
    auto upload_body = std::static_pointer_cast<test_support::StringBody>(upload.body_source);
    run(log_inbound_http(upload, [](http::Request&) -> boost::asio::awaitable<http::Response> {
        co_return http::Response::empty(200);
    }));

    std::string out = capture.take();
    EXPECT_THAT(out, HasSubstr(R"(uri=/x headers={content-length=7, content-type=application/json} body={"a":1})"));
    EXPECT_THAT(out, HasSubstr("inbound response (body skipped: streaming/binary) inbound=local-http method=GET uri=/s "
                               "status=200 OK content_type=text/event-stream"));
    EXPECT_EQ(too_large.status, 413);
    EXPECT_THAT(
        out,
        HasSubstr(
            "inbound: failed to read request body inbound=local-http method=POST uri=/b error=length limit exceeded"));
    EXPECT_THAT(
        out,
        HasSubstr(
            "uri=/u headers={content-length=5, content-type=multipart/form-data; boundary=z} body=<binary 5 bytes>"));
    // No read took place, so the 5 in the log came from the content-length header and not from
    // counting "--z--".
    EXPECT_EQ(upload_body->reads, 0);
}

// A text body that a route reads piece by piece reaches it unchanged; the log shows its size only.
TEST(ApiLogInbound, BodyReadInPiecesIsPassedOnAndLoggedBySize) {
    DebugLog capture;
    // text/plain is not treated as binary, so this body gets the wrapper, unlike the multipart one
    // above.
    http::Request req = make_request("POST", "/p", "text/plain", "abc secret def");
    std::string got;
    run(log_inbound_http(req, [&got](http::Request& r) -> boost::asio::awaitable<http::Response> {
        for (;;) {
            auto piece = co_await r.body_source->read_some();
            // Reading on to the empty piece matters: that is where the wrapper knows the total and
            // logs it, here 3+1+6+1+3 = 14 bytes. For a route that stops earlier, the layer writes
            // the line after the route returns.
            if (!piece || !*piece) break;
            got += **piece;
        }
        co_return http::Response::empty(204);
    }));
    std::string out = capture.take();
    EXPECT_EQ(got, "abc secret def");
    EXPECT_THAT(
        out,
        HasSubstr("uri=/p headers={content-length=14, content-type=text/plain} body=<body read in pieces: 14 bytes>"));
    EXPECT_THAT(out, Not(HasSubstr("secret")));
}

TEST(ApiLogInbound, TheSignInCodeIsMaskedUnderEveryAuthPathRouteOrNot) {
    // Refuses without reading, so the body is logged by the later collection, and masking cannot
    // depend on a route having matched.
    const http::Handler not_found = [](http::Request&) -> boost::asio::awaitable<http::Response> {
        co_return http::Response::empty(404);
    };
    // Spellings that must all resolve to segments "api" and "auth". %61 is 6*16+1 = 97, an "a";
    // %2F becomes a slash before the path is split; "x" is pushed and then removed by the ".."
    // after it. The entry with a scheme has its host skipped first.
    const char* masked[] = {
        "/api/auth/email/login",
        "/api/auth/email/login/",
        "/api/auth/email/%6Cogin",
        "/api/auth/email/%6clogin",
        "/API/Auth/email/login",
        "//api//auth/email/login",
        "/api/./auth/x",
        "/api/x/../auth/email/login",
        "/api%2Fauth/email/login",
        "/%61pi/auth",
        "http://127.0.0.1:3000/api/auth/email/login",
        "/api/auth/token?x=1",
    };
    for (const char* target : masked) {
        DebugLog capture;
        http::Request req = make_request("PUT", target, "application/json", R"({"email":"a@b","code":"424242"})");
        run(log_inbound_http(req, not_found));
        std::string out = capture.take();
        EXPECT_THAT(out, HasSubstr(R"("code":"***")")) << target;
        EXPECT_THAT(out, Not(HasSubstr("424242"))) << target;
    }
    // Elsewhere a member named `code` is ordinary content (app sources, for one).
    for (const char* target : {"/api/authx/login", "/api/auth/../py-app/sync", "/api/py-app/sync"}) {
        // These must not count as auth paths: "authx" differs from "auth" as a whole segment, and
        // the ".." removes "auth" again, leaving "api" and "py-app".
        DebugLog capture;
        // The literal needs its own delimiter because the content holds a parenthesis followed by
        // a quote, which would end a plain raw string.
        http::Request req = make_request("POST", target, "application/json", R"j({"code":"print(1)"})j");
        run(log_inbound_http(req, not_found));
        EXPECT_THAT(capture.take(), HasSubstr(R"j("code":"print(1)")j")) << target;
    }
}

TEST(ApiLogInbound, QuerySecretsAreMaskedInEveryLine) {
    DebugLog capture;
    // "token" is masked on ordinary paths too, while "code" in the next request is masked by the
    // extra names used for auth paths. The harmless x=1 must stay readable.
    http::Request get = make_request("GET", "/api/status?token=QSECRET&x=1");
    run(log_inbound_http(get, echo_body()));
    http::Request auth = make_request("POST", "/api/auth/email/login?code=424242", "application/json", "{}");
    run(log_inbound_http(auth, echo_body()));
    const std::string out = capture.take();
    EXPECT_THAT(out, HasSubstr("inbound request inbound=local-http method=GET uri=/api/status?token=***&x=1"));
    // The request and response lines share one masked URI, so both are checked.
    EXPECT_THAT(out, HasSubstr("inbound response inbound=local-http method=GET uri=/api/status?token=***&x=1"));
    EXPECT_THAT(out, HasSubstr("uri=/api/auth/email/login?code=***"));
    EXPECT_THAT(out, Not(HasSubstr("QSECRET")));
    EXPECT_THAT(out, Not(HasSubstr("424242")));
}

TEST(ApiLogInbound, PassesStraightThroughWithoutDebug) {
    // At info level the layer must hand the request straight to the route.
    DebugLog capture("tavik=info");
    http::Request req = make_request("POST", "/x", "application/json", "{}");
    auto source = req.body_source;
    http::Response res = run(log_inbound_http(req, echo_body()));
    EXPECT_EQ(res.body, "{}");
    // With debug on, a JSON body's source is replaced by the logging wrapper; the same pointer
    // here shows that no wrapper was put in.
    EXPECT_EQ(req.body_source, source);
    EXPECT_THAT(capture.take(), Not(HasSubstr("inbound")));
}

}  // namespace
}  // namespace tavik::api
