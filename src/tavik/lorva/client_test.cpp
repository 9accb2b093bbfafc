/*
 * Drives LorvaClient against an in-process HTTP peer and compares both sides: what the peer saw of
 * each request, and what the caller got back from each reply. A Harness owns the event loop and
 * the client built on it, and its run() carries one call to its end before the test goes on, so a
 * handler and a table loop can share a row index. Locale and DebugLog change process-wide settings
 * and undo them in their destructors, so tests that use them must not overlap within one process.
 * The envelope reader, the charset decoder and the URL joining are also tested directly, without
 * traffic.
 */
#include "tavik/lorva/client.hpp"

#include <sys/socket.h>

#include <functional>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tavik/i18n/localize.hpp"
#include "tavik/log/pipeline.hpp"
#include "tavik/lorva/body_text.hpp"
#include "tavik/test_support/http_peer.hpp"
#include "tavik/test_support/run_task.hpp"

namespace tavik::lorva {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace test_support;  // the test peer: Peer, Reply, Seen
using ::testing::HasSubstr;
using ::testing::Not;

// A client on its own loop, pointed at `base_url`.
struct Harness {
    // The initialiser hands io to make() while the object is still being built, which works only
    // because io is declared, and so constructed, before client.
    explicit Harness(std::string base_url, std::uint64_t request_timeout_secs = 10)
        : client(make(io, std::move(base_url), request_timeout_secs)) {}

    // Static, so that tests which only look at built requests can make a client on a loop of their
    // own, with no Harness. The loop must outlive the client, which is built on its executor.
    static LorvaClient make(asio::io_context& io, std::string base_url, std::uint64_t request_timeout_secs) {
        auto c = LorvaClient::build(io.get_executor(), {std::move(base_url), 5, request_timeout_secs});
        EXPECT_TRUE(c);
        return std::move(*c);
    }

    // The task runs on io, the loop the client was built on, and its result is handed back once it
    // has finished. Calls on one Harness therefore come strictly one after another.
    template <class T>
    T run(asio::awaitable<T> task) {
        return test_support::run_task(io, std::move(task));
    }

    // Keep io above client: members are constructed in this order and destroyed in reverse, so the
    // client comes to life after its loop and goes before it.
    asio::io_context io;
    LorvaClient client;
};

// Sends debug output to stdout and captures it there. Call take() once per object and before any
// ASSERT that may leave the test: the destructor resets the log to info on stderr but does not end
// the capture, and googletest allows only one stdout capture at a time.
struct DebugLog {
    DebugLog() {
        log::install({"tavik=debug", log::Console::Stdout, false, nullptr});
        ::testing::internal::CaptureStdout();
    }
    std::string take() { return ::testing::internal::GetCapturedStdout(); }
    ~DebugLog() { log::install({"tavik=info", log::Console::Stderr, false, nullptr}); }
};

// The UI locale for the length of a test.
struct Locale {
    // saved is filled in the initialiser list, before the body switches the locale. The destructor
    // puts it back even when an ASSERT leaves the test early, so a later test does not inherit the
    // language.
    explicit Locale(std::string_view l) : saved(i18n::current_ui_locale()) { i18n::set_ui_locale(l); }
    ~Locale() { i18n::set_ui_locale(saved); }
    std::string saved;
};

// Turns a result into one comparable text, so that a table row can expect either "ok" or the
// outermost error message.
template <class T>
std::string outcome(const LorvaResult<T>& r) {
    return r ? std::string("ok") : r.error().message();
}

TEST(LorvaClient, JoinsTheBaseUrlAndThePath) {
    struct Case {
        std::string base, path, url;
    } cases[] = {
        {"http://h:1", "/qorm/user/profile", "http://h:1/qorm/user/profile"},
        {"http://h:1", "qorm/user/profile", "http://h:1/qorm/user/profile"},
        {"http://h:1/", "/qorm/user/profile", "http://h:1/qorm/user/profile"},
        {"http://h:1//", "qorm/user/profile", "http://h:1/qorm/user/profile"},
        {"http://h:1/api/", "/x", "http://h:1/api/x"},
        {"http://h:1", "", "http://h:1/"},
        {"http://h:1///", "", "http://h:1/"},
        {"///", "x", "/x"},  // an all-slash base becomes empty
        {"http://h:1", "//x", "http://h:1//x"},
    };
    // This loop is never run: request() only composes a value, so the made-up hosts in the table
    // are not contacted.
    asio::io_context io;
    for (const auto& c : cases) {
        LorvaClient client = Harness::make(io, c.base, 1);
        EXPECT_EQ(client.request("GET", c.path).url, c.url) << c.base << " + " << c.path;
    }
}

TEST(LorvaClient, EveryRequestNamesTheAppAndTheCurrentLocale) {
    asio::io_context io;
    LorvaClient client = Harness::make(io, "http://h", 1);
    // Set after the client was built, so a locale remembered at build time would show up as a
    // wrong header value below.
    Locale zh("zh");
    net::HttpRequest req = client.request("DELETE", "/x");
    EXPECT_EQ(req.method, "DELETE");
    // An ASSERT, because the next lines index the headers and would read past the end of a shorter
    // list. It also pins the count: a request without token or body has just these two.
    ASSERT_EQ(req.headers.size(), 2u);
    EXPECT_EQ(req.headers[0].name, "app");
    EXPECT_EQ(req.headers[0].value, "kelm");
    EXPECT_EQ(req.headers[1].name, "Language");
    EXPECT_EQ(req.headers[1].value, "zh");
    // No second Locale is needed for this switch: the destructor of zh restores the locale from
    // before "zh", whatever was set in between.
    i18n::set_ui_locale("en");  // read when the request is made, not when the client was built
    EXPECT_EQ(client.request("GET", "/x").headers[1].value, "en");
}

// Each operation: its method, path, Authorization, body and what it makes of the reply.
TEST(LorvaClient, OperationsSendTheirRequestsAndReturnTheirData) {
    Peer peer([](const Seen& s) -> Reply {
        // Both sign-in steps use one path, so the method has to tell them apart. The POST falls
        // through to the general {"id":1} reply at the end.
        if (s.target == "/qorm/user/signin/email/verifying/code" && s.method == "PUT")
            return {200, {{"Content-Type", "application/json"}}, R"({"success":true,"data":{"value":"new-token"}})"};
        // The number is -(2^53 + 1). A double cannot hold it and would give -9007199254740992, so
        // reading it by way of a floating-point value fails the row.
        if (s.target == "/qorm/file/uploading/confirm")
            return {200, {}, R"({"success":true,"data":{"value":-9007199254740993}})"};
        // The grant has a "data" object of its own inside the envelope's "data". The reply also
        // covers the lenient cases: userFileId is null and reads as 0, region is null and stays
        // without a value, uploadedSize is absent and reads as 0, and the unknown key "x" is
        // ignored.
        if (s.target == "/qorm/file/tavik/uploading/token")
            return {200,
                    {},
                    R"({"success":true,"data":{"data":{"userFileId":null,"portId":77,"ossKey":"/u/a.txt"},)"
                    R"("bucket":"b","endpoint":"oss.example","credentials":{"accessKeyId":"id",)"
                    R"("accessKeySecret":"s","securityToken":"t"},"region":null,"x":1}})"};
        return {200, {}, R"({"success":true,"data":{"id":1}})"};
    });
    Harness h(peer.url(""));
    Locale en("en");
    const LorvaClient& c = h.client;
    // The keys are deliberately not in alphabetical order here; the body expected on the wire has
    // them sorted as autoConfirm, md5, size.
    const json::Value grant_request = {{"size", 3}, {"autoConfirm", true}, {"md5", "m"}};

    struct Case {
        // A function rather than a ready awaitable, so that each call starts only when its row is
        // reached. The captures live in the lambda object and not in the coroutine's frame, so
        // that object has to outlive the run; the cases array sees to that.
        std::function<asio::awaitable<std::string>()> call;
        std::string method, target;
        std::optional<std::string> authorization, body;
        std::string result;
    } cases[] = {
        {[&]() -> asio::awaitable<std::string> {
             auto r = co_await c.send_email_signin_code("a@b.c");
             co_return r ? r->dump() : r.error().message();
         },
         "POST", "/qorm/user/signin/email/verifying/code", std::nullopt, R"({"email":"a@b.c"})", R"({"id":1})"},
        {[&]() -> asio::awaitable<std::string> {
             auto r = co_await c.signin_by_email("a@b.c", "42");
             co_return r ? *r : r.error().message();
         },
         "PUT", "/qorm/user/signin/email/verifying/code", std::nullopt, R"({"email":"a@b.c","verifyingCode":"42"})",
         "new-token"},
        {[&]() -> asio::awaitable<std::string> {
             auto r = co_await c.get_profile("tk");
             co_return r ? r->dump() : r.error().message();
         },
         "GET", "/qorm/user/profile", "Bearer tk", std::nullopt, R"({"id":1})"},
        {[&]() -> asio::awaitable<std::string> {
             // The token is passed on untrimmed: "Bearer " followed by " spaced tk " gives two
             // spaces after the scheme and one at the end.
             auto r = co_await c.logout(" spaced tk ");
             co_return r ? r->dump() : r.error().message();
         },
         "DELETE", "/qorm/user/account/logout", "Bearer  spaced tk ", std::nullopt, R"({"id":1})"},
        {[&]() -> asio::awaitable<std::string> {
             auto r = co_await c.logout_all("tk");
             co_return r ? r->dump() : r.error().message();
         },
         "DELETE", "/qorm/user/account/logout/all", "Bearer tk", std::nullopt, R"({"id":1})"},
        {[&]() -> asio::awaitable<std::string> {
             auto r = co_await c.get_upload_token("tk", grant_request);
             // Return here on failure, since the next statement dereferences the grant and the
             // optional values in it.
             if (!r) co_return r.error().message();
             co_return fmt::format("{} {} {} {} {} {} {}", r->data.user_file_id, r->data.port_id, *r->data.oss_key,
                                   *r->bucket, r->region.has_value(), r->credentials->security_token, r->uploaded_size);
         },
         "POST", "/qorm/file/tavik/uploading/token", "Bearer tk", R"({"autoConfirm":true,"md5":"m","size":3})",
         "0 77 /u/a.txt b false t 0"},
        {[&]() -> asio::awaitable<std::string> {
             // A port id of 0 must still appear as {"portId":0} and not be left out as a default
             // value.
             auto r = co_await c.confirm_upload("tk", json::to_value(UploadConfirmBody{0}));
             co_return r ? std::to_string(*r) : r.error().message();
         },
         // A value beyond 2^53 keeps every digit.
         "PUT", "/qorm/file/uploading/confirm", "Bearer tk", R"({"portId":0})", "-9007199254740993"},
    };
    for (auto& row : cases) {
        // The peer keeps the requests of all the rows, so the count is taken before the call.
        // Exactly one more afterwards shows that the call was sent, and sent without a repeat.
        std::size_t before = peer.seen().size();
        std::string got = h.run(row.call());
        // A copy of the list, which s below refers into; it has to stay alive to the end of the
        // row.
        auto seen = peer.seen();
        ASSERT_EQ(seen.size(), before + 1) << row.target;
        const Seen& s = seen.back();
        SCOPED_TRACE(row.method + " " + row.target);
        EXPECT_EQ(s.method, row.method);
        EXPECT_EQ(s.target, row.target);
        EXPECT_EQ(s.header("app"), "kelm");
        EXPECT_EQ(s.header("Language"), "en");
        // Rows with std::nullopt, the two sign-in steps, require that the header is absent, not
        // merely empty.
        EXPECT_EQ(s.header("Authorization"), row.authorization);
        if (row.body) {
            EXPECT_EQ(s.body, *row.body);
            EXPECT_EQ(s.header("Content-Type"), "application/json");
        } else {
            EXPECT_EQ(s.body, "");
            EXPECT_FALSE(s.has_header("Content-Type"));
        }
        EXPECT_EQ(got, row.result);
    }
}

// The outermost message of every kind of reply failure, and the status of replies outside 2xx.
TEST(LorvaClient, ReplyFailures) {
    // Outside 200-299 the body is tried as an envelope first: {} gives the code and msg form,
    // while {"errorCode":5} is valid JSON but no envelope, since the code must be a string, and is
    // quoted whole. Within 2xx the order is envelope, then success, then data. So {"data":{"a":1}}
    // is an API error although it has data, and {"success":true} gets as far as "empty data
    // field". Only an unreadable 2xx envelope has a cause beneath it.
    struct Case {
        int status;
        std::string body;
        std::string message;
        bool has_cause;
    } cases[] = {
        {401, R"({"success":false,"errorCode":"E"})",
         R"(lorva API failed: status=401 Unauthorized code=Some("E") msg=None)", false},
        {403, R"({"errorCode":"a\"b","errorMessage":"line\nnext"})",
         R"(lorva API failed: status=403 Forbidden code=Some("a\"b") msg=Some("line\nnext"))", false},
        {599, R"({})", "lorva API failed: status=599 <unknown status code> code=None msg=None", false},
        {500, "<html>oops</html>", "lorva API failed: status=500 Internal Server Error body=<html>oops</html>", false},
        {404, R"({"errorCode":5})", R"(lorva API failed: status=404 Not Found body={"errorCode":5})", false},
        {502, "", "lorva API failed: status=502 Bad Gateway body=", false},
        {200, R"({"success":true})", "lorva: empty data field", false},
        {200, R"({"success":true,"data":null})", "lorva: empty data field", false},
        {200, R"({"data":{"a":1}})", "lorva API error: code=None msg=None", false},
        {200, R"({"success":false,"data":1,"errorCode":"X","errorMessage":"bad"})",
         R"(lorva API error: code=Some("X") msg=Some("bad"))", false},
        {200, R"({"success":true,"data":{},"errorCode":5})",
         R"(lorva: invalid Resp envelope: {"success":true,"data":{},"errorCode":5})", true},
        {200, "", "lorva: invalid Resp envelope: ", true},
        {200, "not json", "lorva: invalid Resp envelope: not json", true},
        {200, R"({"success":true,"data":{}} trailing)",
         R"(lorva: invalid Resp envelope: {"success":true,"data":{}} trailing)", true},
        {200, "{\"success\":true,\"data\":{\"k\":[1]}} \r\n\t ", "ok", false},
    };
    // Shared by reference with the peer's handler, which looks up the row when a request arrives.
    // The loop moves next on only after run() has returned, so request and row stay in step.
    std::size_t next = 0;
    Peer peer([&](const Seen&) { return Reply{cases[next].status, {}, cases[next].body}; });
    Harness h(peer.url("/"));
    for (; next < std::size(cases); ++next) {
        const Case& c = cases[next];
        auto r = h.run(h.client.get_profile("tk"));
        EXPECT_EQ(outcome(r), c.message) << c.status << " " << c.body;
        // The last row succeeds, and error() must not be called on a result that holds a value.
        if (r) continue;
        bool outside_2xx = c.status < 200 || c.status > 299;
        // A 2xx reply that fails carries no status, even though the service did answer with one.
        // Callers can therefore read a present status as a refusal at HTTP level.
        EXPECT_EQ(r.error().status, outside_2xx ? std::optional<std::uint16_t>(c.status) : std::nullopt) << c.message;
        EXPECT_EQ(!r.error().error.causes().empty(), c.has_cause) << c.message;
    }
}

TEST(LorvaResp, ReadingRules) {
    // Null is accepted for errorCode, errorMessage and data but not for success, which must be a
    // real boolean when present. A repeated known key is refused rather than letting one of the
    // two win, and unknown keys are skipped. Form feed and vertical tab after the value are
    // refused although C's isspace accepts them.
    struct Case {
        std::string text;
        bool reads;
    } cases[] = {
        {R"({"success":true,"data":1})", true},
        {"{\"success\":true,\"data\":1} \t\r\n", true},
        {"{\"success\":true,\"data\":1}\f", false},
        {"{\"success\":true,\"data\":1}\v", false},
        {"{\"success\":true,\"data\":1}\xc2\xa0", false},  // no-break space is not JSON white space
        {R"({"success":true,"data":1}{})", false},
        {"", false},
        {"  ", false},
        {R"({"success":null})", false},
        {R"({"success":"true"})", false},
        {R"({"success":true,"success":true})", false},
        {R"({"data":1,"data":2})", false},
        {R"({"errorMessage":null,"errorCode":null,"data":null,"other":{"x":[]}})", true},
        {R"({"errorMessage":1})", false},
        {"null", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_lorva_resp<json::Value>(c.text).has_value(), c.reads) << c.text;

    // A null data reads just like an absent one, and an absent success reads as false. The text is
    // still a valid envelope; it is the client that turns it into an API error.
    auto absent = parse_lorva_resp<json::Value>(R"({"data":null})");
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->success);
    EXPECT_FALSE(absent->data);

    // Integers are read exactly or not at all. 9223372036854775807 is the largest int64_t and is
    // kept, one more is refused instead of wrapping, and 1.5 is refused instead of being cut to 1.
    // The value is also required: null and {} both fail.
    struct NumberCase {
        std::string data;
        std::optional<std::int64_t> value;
    } numbers[] = {
        {R"({"value":9223372036854775807})", INT64_MAX},
        {R"({"value":-1})", -1},
        {R"({"value":9223372036854775808})", std::nullopt},
        {R"({"value":1.5})", std::nullopt},
        {R"({"value":"1"})", std::nullopt},
        {R"({"value":null})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const auto& n : numbers) {
        auto r = parse_lorva_resp<LorvaValue<std::int64_t>>(R"({"success":true,"data":)" + n.data + "}");
        EXPECT_EQ(r ? std::optional(r->data->value) : std::nullopt, n.value) << n.data;
    }
    // No conversion in the other direction either: the number 5 does not become "5", and a bare
    // string does not stand in for the object with a "value" key.
    EXPECT_FALSE(parse_lorva_resp<LorvaValue<std::string>>(R"({"success":true,"data":{"value":5}})"));
    EXPECT_FALSE(parse_lorva_resp<LorvaValue<std::string>>(R"({"success":true,"data":"tok"})"));
}

// The inner "data" object is required, but its fields and the store's fields may be null.
// uploadedSize may be absent but not null, and is unsigned: 18446744073709551615, which is 2^64 -
// 1, reads and -1 does not. Credentials may be null as a whole, but once given they need all three
// strings, and one lacking or null makes the whole grant unreadable.
TEST(LorvaResp, UploadGrantReadingRules) {
    const std::string creds = R"("credentials":{"accessKeyId":"i","accessKeySecret":"s","securityToken":"t"})";
    struct Case {
        std::string grant;
        bool reads;
    } cases[] = {
        {R"({"data":{}})", true},
        {R"({"data":{"userFileId":null,"portId":null,"ossKey":null},"bucket":null,"endpoint":null,"region":null,"credentials":null})",
         true},
        {R"({"data":{},)" + creds + "}", true},
        {R"({})", false},
        {R"({"data":null})", false},
        {R"({"data":{"userFileId":"1"}})", false},
        {R"({"data":{"portId":1.5}})", false},
        {R"({"data":{},"uploadedSize":null})", false},
        {R"({"data":{},"uploadedSize":-1})", false},
        {R"({"data":{},"uploadedSize":18446744073709551615})", true},
        {R"({"data":{},"credentials":{"accessKeyId":"i","accessKeySecret":"s"}})", false},
        {R"({"data":{},"credentials":{"accessKeyId":"i","accessKeySecret":"s","securityToken":null}})", false},
        {R"({"data":{},"bucket":"a","bucket":"b"})", false},
    };
    // Each grant is wrapped as the data of a successful envelope, so a refusal can only come from
    // the grant itself.
    for (const auto& c : cases)
        EXPECT_EQ(parse_lorva_resp<UploadTokenResponse>(R"({"success":true,"data":)" + c.grant + "}").has_value(),
                  c.reads)
            << c.grant;
    EXPECT_EQ(json::write(UploadConfirmBody{12}), R"({"portId":12})");
}

TEST(LorvaClient, TheSignInTokenNeverReachesTheLog) {
    Peer peer([](const Seen& s) {
        if (s.method == "GET") return Reply{200, {}, R"({"success":true,"data":{"email":"a@b.c"}})"};
        return Reply{200, {{"Content-Type", "application/json"}}, R"({"success":true,"data":{"value":"T0KEN-xyz"}})"};
    });
    Harness h(peer.url(""));
    // Debug level is needed for the request and reply lines to be written at all. The token then
    // has two ways into the log: the sign-in reply's body and the Authorization header of the
    // profile call.
    DebugLog capture;
    auto token = h.run(h.client.signin_by_email("a@b.c", "778899"));
    auto profile = h.run(h.client.get_profile("T0KEN-xyz"));
    // Taken before the ASSERT, which would otherwise leave the test with the capture still open.
    std::string out = capture.take();
    ASSERT_TRUE(token);
    EXPECT_EQ(*token, "T0KEN-xyz");
    EXPECT_THAT(out, HasSubstr("outbound request outbound=lorva method=PUT url=" +
                               peer.url("/qorm/user/signin/email/verifying/code")));
    // The checks for "***" prove that these fields were logged and masked. Without them the Not
    // checks below would also pass on an empty log.
    EXPECT_THAT(out, HasSubstr(R"("verifyingCode":"***")"));
    EXPECT_THAT(out, HasSubstr("outbound response outbound=lorva method=PUT"));
    EXPECT_THAT(out, HasSubstr(R"("value":"***")"));
    EXPECT_THAT(out, HasSubstr("authorization=***"));
    // Only the front part of the token is searched for, so a shortened token in the log would be
    // caught too.
    EXPECT_THAT(out, Not(HasSubstr("T0KEN")));
    EXPECT_THAT(out, Not(HasSubstr("778899")));
}

TEST(LorvaClient, ABrokenSignInReplyIsQuotedWithItsTokenMasked) {
    // A token in an envelope that cannot be read (the code is a number) must not show up in the
    // failure text either, which is answered to the client and logged.
    Peer peer([](const Seen&) {
        return Reply{200, {}, R"({"success":true,"data":{"value":"T0KEN-xyz"},"errorCode":5})"};
    });
    Harness h(peer.url(""));
    auto token = h.run(h.client.signin_by_email("a@b.c", "1"));
    ASSERT_FALSE(token);
    // The peer sent success first, but the quoted text has its keys sorted. For this call the
    // quote is thus the masked JSON written out again, not the bytes received.
    EXPECT_EQ(token.error().message(),
              R"(lorva: invalid Resp envelope: {"data":{"value":"***"},"errorCode":5,"success":true})");
}

TEST(LorvaClient, QuotedBodiesHaveTheirSecretsMasked) {
    // An upload grant that cannot be read still carries the store's credentials, and a refusal
    // may echo them; the failure texts are answered to clients and logged.
    const std::string creds =
        R"("credentials":{"accessKeyId":"id-1","accessKeySecret":"S3CRET","securityToken":"ST0KEN"})";
    // accessKeyId stays readable; only the secret and the security token are replaced.
    const std::string masked = R"("credentials":{"accessKeyId":"id-1","accessKeySecret":"***","securityToken":"***"})";
    // Each body is broken in its own way: uploadedSize is null, accessKeySecret is absent, and the
    // last one stops after a comma and is not JSON at all. Masking must therefore work on text
    // that cannot be parsed, and here the rest of the body keeps its order and its form.
    struct Case {
        int status;
        std::string body;
        std::string message;
    } cases[] = {
        {200, R"({"success":true,"data":{"data":{},"uploadedSize":null,)" + creds + "}}",
         R"(lorva: invalid Resp envelope: {"success":true,"data":{"data":{},"uploadedSize":null,)" + masked + "}}"},
        {200, R"({"success":true,"data":{"data":{},"credentials":{"accessKeyId":"id-1","securityToken":"ST0KEN"}}})",
         R"(lorva: invalid Resp envelope: {"success":true,"data":{"data":{},"credentials":{"accessKeyId":"id-1","securityToken":"***"}}})"},
        {500, "{" + creds + ",", "lorva API failed: status=500 Internal Server Error body={" + masked + ","},
    };
    std::size_t next = 0;
    Peer peer([&](const Seen&) { return Reply{cases[next].status, {}, cases[next].body}; });
    Harness h(peer.url(""));
    for (; next < std::size(cases); ++next) {
        auto r = h.run(h.client.get_upload_token("tk", json::Value::object()));
        ASSERT_FALSE(r) << cases[next].body;
        EXPECT_EQ(r.error().message(), cases[next].message);
    }
}

TEST(LorvaClient, TransportFailuresCarryTheOperationsContext) {
    // The peer lives only inside the block and leaves its address behind, so the request goes to a
    // port whose listener is gone.
    std::string dead;
    {
        Peer p([](const Seen&) { return Reply{}; });
        dead = p.url("");
    }
    Harness unreachable(dead);
    auto r = unreachable.run(unreachable.client.get_profile("tk"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "lorva: get_profile");
    EXPECT_FALSE(r.error().error.causes().empty());
    // No reply arrived, so there is no status; a caller that checks for 401 does not mistake an
    // unreachable service for a refused token.
    EXPECT_FALSE(r.error().status);

    // The reply itself would be a success, so only the time-out can make this fail: the peer waits
    // 2500 ms and the client gives up after 1 second.
    Peer slow([](const Seen&) { return Reply{200, {}, R"({"success":true,"data":1})", 2500ms}; });
    Harness timed(slow.url(""), 1);
    EXPECT_EQ(outcome(timed.run(timed.client.logout("tk"))), "lorva: logout");

    // A token that would smuggle in a header never leaves, and the log shows nothing of it.
    Peer any([](const Seen&) { return Reply{200, {}, R"({"success":true,"data":1})"}; });
    Harness bad(any.url(""));
    DebugLog capture;
    auto refused = bad.run(bad.client.logout_all("tk\r\nX-Evil: 1"));
    std::string out = capture.take();
    EXPECT_EQ(outcome(refused), "lorva: logout_all");
    // The context message alone would also fit a failure after sending; the empty list shows that
    // the request was stopped before it reached the peer.
    EXPECT_TRUE(any.seen().empty());
    EXPECT_THAT(out, HasSubstr("outbound request (builder not cloneable; body omitted) outbound=lorva"));
    EXPECT_THAT(out, Not(HasSubstr("X-Evil")));
}

TEST(LorvaClient, ABodyCutShortIsAReadFailure) {
    Peer peer([](const Seen&) {
        // The header promises 100 bytes but the single chunk has 15. The status line and headers
        // are fine, so the failure arises while the body is read, and the partial text must not go
        // on to the envelope reader, which would report an invalid envelope instead.
        Reply r{200, {{"Content-Length", "100"}}, ""};
        r.chunks = {{R"({"success":true)", 0ms}};
        return r;
    });
    Harness h(peer.url(""));
    auto r = h.run(h.client.get_profile("tk"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "lorva: read response body");
    EXPECT_FALSE(r.error().error.causes().empty());
}

TEST(LorvaClient, BodiesAreDecodedByTheirCharset) {
    // Without a charset, or with an unknown one, the bytes are taken as UTF-8, and what cannot be
    // decoded becomes U+FFFD (EF BF BD). In the Shift_JIS row 82 A0 is one character and the lone
    // 82 after it is an unfinished pair, hence one replacement. The parameter's name may be in any
    // case and its value may be quoted. The "a\xff" literal is split because a following b would
    // be read as part of the hex escape.
    struct Case {
        std::optional<std::string> content_type;
        std::string bytes, text;
    } cases[] = {
        {std::nullopt, "caf\xc3\xa9", "caf\xc3\xa9"},
        {std::nullopt,
         "a\xff"
         "b",
         "a\xef\xbf\xbd"
         "b"},
        {"text/plain; charset=ISO-8859-1", "caf\xe9", "caf\xc3\xa9"},
        {"text/plain;charset=\"gbk\"", "\xc4\xe3", "\xe4\xbd\xa0"},
        {"text/plain; charset=Shift_JIS", "\x82\xa0\x82", "\xe3\x81\x82\xef\xbf\xbd"},
        {"text/plain; charset=no-such-charset", "a\xff", "a\xef\xbf\xbd"},
        {"application/json; CHARSET=utf-8", "\xe4\xbd\xa0", "\xe4\xbd\xa0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_body_text(c.bytes, c.content_type), c.text) << c.content_type.value_or("none");

    // The same decoding seen through a call. A 500 is used because its message quotes the body:
    // each E9 byte in latin1 must come out as C3 A9.
    Peer peer([](const Seen&) { return Reply{500, {{"Content-Type", "text/plain; charset=latin1"}}, "\xe9t\xe9"}; });
    Harness h(peer.url(""));
    EXPECT_EQ(outcome(h.run(h.client.get_profile("tk"))),
              "lorva API failed: status=500 Internal Server Error body=\xc3\xa9t\xc3\xa9");
}

}  // namespace
}  // namespace tavik::lorva
