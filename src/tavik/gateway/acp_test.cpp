/*
 * Checks the block parser and the piece decoder directly, then the backend against a local HTTP
 * peer that plays the agent server. Events are compared as compact JSON strings, which covers kind
 * and payload in one comparison. The backend tests give each run its own io_context and read a
 * task's queue to its end, so surplus events show up as failures too.
 */
#include "tavik/gateway/acp.hpp"

#include <chrono>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tavik/json/writer.hpp"
#include "tavik/test_support/http_peer.hpp"
#include "tavik/test_support/log_capture.hpp"
#include "tavik/test_support/run_task.hpp"

namespace tavik::gateway {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// "none" stands for a block that gave no event, so the tables can hold both outcomes as plain
// strings.
std::string event_text(const std::optional<records::AgentEvent>& ev) {
    return ev ? json::write_compact(records::write_agent_event(*ev)) : "none";
}

TEST(AcpSse, BlocksBecomeEvents) {
    // The rows cover each group of names, data that is and isn't JSON, the order of "text" before
    // "delta", prefixes without their space, joined data lines and carriage returns.
    struct Case {
        const char* block;
        const char* event;
    } cases[] = {
        {"event: done\ndata: {}", R"({"data":{},"event":"task_completed"})"},
        {"event: complete\ndata: {\"a\":1}", R"({"data":{"a":1},"event":"task_completed"})"},
        {"event: error\ndata: {\"message\":\"m\"}", R"({"data":{"message":"m"},"event":"error"})"},
        {"event: tool_start\ndata: 1", R"({"data":1,"event":"tool_call_start"})"},
        {"event: tool_call_done\ndata: [1]", R"({"data":[1],"event":"tool_call_done"})"},
        {"event: ping", "none"},
        {"data: hello", R"({"data":"hello","event":"text_delta"})"},
        {"event: delta\ndata: {\"delta\":\"hi\"}", R"({"data":"hi","event":"text_delta"})"},
        {"data: {\"text\":5}", R"({"data":"{\"text\":5}","event":"text_delta"})"},
        {"data: {\"text\":\"t\",\"delta\":\"d\"}", R"({"data":"t","event":"text_delta"})"},
        {"event: status\ndata: 42", R"({"data":"[status] 42","event":"text_delta"})"},
        {"event:  status \ndata: 42", R"({"data":"[status] 42","event":"text_delta"})"},
        {"data: a\ndata: b", R"({"data":"a\nb","event":"text_delta"})"},
        {"data:x", "none"},
        {"event:done\ndata: x", R"({"data":"x","event":"text_delta"})"},
        {": comment\nid: 7\nretry: 10\ndata: x", R"({"data":"x","event":"text_delta"})"},
        {"data: ", "none"},
        {"event: done\r\ndata: {}\r\n", R"({"data":{},"event":"task_completed"})"},
        {"data: x\r", R"({"data":"x\r","event":"text_delta"})"},  // the last line keeps its CR
        {"event: Done\ndata: {}", R"({"data":"[Done] {}","event":"text_delta"})"},
    };
    // The block itself is printed on a mismatch, as the rows have no names.
    for (const auto& c : cases) EXPECT_EQ(event_text(parse_acp_sse_block(c.block)), c.event) << c.block;
}

TEST(AcpSse, SplitCharactersWaitForTheirLastByte) {
    // The UTF-8 bytes of U+FFFD, which the decoder puts in place of invalid input.
    const std::string fffd = "\xEF\xBF\xBD";
    // The last two rows mark the border between invalid and unfinished. FF can't begin a character
    // and is replaced at once. C3 can, so it is held until the following "b" shows that it will
    // not be completed.
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        std::string text;
    } cases[] = {
        {"two bytes over two pieces",
         {"a\xC3",
          "\xA9"
          "b"},
         "aéb"},
        {"four bytes over three pieces", {"\xF0\x9F", "\x98", "\x80"}, "\xF0\x9F\x98\x80"},
        {"an invalid byte is not held", {"a\xFF", "b"}, "a" + fffd + "b"},
        {"a cut character that never ends", {"\xC3", "b"}, fffd + "b"},
    };
    for (const auto& c : cases) {
        // A fresh decoder for each row, since bytes held back in one would leak into the next.
        Utf8PieceDecoder d;
        std::string all;
        // The outputs are joined before the comparison, so a row checks the whole text and not
        // which piece released it.
        for (const auto& p : c.pieces) all += d.decode(p);
        EXPECT_EQ(all, c.text) << c.what;
    }
}

// Every event of one task posted to `peer`, through to the end of the queue.
std::vector<std::string> run_acp_task(test_support::Peer& peer, AgentTask task) {
    asio::io_context io;
    AcpBackend backend(io.get_executor(), {.base_url = peer.url("")});
    // The lambda captures by reference, so it and the locals it uses must live until the coroutine
    // has finished. run_task is called within this function for that reason.
    auto run = [&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> events;
        auto rx = co_await backend.submit_task(std::move(task));
        // A failed submission gives an empty list, which no expectation in the tables matches.
        if (!rx) co_return events;
        while (auto ev = co_await rx->recv()) events.push_back(event_text(*ev));
        co_return events;
    };
    return test_support::run_task(io, run());
}

// An event-stream reply in timed chunks. The delays let a test split a block or a character
// between two reads.
test_support::Reply sse(std::vector<std::pair<std::string, std::chrono::milliseconds>> chunks) {
    test_support::Reply r{200, {{"Content-Type", "text/event-stream"}}, ""};
    r.chunks = std::move(chunks);
    return r;
}

TEST(AcpBackend, PostsTheTaskAndTurnsTheStreamIntoEvents) {
    // The event the backend makes up itself when a stream ends without a terminal one.
    const char* completed = R"({"data":{"summary":"ACP task stream completed"},"event":"task_completed"})";
    // The first row puts a late block in the same chunk as the done event, to show that blocks
    // already buffered are dropped. In the CRLF row the blank lines read "\r\n\r\n", which holds
    // no "\n\n", so nothing is parsed and the completion alone arrives.
    struct Case {
        const char* what;
        test_support::Reply reply;
        std::vector<std::string> events;
    } cases[] = {
        {"ends at the first terminal event",
         sse({{"data: hello\n\n", 0ms},
              {"event: status\ndata: 42\n\n", 50ms},
              {"event: done\ndata: {}\n\ndata: late\n\n", 50ms}}),
         {R"({"data":"hello","event":"text_delta"})", R"({"data":"[status] 42","event":"text_delta"})",
          R"({"data":{},"event":"task_completed"})"}},
        {"a character split across chunks",
         sse({{"data: \xC3", 0ms}, {"\xA9\n\n", 100ms}}),
         {R"({"data":"é","event":"text_delta"})", completed}},
        {"CRLF blocks never close", sse({{"data: a\r\n\r\ndata: b\r\n\r\n", 0ms}}), {completed}},
        {"an error event ends it",
         sse({{"event: error\ndata: {\"message\":\"bad\"}\n\ndata: more\n\n", 0ms}}),
         {R"({"data":{"message":"bad"},"event":"error"})"}},
        {"a failed status",
         test_support::Reply{500, {}, "oops"},
         {R"({"data":{"message":"ACP returned 500 Internal Server Error: oops"},"event":"error"})"}},
        {"a status without reason phrase",
         test_support::Reply{599, {}, ""},
         {R"({"data":{"message":"ACP returned 599 <unknown status code>: "},"event":"error"})"}},
    };
    for (auto& c : cases) {
        // The peer is made anew for each row and its handler refers to that row, so it must not
        // outlive the loop body.
        test_support::Peer peer([&](const test_support::Seen&) { return c.reply; });
        EXPECT_EQ(run_acp_task(peer, AgentTask{.id = memory::Uuid::v4(), .agent = "acp", .content = "x"}), c.events)
            << c.what;
    }
}

// Agent error text reaches the backend by three routes: the body of a refused task, the message of
// an error event, and an error event whose data is not JSON. Each must be shortened both in the
// event and in the logs.
TEST(AcpBackend, AHugeErrorIsQuotedNotPassedOn) {
    // 5 << 20 is 5 * 1048576 = 5242880 bytes, the size the shortened text must report.
    const std::string huge(5u << 20, 'e');
    // The expected quote is the first 2048 bytes, an ellipsis and the full size.
    const std::string quoted = std::string(2048, 'e') + "… (5242880 bytes)";
    struct Case {
        const char* what;
        test_support::Reply reply;
        std::string event;
    } cases[] = {
        {"a refused task", test_support::Reply{500, {}, huge},
         R"({"data":{"message":"ACP returned 500 Internal Server Error: )" + quoted + R"("},"event":"error"})"},
        {"an error event", sse({{"event: error\ndata: {\"message\":\"" + huge + "\"}\n\n", 0ms}}),
         R"({"data":{"message":")" + quoted + R"("},"event":"error"})"},
        {"an error event that is no JSON", sse({{"event: error\ndata: " + huge + "\n\n", 0ms}}),
         R"({"data":{"text":")" + quoted + R"("},"event":"error"})"},
    };
    for (auto& c : cases) {
        // Created before the task runs, so that it catches the lines the failure writes.
        test_support::LogCapture logs;
        test_support::Peer peer([&](const test_support::Seen&) { return c.reply; });
        const auto events = run_acp_task(peer, AgentTask{.id = memory::Uuid::v4(), .agent = "acp", .content = "x"});
        // An assertion, because the next line reads the first element.
        ASSERT_EQ(events.size(), 1u) << c.what;
        EXPECT_EQ(events[0], c.event) << c.what;
        const std::string all = logs.finish();
        // Walks the log line by line: `end` is the next newline or the end of the text, and the
        // next line starts one past it. No line may reach 64 * 1024 = 65536 bytes, far below the 5
        // MiB that was sent.
        for (std::size_t at = 0, end = 0; at < all.size(); at = end + 1) {
            end = std::min(all.find('\n', at), all.size());
            EXPECT_LT(end - at, 64u * 1024) << c.what;
        }
    }
}

TEST(AcpBackend, AStreamThatBreaksEndsWithAnErrorEvent) {
    // The head promises more than ever comes: the connection closing early is a broken stream.
    test_support::Peer peer([](const test_support::Seen&) {
        // The two chunks make 9 + 7 = 16 bytes of the 1000 announced. The second has no closing
        // blank line, so "b" must not appear as an event.
        auto r = sse({{"data: a\n\n", 0ms}, {"data: b", 50ms}});
        r.headers.push_back({"Content-Length", "1000"});
        return r;
    });
    auto events = run_acp_task(peer, AgentTask{.id = memory::Uuid::v4(), .agent = "acp", .content = "x"});
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], R"({"data":"a","event":"text_delta"})");
    // The middle of the message is the transport's own error text, so only the fixed start and end
    // are compared.
    EXPECT_TRUE(events[1].starts_with(R"({"data":{"message":"SSE stream error: )")) << events[1];
    EXPECT_TRUE(events[1].ends_with(R"("},"event":"error"})")) << events[1];
}

TEST(AcpBackend, TheTaskBodyAndHeaders) {
    // One peer serves both tasks, so its record holds the two requests in the order they were
    // sent.
    test_support::Peer peer([](const test_support::Seen&) { return sse({{"event: done\ndata: {}\n\n", 0ms}}); });
    AgentTask with_all{.id = memory::Uuid::v4(), .agent = "acp", .content = "x"};
    // Taken before the task is moved away, as the expected body needs it.
    const std::string first_id = with_all.id.to_string();
    (void)run_acp_task(peer, std::move(with_all));  // the events are another test's
    // This task fills the optional fields and has quotes in its content, to check their escaping.
    AgentTask second{.id = memory::Uuid::v4(),
                     .agent = "acp",
                     .content = "y \"q\"",
                     .session_id = 7,
                     .metadata = json::Value::parse(R"({"b":1,"a":2})")};
    const std::string second_id = second.id.to_string();
    (void)run_acp_task(peer, std::move(second));

    auto seen = peer.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/api/v1/tasks");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("Accept"), "text/event-stream");
    // The keys come out in alphabetical order, not in the order they were set, and the absent
    // fields are null.
    EXPECT_EQ(seen[0].body,
              R"({"content":"x","metadata":null,"session_id":null,"stream":true,"task_id":")" + first_id + "\"}");
    // The nested metadata is sorted as well: {"b":1,"a":2} is sent as {"a":2,"b":1}.
    EXPECT_EQ(seen[1].body,
              R"({"content":"y \"q\"","metadata":{"a":2,"b":1},"session_id":7,"stream":true,"task_id":")" + second_id +
                  "\"}");
}

TEST(AcpBackend, AnUnreachableServerIsAnErrorEvent) {
    std::string url;
    {
        // The peer is there to obtain a URL. It is destroyed at the end of this block, before the
        // task is submitted, so the connection finds nobody listening.
        test_support::Peer gone([](const test_support::Seen&) { return test_support::Reply{}; });
        url = gone.url("");
    }
    asio::io_context io;
    AcpBackend backend(io.get_executor(), {.base_url = url});
    auto run = [&]() -> asio::awaitable<std::string> {
        AgentTask task{.id = memory::Uuid::v4(), .agent = "acp", .content = "x"};
        auto rx = co_await backend.submit_task(std::move(task));
        // Received one by one: the first must be the error, and the second must be empty, which
        // shows that the queue closed after it.
        auto first = co_await rx->recv();
        auto end = co_await rx->recv();
        if (!first || first->kind != records::AgentEventKind::Error || end) co_return "wrong events";
        // The event's message is returned so that the check outside the coroutine can compare its
        // fixed beginning. The rest depends on the system's error text.
        co_return first->payload["message"].get<std::string>();
    };
    EXPECT_TRUE(test_support::run_task(io, run()).starts_with("ACP request failed: "));
}

// Success and the running state are expected in all three rows; what differs is the log line.
TEST(AcpBackend, StartChecksHealthAndStartsWhateverTheAnswer) {
    struct Case {
        const char* what;
        std::optional<int> status;  // none: nothing listens
        const char* line;
    } cases[] = {
        {"nothing listens", std::nullopt, "WARN tavik::gateway: acp agent health check failed (starting anyway)"},
        {"a failed status", 503, "WARN tavik::gateway: acp agent health check non-success"},
        {"healthy", 204, "INFO tavik::gateway: acp agent health check passed"},
    };
    for (const auto& c : cases) {
        // Declared outside the branch so that a listening peer stays alive until the health
        // request has been answered and counted.
        std::optional<test_support::Peer> peer;
        std::string url;
        if (c.status) {
            peer.emplace([&](const test_support::Seen&) { return test_support::Reply{*c.status, {}, ""}; });
            url = peer->url("");
        } else {
            // As in the unreachable-server test, this peer is gone at the end of the branch and
            // leaves a URL with no listener.
            test_support::Peer gone([](const test_support::Seen&) { return test_support::Reply{}; });
            url = gone.url("");
        }
        test_support::LogCapture log;
        asio::io_context io;
        AcpBackend backend(io.get_executor(), {.base_url = url, .health_timeout = 5s});
        auto started = test_support::run_task(io, backend.start());
        EXPECT_TRUE(started) << c.what;
        EXPECT_TRUE(backend.is_running()) << c.what;
        std::string text = log.finish();
        // The captured log is printed on failure, since the searched line alone would not show
        // what was written instead.
        EXPECT_NE(text.find(c.line), std::string::npos) << c.what << "\n" << text;
        EXPECT_NE(text.find("acp agent started"), std::string::npos) << c.what;
        if (peer) {
            // The check is made once and not repeated, even after the 503.
            ASSERT_EQ(peer->seen().size(), 1u);
            EXPECT_EQ(peer->seen()[0].target, "/health");
        }
    }
}

// Needs no peer and never runs the io_context: constructing the backend neither contacts the
// server nor marks it as running.
TEST(AcpBackend, ConstructedWithItsDefaults) {
    asio::io_context io;
    AcpBackend backend(io.get_executor());
    EXPECT_EQ(backend.id(), "acp");
    EXPECT_FALSE(backend.is_running());
    const auto caps = backend.capabilities();
    EXPECT_TRUE(caps.tools.empty());
    EXPECT_EQ(caps.max_tokens, 4096u);
    EXPECT_TRUE(caps.streaming && caps.multi_turn);
    EXPECT_FALSE(caps.tool_use || caps.requires_approval);
    EXPECT_EQ(backend.base_url(), "http://127.0.0.1:18935");  // the dev build's fake ACP port
}

}  // namespace
}  // namespace tavik::gateway
