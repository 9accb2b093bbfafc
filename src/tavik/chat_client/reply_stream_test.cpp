/*
 * Runs stream_chat_reply against a local daemon whose reply is scripted piece by piece, and
 * compares what reaches standard output, standard error, the tool starter and the outcome.
 * run_stream ties the parts together: it starts a StreamDaemon, points the reply at string sinks,
 * drives the coroutine to its end and hands back a Seen. The last test calls the stream itself,
 * because it needs a port on which the daemon has already gone.
 */
#include "tavik/chat_client/reply_stream.hpp"

#include <gtest/gtest.h>

#include "tavik/test_support/fake_daemon.hpp"
#include "tavik/test_support/run_task.hpp"

namespace tavik::chat_client {
namespace {

namespace asio = boost::asio;
using Piece = test_support::PiecesBody::Piece;
using namespace std::chrono_literals;

// A daemon whose chat stream writes the given pieces, a short pause before each, so each arrives
// in a read of its own.
struct StreamDaemon : test_support::FakeDaemon {
    // Any status but 200 answers with the first piece as a plain text body and no stream; the
    // pauses apply to status 200 alone.
    explicit StreamDaemon(std::vector<std::string> pieces, int status = 200)
        : test_support::FakeDaemon([pieces, status](http::Router& r) {
              // The handler keeps its own copies of pieces and status, since it runs when a
              // request arrives, after the constructor's parameters are gone.
              r.post("/api/chat/stream", [pieces, status](http::Request&) -> asio::awaitable<http::Response> {
                  if (status != 200) co_return http::Response::text(status, pieces.empty() ? "" : pieces.front());
                  std::vector<Piece> body;
                  for (const auto& p : pieces) body.push_back({p, 15ms});
                  http::Response res;
                  res.set_header("Content-Type", "text/event-stream");
                  res.stream = std::make_shared<test_support::PiecesBody>(std::move(body));
                  co_return res;
              });
          }) {}
};

// Everything one run leaves behind, moved or copied out so that a test can look at it after the
// daemon and the sinks are destroyed.
struct Seen {
    Result<StreamOutcome> outcome;
    std::string out, err;
    std::vector<FrontendToolRequest> tools;
};

// ReplyIo refers to out, err and tools by reference; that holds because run_task returns after the
// stream has ended, while these locals still live. The starter records the request and runs no
// tool.
Seen run_stream(std::vector<std::string> pieces, int status = 200) {
    StreamDaemon d(std::move(pieces), status);
    term::StringSink out, err;
    std::vector<FrontendToolRequest> tools;
    ReplyIo io{out, err, [&](FrontendToolRequest r) { tools.push_back(std::move(r)); }};
    auto outcome = test_support::run_task(stream_chat_reply(json::Value::object(), d.port(), false, io));
    return Seen{std::move(outcome), out.text, err.text, tools};
}

// The cuts fall inside a three-byte character, inside a JSON key and between lines of one event,
// and the line ends mix CRLF with LF. The first data line comes before any event name, and its
// text must not reach the output.
TEST(ReplyStream, PiecesCutAnywhereReadAsWhole) {
    auto s = run_stream({"data: {\"text\":\"before any event\"}\n", "event: PENDING\r\ndata: r1\r\n\r\n",
                         ": keep-alive\nid: 7\nretry: 100\n", "event: STREAMING\ndata: {\"text\":\"\xE4\xB8",
                         "\x96\"}\n", "data: {\"te", "xt\":\"!\\n\"}\n\n",
                         "event: PREPARING\ndata: [{\"chatId\":0,\"branchId\":7},{\"chatId\":12}]\n\n",
                         "event: COMPLETED\ndata: {\"id\":42,\"status\":\"processing\"}\n\n",
                         "event: COMPLETED\ndata: {\"id\":42,\"status\":\"PROCESSING\"}\n\n",
                         "event: COMPLETED\ndata: {\"id\":43,\"status\":\"COMPLETED\"}\n\n",
                         "event: CATCH_UP\ndata: {\"text\":\"x\"}\n\n"});
    ASSERT_TRUE(s.outcome) << s.outcome.error().report();
    EXPECT_EQ(s.out, "\xE4\xB8\x96!\n\n");  // both data lines of the one STREAMING name, then the end's line feed
    // The progress note is followed by the erase sequence, so the reply text does not share a
    // terminal line with it.
    EXPECT_EQ(s.err, "\r\033[2K\xF0\x9F\x93\xA1 Processing...\r\033[2K");
    // chatId 0 is not usable, so the 12 of the second element counts, while branchId 7 is still
    // taken from the first: the two are looked for separately.
    EXPECT_EQ(s.outcome->chat_id, 12);
    EXPECT_EQ(s.outcome->branch_id, 7);
    // Message 42 comes twice, with its status in lower and in upper case, and must be listed once;
    // 43 is completed and must not be listed.
    EXPECT_EQ(s.outcome->pending_ids, std::vector<std::int64_t>{42});
    EXPECT_EQ(s.outcome->request_id, "r1");
    EXPECT_FALSE(s.outcome->open_line);
}

// An error status is still a successful call: the outcome holds a value, with no ids in it.
TEST(ReplyStream, ErrorStatusGivesTheTrimmedTextAndAnEmptyOutcome) {
    auto s = run_stream({" down "}, 500);
    ASSERT_TRUE(s.outcome);
    EXPECT_EQ(s.err, "[Error] down\n");
    EXPECT_EQ(s.out, "");
    EXPECT_FALSE(s.outcome->chat_id || s.outcome->branch_id || s.outcome->request_id);
    EXPECT_TRUE(s.outcome->pending_ids.empty());
    // With a JSON body the message field is shown, not the raw text.
    auto j = run_stream({R"({"message":"Not logged in."})"}, 401);
    EXPECT_EQ(j.err, "[Error] Not logged in.\n");
}

// Each case sends "part", the ending event and then "never"; finding "never" in the output would
// mean that reading went on after the end. Data that is not JSON still ends the stream, with a
// general error text.
TEST(ReplyStream, TerminatingEventsEndTheReading) {
    struct Case {
        std::string event, err_tail;
    } cases[] = {
        {"event: ERROR\ndata: {\"text\":\"quota\"}\n\n", "\n[Error] quota\n"},
        {"event: ERROR\ndata: nope\n\n", "\n[Error] unknown error\n"},
        {"event: TRANSPORT_ERROR\ndata: {}\n\n", "\n[Error] transport error\n"},
        {"event: CANCELLED\ndata: {}\n\n", "\n[cancelled]\n"},
    };
    for (const auto& c : cases) {
        auto s = run_stream({"event: STREAMING\ndata: {\"text\":\"part\"}\n\n", c.event,
                             "event: STREAMING\ndata: {\"text\":\"never\"}\n\n"});
        ASSERT_TRUE(s.outcome) << c.event;
        EXPECT_EQ(s.out, "part") << c.event;  // no line feed of the stream's own
        EXPECT_EQ(s.err, "\r\033[2K" + c.err_tail) << c.event;
        // "part" has no line feed after it, so the caller is told that the output line is still
        // open.
        EXPECT_TRUE(s.outcome->open_line);
    }
}

// The request id comes from an earlier PENDING event, not from the tool call's own data. Empty
// PENDING data leaves none, so the same call is skipped with a warning in the first run and
// started with "r9" in the second.
TEST(ReplyStream, ToolCallsStartTasksOnlyWithARequestId) {
    const std::string call =
        "event: FRONTEND_TOOL_CALL\ndata: {\"id\":42,\"toolName\":\"file.read\","
        "\"arguments\":\"{}\",\"callId\":\"c1\"}\n\n";
    auto dropped = run_stream({"event: PENDING\ndata:\n\n", call});
    ASSERT_TRUE(dropped.outcome);
    EXPECT_TRUE(dropped.tools.empty());
    EXPECT_NE(dropped.err.find("\xE2\x9A\xA0 frontend tool 'file.read' skipped: missing requestId; reply may be "
                               "incomplete\n"),
              std::string::npos)
        << dropped.err;
    auto started = run_stream(
        {"event: PENDING\ndata: r9\n\n", call, "event: TOOL_CALLING\ndata: {\"text\":\"t\"}\n\n"});
    ASSERT_TRUE(started.outcome);
    ASSERT_EQ(started.tools.size(), 1u);
    EXPECT_EQ(started.tools[0].request_id, "r9");
    EXPECT_EQ(started.tools[0].message_id, 42);
    EXPECT_EQ(started.tools[0].arguments, "{}");
    EXPECT_EQ(started.tools[0].call_id, "c1");
    // The tool call's note ends with a line feed and so stays visible. The TOOL_CALLING note after
    // it shows that reading went on once the tool was handed over.
    EXPECT_NE(started.err.find("\r\033[2K\xF0\x9F\x93\xB1 frontend tool calling: file.read\xE2\x80\xA6\n"
                               "\r\033[2K\xE2\x9A\x99 tool calling: t"),
              std::string::npos)
        << started.err;
}

TEST(ReplyStream, ADaemonThatIsGoneFailsTheCall) {
    std::uint16_t port;
    {
        // The inner block destroys the daemon before the call, which leaves its port number with
        // nobody answering.
        StreamDaemon gone({});
        port = gone.port();
    }
    term::StringSink out, err;
    ReplyIo io{out, err, [](FrontendToolRequest) {}};
    auto r = test_support::run_task(stream_chat_reply(json::Value::object(), port, false, io));
    ASSERT_FALSE(r);
    // Compared by its beginning because the rest depends on the port, which differs from run to
    // run.
    EXPECT_TRUE(r.error().message().starts_with("error sending request for url")) << r.error().message();
}

}  // namespace
}  // namespace tavik::chat_client
