/*
 * Runs the polling loop against a fake daemon and a simulated clock, so fifteen minutes of polling
 * need no real waiting. FakeTime supplies the PollTiming whose sleep just moves the clock, and
 * StatusDaemon answers from a list and can note the clock at each request. Together they let a
 * test check when the daemon was asked, how often, and what came of it. The last test feeds
 * replies straight to final_video_status.
 */
#include "tavik/chat_client/video_poll.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "tavik/test_support/fake_daemon.hpp"
#include "tavik/test_support/run_task.hpp"

namespace tavik::chat_client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A clock that moves only when the poll sleeps.
struct FakeTime {
    // Begins at the clock's epoch, so a reading is simply the total slept plus whatever a test
    // added.
    std::chrono::steady_clock::time_point now{};
    std::vector<std::chrono::steady_clock::duration> asked_at;  // clock at each status request

    PollTiming timing() {
        // Both functions hold a pointer to this object, so it has to outlive every poll that uses
        // them.
        return PollTiming{[this](std::chrono::milliseconds d) -> asio::awaitable<void> {
                              now += d;
                              co_return;
                          },
                          [this] { return now; }};
    }
};

// A daemon answering the status of a message from a list of replies, the last one repeated.
struct StatusDaemon : test_support::FakeDaemon {
    std::atomic<int> requests{0};
    std::string last_target;

    // The handler is handed to the base class before the members of this class are constructed. It
    // may touch them only once a request arrives, after construction is over.
    explicit StatusDaemon(std::vector<std::string> replies, FakeTime* time = nullptr)
        : test_support::FakeDaemon([this, replies, time](http::Router& r) {
              r.get("/api/chat/message/status",
                    [this, replies, time](http::Request& req) -> asio::awaitable<http::Response> {
                        int n = requests++;
                        last_target = req.target;
                        if (time) time->asked_at.push_back(time->now.time_since_epoch());
                        // `n` is the count before this request, so the first one gets reply 0.
                        // With two replies, request 5 has n = 4 and is held at index 1. The list
                        // must not be empty.
                        co_return http::Response::json(200, replies[std::min<std::size_t>(n, replies.size() - 1)]);
                    });
          }) {}
};

TEST(VideoPoll, FirstRequestAfterFiveSecondsAndCompletedEndsIt) {
    FakeTime time;
    StatusDaemon d({R"({"status":"PROCESSING"})", R"({"status":"completed","creditCount":3,"fileUrls":[{"url":"u"}]})"},
                   &time);
    // The negative id has to reach the query with its sign. The first reply is not final, so the
    // second request comes at 10 s, and its lower-case status is returned in capitals.
    auto r = test_support::run_task(wait_video_result(d.port(), -9, time.timing()));
    EXPECT_EQ(d.requests, 2);
    ASSERT_EQ(time.asked_at.size(), 2u);
    EXPECT_EQ(time.asked_at[0], std::chrono::steady_clock::duration(5s));
    EXPECT_EQ(d.last_target, "/api/chat/message/status?messageId=-9");
    EXPECT_EQ(r.status, "COMPLETED");
    EXPECT_EQ(r.seconds, 10u);
    EXPECT_EQ(r.credit_count, 3u);
    EXPECT_EQ(r.file_urls, std::vector<std::string>{"u"});
    EXPECT_EQ(video_result_text(r), "\xE2\x9C\x93 message #-9 ready (10s, credit=3)\n  \xE2\x86\x92 u\n");
}

TEST(VideoPoll, ABackgroundPollIsListedUntilItsOutcomeIsPrinted) {
    FakeTime time;
    // Makes the start differ from the default instant stored for message 7, so the check below can
    // tell a recorded start from an empty one.
    time.now += 3s;
    StatusDaemon d({R"({"status":"PROCESSING"})", R"({"status":"COMPLETED"})"}, &time);
    auto registry = std::make_shared<VideoPollRegistry>();
    (*registry)[7] = {};  // another poll, left alone
    bool listed_when_printed = false;
    std::string printed;
    // The registry is looked at from inside the print callback, because the entry is gone once the
    // poll has returned.
    test_support::run_task(poll_video_results(d.port(), 42, registry, time.timing(), [&](const VideoPollResult& r) {
        listed_when_printed = registry->contains(42) &&
                              registry->at(42) == std::chrono::steady_clock::time_point{} + 3s;
        printed = video_result_text(r);
    }));
    EXPECT_TRUE(listed_when_printed);
    // The clock ends at 13 s, but the poll began at 3 s, so 10 s are reported.
    EXPECT_EQ(printed, "\xE2\x9C\x93 message #42 ready (10s, credit=0)\n");
    EXPECT_EQ(registry->size(), 1u);
    EXPECT_TRUE(registry->contains(7));
}

TEST(VideoPoll, NoFinalStatusGivesUpAfter180Requests) {
    FakeTime time;
    // A reply without a status is valid JSON but not final, so it uses up attempts until all 180
    // are spent: 180 × 5 s = 900 s.
    StatusDaemon d({R"({"code":"busy"})"});
    auto r = test_support::run_task(wait_video_result(d.port(), 9, time.timing()));
    EXPECT_EQ(d.requests, 180);
    EXPECT_EQ(r.status, "TIMEOUT");
    EXPECT_EQ(r.seconds, 900u);
    EXPECT_EQ(r.error_message, "polling timeout");
    EXPECT_EQ(video_result_text(r),
              "\xE2\x9A\xA0 message #9 polling timeout (~15min); inspect later with the chat history\n");
}

// In the first row only one of the four file entries survives: the others are a bare string, an
// empty address and an object without one. A count of the wrong kind leaves the credit at 0 and
// does not stop the reply from being final.
TEST(VideoPoll, ReadingAFinalReply) {
    struct Case {
        const char* reply;
        std::optional<std::uint32_t> credit;  // nothing: not final
        std::size_t urls = 0;
    } cases[] = {
        {R"({"status":"COMPLETED","fileUrls":[{"url":"u"},"x",{"url":""},{}],"creditCount":-1})", 0, 1},
        {R"({"status":"FAILED","creditCount":1.5})", 0},
        {R"({"status":"Completed","creditCount":"3"})", 0},
        {R"({"status":"COMPLETED","creditCount":4294967298})", 2},  // the low 32 bits
        {R"({"status":"PREPARING"})", std::nullopt},
        {R"({"status":7})", std::nullopt},
        {R"([1])", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = final_video_status(json::Value::parse(c.reply), 1);
        // Compares only whether a result exists; the rows without one then skip the field checks.
        ASSERT_EQ(r.has_value(), c.credit.has_value()) << c.reply;
        if (!r) continue;
        EXPECT_EQ(r->credit_count, *c.credit) << c.reply;
        EXPECT_EQ(r->file_urls.size(), c.urls) << c.reply;
    }
    // A failure that gives no error message still prints a reason, the word "unknown".
    auto failed = final_video_status(json::Value::parse(R"({"status":"failed"})"), 5);
    ASSERT_TRUE(failed);
    EXPECT_EQ(video_result_text(*failed), "\xE2\x9C\x97 message #5 failed: unknown\n");
}

}  // namespace
}  // namespace tavik::chat_client
