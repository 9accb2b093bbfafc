/*
 * Tests the signing, address, date and backoff helpers against fixed values, and put_object
 * against a local HTTP peer. put_with does the work for the latter: it installs a reply function,
 * runs one upload to its end and returns the result, the requests the peer saw and the captured
 * log. Peer and script are shared by the tests and keep their state between them, so put_with
 * resets the attempt count and cuts off earlier requests. Its calls must therefore not overlap.
 */
#include "tavik/files/object_store.hpp"

#include <mutex>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tavik/files/file_source.hpp"
#include "tavik/test_support/captured_log.hpp"
#include "tavik/test_support/http_peer.hpp"
#include "tavik/test_support/run_task.hpp"

namespace tavik::files {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(ObjectStore, StringToSignAndAuthorization) {
    // A fixed date makes the signed text, and with it the expected signatures, repeatable.
    const std::string date = "Mon, 14 Dec 2026 16:22:34 GMT";
    EXPECT_EQ(oss_string_to_sign("B", "a/b.txt", "text/plain", date, "T"),
              "PUT\n\ntext/plain\nMon, 14 Dec 2026 16:22:34 GMT\nx-oss-security-token:T\n/B/a/b.txt");
    // The leading '/'s of the key are not part of the resource; an empty type leaves its line empty.
    EXPECT_EQ(oss_string_to_sign("B", "///a.txt", "", date, ""),
              "PUT\n\n\n" + date + "\nx-oss-security-token:\n/B/a.txt");
    // Reference values of HMAC-SHA1 in Base64, one with a key longer than a block.
    EXPECT_EQ(oss_authorization("B", "a/b.txt", "text/plain", date, "T", "ID", "S"),
              "OSS ID:Aw5Hv/vSf1uKtwCIJKC3zxnYKTA=");
    // A 100-byte key exceeds SHA-1's 64-byte block, so HMAC hashes it first, a path the short key
    // does not take.
    EXPECT_EQ(oss_authorization("B", "a/b.txt", "text/plain", date, "T", "ID", std::string(100, 'k')),
              "OSS ID:AbIysC5Wl41huJ/Rk9VOPZcNKB8=");
}

TEST(ObjectStore, ObjectUrl) {
    // The bucket is "B" throughout. Left raw, '?' and '#' would end the path and '%' would start
    // an escape, hence %3F, %23 and %25. Dot segments in the key stay, because they are part of
    // the object's name.
    struct Case {
        const char* endpoint;
        const char* key;
        const char* want;
    } cases[] = {
        {"https://E", "a/b.txt", "https://B.E/a/b.txt"},
        {"  http://E//  ", "a/b.txt", "http://B.E/a/b.txt"},
        {"B.E", "a/b.txt", "https://B.E/a/b.txt"},
        {"E", "///a.txt", "https://B.E/a.txt"},
        {"HTTPS://E", "a", "https://B.HTTPS://E/a"},
        {"BX.E", "a", "https://B.BX.E/a"},
        {"E", "//dir/a b?#%.txt", "https://B.E/dir/a%20b%3F%23%25.txt"},
        {"E", "d/./../ü~_-.x", "https://B.E/d/./../%C3%BC~_-.x"},
    };
    for (const auto& c : cases) EXPECT_EQ(oss_object_url(c.endpoint, "B", c.key), c.want) << c.endpoint << " " << c.key;
}

TEST(ObjectStore, BackoffAndDate) {
    // The index is the attempt number: 0 and 1 share 300 ms, attempt 5 reaches 4800 and attempt 6
    // is the first one capped.
    const int want[] = {300, 300, 600, 1200, 2400, 4800, 5000, 5000};
    for (std::uint32_t a = 0; a < std::size(want); ++a) EXPECT_EQ(oss_backoff_delay(a).count(), want[a]) << a;
    // Shifting a 32-bit value by this much would be undefined, so the cap has to be applied before
    // the shift.
    EXPECT_EQ(oss_backoff_delay(4'000'000'000u).count(), 5000);
    // 2026-12-14 16:22:34 UTC, and a single-digit day.
    EXPECT_EQ(http_date(std::chrono::system_clock::time_point(1797265354s)), "Mon, 14 Dec 2026 16:22:34 GMT");
    // The epoch also shows the zero padding of the day and of the time fields.
    EXPECT_EQ(http_date(std::chrono::system_clock::time_point(0s)), "Thu, 01 Jan 1970 00:00:00 GMT");
}

// Plain http is accepted here because the host is localhost. The secret and the token have
// distinctive values so that a leak into the log can be found by searching.
records::UploadTokenResponse grant_for(int port) {
    records::UploadTokenResponse g;
    g.bucket = "bkt";
    g.endpoint = "http://localhost:" + std::to_string(port);
    g.credentials = records::OssCredentials{"ID", "SECRET-s1", "TOKEN-t1"};
    g.data.oss_key = "k/a.txt";
    return g;
}

// What one upload leaves behind: its result, the requests that reached the peer during it, and the
// log text.
struct PutRun {
    Result<void> result;
    std::vector<test_support::Seen> seen;
    std::string log;
};

// One peer for every case of this file: a peer that goes away while a new one starts may leave
// an accepting thread behind on a reused descriptor, which would answer the new peer's requests.
struct Script {
    // Guards the reply function and the counter, which the test sets and the peer's handler uses.
    std::mutex mu;
    std::function<test_support::Reply(int)> reply;
    int attempt = 0;
};
Script& script() {
    static Script s;
    return s;
}
test_support::Peer& peer_for_puts() {
    // Runs for each request the peer receives. The lock is held while the reply function runs, so
    // that function must not take it again.
    static test_support::Peer peer([](const test_support::Seen&) {
        std::lock_guard lock(script().mu);
        // The counter is raised before the call, so the first request of an upload is attempt 1,
        // the same numbering put_object uses.
        return script().reply(++script().attempt);
    });
    return peer;
}

PutRun put_with(std::function<test_support::Reply(int attempt)> reply,
                std::function<void(records::UploadTokenResponse&)> edit = {},
                std::shared_ptr<net::UploadSource> body = net::memory_upload("hello")) {
    auto& peer = peer_for_puts();
    // The peer keeps the requests of earlier uploads too; their number is noted now so that they
    // can be cut off afterwards.
    const std::size_t seen_before = peer.seen().size();
    {
        // Both are replaced together before the upload starts, so no request meets a new reply
        // function with an old count.
        std::lock_guard lock(script().mu);
        script().reply = std::move(reply);
        script().attempt = 0;
    }
    auto g = grant_for(peer.port());
    // Applied last, so a case can remove or overwrite a field that was filled in, the endpoint
    // included.
    if (edit) edit(g);
    boost::asio::io_context io;
    auto http = net::HttpClient::create(io.get_executor(),
                                        {.connect_timeout = 5s, .request_timeout = 10s, .no_proxy = true});
    // Created before the upload and read after it, so the log covers the whole run.
    test_support::CapturedLog log;
    // put_object keeps references to the client and the grant; both are locals here and outlive
    // the run.
    auto r = test_support::run_task(io, put_object(http, g, "text/plain", std::move(body)));
    auto seen = peer.seen();
    seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(seen_before));
    return {std::move(r), std::move(seen), log.take()};
}

TEST(ObjectStore, PutSignsOnceAndRetriesServerErrors) {
    // The first reply repeats both secrets, so the log checks at the end cover the store's answer
    // as well as the request's own headers.
    auto run = put_with([](int attempt) {
        return attempt == 1 ? test_support::Reply{503, {}, "busy TOKEN-t1 SECRET-s1"}
                            : test_support::Reply{200, {}, ""};
    });
    ASSERT_TRUE(run.result) << run.result.error().message();
    ASSERT_EQ(run.seen.size(), 2u);
    for (const auto& s : run.seen) {
        EXPECT_EQ(s.method, "PUT");
        EXPECT_EQ(s.target, "/k/a.txt");
        EXPECT_EQ(s.body, "hello");
        // The size is known beforehand, so the body goes out with a length and not in chunks.
        EXPECT_EQ(s.header("Content-Length"), "5");
        EXPECT_FALSE(s.has_header("Transfer-Encoding"));
        EXPECT_FALSE(s.has_header("Content-MD5"));
        EXPECT_EQ(s.header("x-oss-security-token"), "TOKEN-t1");
        EXPECT_EQ(s.header("Content-Type"), "text/plain");
    }
    EXPECT_EQ(run.seen[0].header("Date"), run.seen[1].header("Date"));
    // The real clock sets the date, so the expected signature is worked out from the Date header
    // the peer received.
    EXPECT_EQ(
        run.seen[0].header("Authorization"),
        oss_authorization("bkt", "k/a.txt", "text/plain", *run.seen[0].header("Date"), "TOKEN-t1", "ID", "SECRET-s1"));
    EXPECT_EQ(run.seen[0].header("Authorization"), run.seen[1].header("Authorization"));
    EXPECT_THAT(run.log, HasSubstr("oss put_object 5xx, retrying"));
    EXPECT_THAT(run.log, HasSubstr("attempt=1 status=503 Service Unavailable"));
    EXPECT_THAT(run.log, HasSubstr("oss put_object ok"));
    EXPECT_THAT(run.log, HasSubstr("outbound request outbound=oss method=PUT"));
    // The log tells the size of the request body, not its content.
    EXPECT_THAT(run.log, HasSubstr("body=<binary 5 bytes>"));
    EXPECT_THAT(run.log, Not(HasSubstr("TOKEN-t1")));
    EXPECT_THAT(run.log, Not(HasSubstr("SECRET-s1")));
}

TEST(ObjectStore, PutFailures) {
    // A row without a reply function gets a plain 200. The refused grants use this: a request that
    // did go out would succeed, and the row would fail on both the result and the count of 0. The
    // bad key id has no header of its own and is caught through Authorization.
    struct Case {
        const char* what;
        std::function<test_support::Reply(int)> reply;
        std::function<void(records::UploadTokenResponse&)> edit;
        std::size_t requests;
        std::string error;
    } cases[] = {
        {"client error",
         [](int) {
             return test_support::Reply{403, {}, "<S>x-oss-security-token:TOKEN-t1</S>"};
         },
         {},
         1,
         "oss put_object failed: status=403 Forbidden body=<S>x-oss-security-token:***</S>"},
        {"three server errors",
         [](int a) {
             // The attempt number in the body shows which reply the error quotes: "down 3" is the
             // last one.
             return test_support::Reply{500, {}, "down " + std::to_string(a)};
         },
         {},
         3,
         "oss put_object failed: status=500 Internal Server Error body=down 3"},
        {"unknown status",
         [](int) {
             return test_support::Reply{499, {}, ""};
         },
         {},
         1,
         "oss put_object failed: status=499 <unknown status code> body="},
        // A store's size is not the error's: a huge body is quoted by its head and its size.
        {"huge error body",
         [](int) {
             // 20 << 20 is 20971520 bytes, the size the message gives after the first 2048
             // characters.
             return test_support::Reply{403, {}, std::string(20u << 20, 'e')};
         },
         {},
         1,
         "oss put_object failed: status=403 Forbidden body=" + std::string(2048, 'e') + "… (20971520 bytes)"},
        {"no bucket", {}, [](auto& g) { g.bucket.reset(); }, 0, "oss: token missing bucket"},
        {"no endpoint", {}, [](auto& g) { g.endpoint.reset(); }, 0, "oss: token missing endpoint"},
        {"no credentials", {}, [](auto& g) { g.credentials.reset(); }, 0, "oss: token missing credentials"},
        {"no key", {}, [](auto& g) { g.data.oss_key.reset(); }, 0, "oss: token missing ossKey"},
        {"bad token",
         {},
         [](auto& g) { g.credentials->security_token = "a\nb"; },
         0,
         "oss: invalid security token header"},
        {"bad key id",
         {},
         [](auto& g) { g.credentials->access_key_id = "a\x7f"; },
         0,
         "oss: invalid authorization header"},
        {"plain http afar",
         {},
         [](auto& g) { g.endpoint = "http://store.example.test"; },
         0,
         "upload refused: object store endpoint is not https"},
    };
    for (auto& c : cases) {
        auto reply = c.reply ? c.reply : [](int) { return test_support::Reply{200, {}, ""}; };
        auto run = put_with(reply, c.edit);
        ASSERT_FALSE(run.result) << c.what;
        EXPECT_EQ(run.result.error().message(), c.error) << c.what;
        // The count tells an error that ended the upload at once, 1 request, from one that used up
        // the attempts, 3, and from a refusal before sending, 0.
        EXPECT_EQ(run.seen.size(), c.requests) << c.what;
    }
}

TEST(ObjectStore, TransportFailuresAreRetried) {
    auto run = put_with([](int attempt) {
        test_support::Reply r{200, {}, ""};
        // The first two transfers are cut and the third is answered, the latest point at which the
        // upload can still succeed.
        r.drop = attempt < 3;
        return r;
    });
    ASSERT_TRUE(run.result) << run.result.error().message();
    EXPECT_EQ(run.seen.size(), 3u);
    EXPECT_THAT(run.log, HasSubstr("oss put_object network error"));
    // The two network errors are logged as attempts 1 and 2, so this number comes from the success
    // line.
    EXPECT_THAT(run.log, HasSubstr("attempt=3"));
}

// A body that is no longer what it was described as once it has been sent `after` times, as a
// file overwritten during its upload.
class ChangingSource final : public net::UploadSource {
public:
    explicit ChangingSource(int after) : after_(after) {}
    std::uint64_t size() const override { return inner_->size(); }
    void begin(std::function<void()> wake) override {
        // Counts transfers as they start, so one that is cut later counts too.
        ++begun_;
        inner_->begin(std::move(wake));
    }
    Piece read(char* out, std::size_t max) override { return inner_->read(out, max); }
    Result<void> check() const override {
        // With 0 the check fails before anything is sent. With 1 it passes once and fails after
        // the first transfer has begun. The cause lies beneath the outer "read file failed"
        // message.
        if (begun_ >= after_) return std::unexpected(read_file_failed("/f", Error("file changed during upload")));
        return {};
    }

private:
    std::shared_ptr<net::UploadSource> inner_ = net::memory_upload("hello");
    int after_;
    int begun_ = 0;
};

TEST(ObjectStore, ABodyThatChangedEndsThePut) {
    struct Case {
        const char* what;
        int changes_after;
        bool drop;
        std::size_t requests;
    } cases[] = {
        {"before the first attempt", 0, false, 0},
        {"while the store took it", 1, false, 1},
        {"while a transfer was cut", 1, true, 1},  // not tried again
    };
    for (const auto& c : cases) {
        // The flag is captured by value because the shared script keeps the function after this
        // loop step has ended.
        auto run = put_with(
            [drop = c.drop](int) {
                test_support::Reply r{200, {}, ""};
                r.drop = drop;
                return r;
            },
            {}, std::make_shared<ChangingSource>(c.changes_after));
        // In the second row the store answers 200 and the upload still fails, because the check
        // that follows the reply does not pass.
        ASSERT_FALSE(run.result) << c.what;
        EXPECT_EQ(run.result.error().message(), "read file failed: /f") << c.what;
        // One request in the cut case shows that the failed check comes before the retry, which a
        // dropped transfer would otherwise get.
        EXPECT_EQ(run.seen.size(), c.requests) << c.what;
        EXPECT_THAT(run.log, Not(HasSubstr("oss put_object ok"))) << c.what;
    }
}

}  // namespace
}  // namespace tavik::files
