/*
 * Exercises the chat stream from the bottom up: events parsed from a name and data pair, lines cut
 * out of byte pieces, the built request, and the relay with its queue. Results are compared as
 * text: show flattens an event into one line, and read_all and take_all collect what a reader or a
 * receiver gives, so an expected value is a plain list of strings. The relay tests each run their
 * own io_context; one talks to a local peer, the other hands over a request that already failed
 * and needs no peer.
 */
#include "tavik/seed/chat_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavik/json/writer.hpp"
#include "tavik/test_support/http_peer.hpp"
#include "tavik/test_support/run_task.hpp"
#include "tavik/test_support/sleep.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::seed {
namespace {

// The event as one comparable line: its name and its fields.
std::string show(const std::optional<ChatStreamEvent>& ev) {
    // Nothing parsed reads "none", which keeps it apart from ChatStreamEnd, whose empty name shows
    // as an empty string.
    if (!ev) return "none";
    std::string out(chat_event_name(*ev));
    // The branches are picked at compile time by event type. ChatStreaming and ChatCatchUp also
    // have a text member, so they must come before the last branch, which catches what is left
    // with an id and a text. ChatTransportError and ChatStreamEnd match no branch and show their
    // name alone, so the message of a transport error is not compared.
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            // An absent count shows as "-" and a zero as "0", so a default cannot pass for a value
            // that was sent.
            auto opt = [](const auto& v) { return v ? std::to_string(*v) : std::string("-"); };
            if constexpr (std::is_same_v<E, ChatPending>)
                out += " [" + e.data + "]";
            else if constexpr (std::is_same_v<E, ChatPreparing>)
                out += " " + json::write_compact(e.value);
            else if constexpr (std::is_same_v<E, ChatStreaming>) {
                out += " " + std::to_string(e.id) + " [" + e.text + "] images=";
                // An empty list leaves nothing after "images=", while an absent one gives "-"; two
                // images a and b read "a,b,".
                if (e.images) {
                    for (const auto& i : *e.images) out += i + ",";
                } else {
                    out += "-";
                }
                out += " audio=" + e.audio.value_or("-");
            } else if constexpr (std::is_same_v<E, ChatFrontendToolCall>)
                out += " " + std::to_string(e.id) + " " + e.tool_name + " [" + e.arguments + "] " + e.call_id;
            else if constexpr (std::is_same_v<E, ChatCompleted>)
                out += " " + std::to_string(e.id) + " " + e.status + " " + opt(e.milli_count) + " " +
                       opt(e.credit_count);
            else if constexpr (std::is_same_v<E, ChatCatchUp>)
                out += " " + std::to_string(e.id) + " [" + e.text + "] [" + e.reasoning_text + "]";
            else if constexpr (std::is_same_v<E, ChatCancelled>)
                out += " " + std::to_string(e.id);
            else if constexpr (requires { e.text; })
                out += " " + std::to_string(e.id) + " [" + e.text + "]";
        },
        *ev);
    return out;
}

// The rows separate refusing an event from defaulting a member. An id of 9223372036854775808 is
// one past the 64-bit range and becomes 0, while 9223372036854775807 is kept; 1.5 and 2.0 do not
// count as integers. The text "Unknown error" stands in only for a missing or mistyped text, not
// for an empty one, and arguments sent as an object rather than a string come out empty.
TEST(ChatStreamParse, EventsFromNameAndData) {
    struct Case {
        const char* name;
        const char* data;
        const char* expected;
    } cases[] = {
        {"PENDING", "abc", "PENDING [abc]"},
        {"PENDING", "", "PENDING []"},
        {"pending", "abc", "none"},
        {"TRANSPORT_ERROR", "{}", "none"},
        {"FOO", "{}", "none"},
        {"REASONING", "not json", "none"},
        {"REASONING", R"({"id":12,"text":"hi"})", "REASONING 12 [hi]"},
        {"ERROR", "{}", "ERROR 0 [Unknown error]"},
        {"ERROR", R"({"text":""})", "ERROR 0 []"},
        {"ERROR", R"({"text":5})", "ERROR 0 [Unknown error]"},
        {"ERROR", "[1]", "ERROR 0 [Unknown error]"},
        {"CANCELLED", R"({"id":1.5})", "CANCELLED 0"},
        {"CANCELLED", R"({"id":"7"})", "CANCELLED 0"},
        {"CANCELLED", R"({"id":9223372036854775808})", "CANCELLED 0"},
        {"CANCELLED", R"({"id":9223372036854775807})", "CANCELLED 9223372036854775807"},
        {"CANCELLED", R"({"id":-3})", "CANCELLED -3"},
        {"STREAMING", R"({"id":3,"text":"Hi"})", "STREAMING 3 [Hi] images=- audio=-"},
        {"STREAMING", R"({"images":["a",1,"b"],"audio":"u"})", "STREAMING 0 [] images=a,b, audio=u"},
        {"STREAMING", R"({"images":"a","audio":null})", "STREAMING 0 [] images=- audio=-"},
        {"STREAMING", R"({"images":[]})", "STREAMING 0 [] images= audio=-"},
        {"COMPLETED", R"({"id":3,"status":"DONE","milliCount":2.0,"creditCount":0})", "COMPLETED 3 DONE - 0"},
        {"COMPLETED", R"({"milliCount":"5"})", "COMPLETED 0  - -"},
        {"FRONTEND_TOOL_CALL", R"({"id":4,"toolName":"t","arguments":{"path":"x"},"callId":"c"})",
         "FRONTEND_TOOL_CALL 4 t [] c"},
        {"FRONTEND_TOOL_CALL", R"({"arguments":"{\"path\":\"x\"}"})", R"(FRONTEND_TOOL_CALL 0  [{"path":"x"}] )"},
        {"PREPARING", R"("text")", R"(PREPARING "text")"},
        {"PREPARING", "[1,2]", "PREPARING [1,2]"},
        {"PREPARING", "null", "PREPARING null"},
        {"CATCH_UP", R"({"id":2,"text":"t","reasoningText":"r"})", "CATCH_UP 2 [t] [r]"},
        {"TOOL_CALLING", R"({"id":2,"text":"t"})", "TOOL_CALLING 2 [t]"},
        // The members are read the way the whole text is parsed: the later of two equal keys wins,
        // keys are compared unescaped, members that are not kept must still be well-formed.
        {"STREAMING", R"({"id":1,"text":"a","id":2,"text":5})", "STREAMING 2 [] images=- audio=-"},
        {"STREAMING", R"({"\u0069d":5,"te\u0078t":"\u00e9\n"})", "STREAMING 5 [\u00e9\n] images=- audio=-"},
        {"STREAMING", R"( {"x":{"y":[1,{"z":null}]},"id":4,"text":"a"} )", "STREAMING 4 [a] images=- audio=-"},
        {"STREAMING", R"({"id":4,"x":[1,}],"text":"a"})", "none"},
        {"STREAMING", R"({"id":4,"text":"a"} x)", "none"},
        {"STREAMING", R"({"id":4,"text":"a")", "none"},
        {"STREAMING", R"("just text")", "STREAMING 0 [] images=- audio=-"},
        {"CATCH_UP", R"({"text":"t","text":"u","reasoningText":null})", "CATCH_UP 0 [u] []"},
    };
    // All rows share this assertion, so the name and data are added to tell which one failed.
    for (const auto& c : cases)
        EXPECT_EQ(show(parse_chat_sse_event(c.name, c.data)), c.expected) << c.name << " " << c.data;
}

// Feeds the pieces to a single reader, so half a line or half a character carries over from one
// piece to the next. It stops at the first failure but still returns what was read before it.
// Nothing tells the reader that the input is over, so a last line without a line feed stays
// unread.
std::vector<std::string> read_all(const std::vector<std::string>& pieces, std::size_t cap = kChatSseLineCap,
                                  std::string* failure = nullptr) {
    ChatSseLineReader reader(cap);
    std::vector<ChatSseData> out;
    for (const auto& p : pieces) {
        auto fed = reader.feed(p, out);
        if (!fed) {
            if (failure) *failure = fed.error().message();
            break;
        }
    }
    std::vector<std::string> lines;
    for (const auto& d : out) lines.push_back(d.event + "=" + d.data);
    return lines;
}

TEST(ChatSseLineReader, TheSameEventsWhereverTheBytesAreCut) {
    // CR LF, a data line before any event line and after a blank line, two data lines under one
    // name, comments and id lines, a 3-byte character, a byte that is not UTF-8, a last line
    // without a line feed.
    const std::string text =
        "data: early\r\n"
        "event: PENDING\r\ndata:  r-1 \r\n\r\n"
        ": comment\nid: 4\nevent:STREAMING\ndata: {\"text\":\"\xE2\x82\xAC\"}\ndata: {\"text\":\"a\xFF"
        "b\"}\n\n"
        "data: after blank\n"
        "event: COMPLETED\ndata: {}";
    // Three of the six data lines are missing on purpose: "early" comes before any name, "after
    // blank" follows the blank line that ended the STREAMING name, and the final {} has no line
    // feed. The stray FF byte arrives as EF BF BD, the replacement character. The literals are
    // split before the b because it is a hex digit and would be read as part of the escape.
    const std::vector<std::string> expected = {"PENDING=r-1", "STREAMING={\"text\":\"\xE2\x82\xAC\"}",
                                               "STREAMING={\"text\":\"a\xEF\xBF\xBD"
                                               "b\"}"};
    EXPECT_EQ(read_all({text}), expected);
    // Every cut into two pieces is tried, among them those between CR and LF and inside the 3-byte
    // character.
    for (std::size_t cut = 1; cut < text.size(); ++cut)
        EXPECT_EQ(read_all({text.substr(0, cut), text.substr(cut)}), expected) << "cut at " << cut;
    std::vector<std::string> bytes;
    // One byte per piece makes every cut at once, so no line or character longer than a byte
    // arrives whole.
    for (char c : text) bytes.emplace_back(1, c);
    EXPECT_EQ(read_all(bytes), expected);
}

TEST(ChatSseLineReader, NamesAndDataAreTrimmedOfUnicodeWhiteSpace) {
    // U+3000 IDEOGRAPHIC SPACE and U+00A0 around the name and data.
    EXPECT_EQ(read_all({"event:\xE3\x80\x80PENDING\xC2\xA0\ndata:\xE3\x80\x80x\xC2\xA0\n"}),
              std::vector<std::string>{"PENDING=x"});
    // "event:" alone names the empty event; its data still goes out (and the parser refuses it).
    EXPECT_EQ(read_all({"event:\ndata: 1\n"}), std::vector<std::string>{"=1"});
}

TEST(ChatSseLineReader, ALineLongerThanTheCapEndsTheStream) {
    std::string failure;
    // The first piece is 23 bytes, over the cap of 16, yet passes because its lines are 14 and 7
    // bytes long. The ten x are then held as an unfinished line, and seven y make it 17. The event
    // read before that is still delivered.
    auto lines = read_all({"event: PENDING\ndata: a\n", std::string(10, 'x'), std::string(7, 'y')}, 16, &failure);
    EXPECT_EQ(lines, std::vector<std::string>{"PENDING=a"});
    EXPECT_EQ(failure, "line longer than 16 bytes");
    // Up to the cap is fine, however many pieces it comes in.
    failure.clear();
    // The data line grows to 6 + 8 = 14 bytes over two pieces before its line feed comes, which
    // stays within 16.
    EXPECT_EQ(read_all({"event: PENDING\ndata: ", std::string(8, 'z'), "\n"}, 16, &failure),
              std::vector<std::string>{"PENDING=" + std::string(8, 'z')});
    EXPECT_EQ(failure, "");
}

// The tail is the number of last bytes that more input could still complete to a character, such
// as 2 for E2 82. Bytes that can no longer become one count as 0, so that the reader does not hold
// them back: FF starts no character, and ED A0 would begin a surrogate, which UTF-8 excludes.
TEST(ChatSseLineReader, IncompleteUtf8Tail) {
    struct Case {
        std::string bytes;
        std::size_t tail;
    } cases[] = {
        {"abc", 0},          {"a\xE2", 1},    {"a\xE2\x82", 2},    {"a\xE2\x82\xAC", 0},
        {"\xF0\x9F\x98", 3}, {"\xF0\x9F", 2}, {"\xFF", 0},         {"\xE0\x80", 0},  // E0 needs A0..BF next
        {"\xED\xA0", 0},     {"\xC3", 1},     {"\x82\x82\x82", 0}, {"", 0},
    };
    for (const auto& c : cases) {
        // The inputs are mostly broken UTF-8, so a failure prints them as hex.
        std::string hex;
        for (unsigned char b : c.bytes) hex += fmt::format("{:02X} ", b);
        EXPECT_EQ(text::incomplete_utf8_tail(c.bytes), c.tail) << hex;
    }
}

TEST(ChatStreamRequest, BodyHeadersAndUrl) {
    // The request is built but not sent, so an empty HTTP client will do. The two slashes ending
    // the URL and the one starting the path must come out as one.
    ChatStreamClient client{"http://127.0.0.1:1//", "t0k", {}};
    auto body = json::parse_value(R"({"b":1,"a":{"d":2,"c":3}})");
    ASSERT_TRUE(body);
    auto req = build_chat_stream_request(client, kChatMessagePath, *body);
    ASSERT_TRUE(req) << req.error().message();
    EXPECT_EQ(req->method, "POST");
    EXPECT_EQ(req->url, "http://127.0.0.1:1/kelm/user/chat/message");
    // Both levels were given out of order, b before a and d before c, so this shows that sorting
    // reaches nested objects.
    EXPECT_EQ(req->body, R"({"a":{"c":3,"d":2},"b":1})");
    std::vector<std::string> names;
    for (const auto& h : req->headers) names.push_back(h.name);
    // The order is compared too, since the checks below pick Accept and Authorization by their
    // index.
    EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Accept", "App", "Language", "Authorization"}));
    EXPECT_EQ(req->headers[1].value, "text/event-stream");
    EXPECT_EQ(req->headers[4].value, "Bearer t0k");

    // A line break inside the value would end the header and begin another one. The error names
    // the header but leaves out the token.
    client.token = "a\r\nX-Evil: 1";
    auto refused = build_chat_stream_request(client, kChatMessagePath, *body);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "invalid header value of `Authorization`");
}

// What a receiver took, event by event, and the most it got in one take.
struct Taken {
    // Each event as show writes it, the closing ChatStreamEnd included as an empty string.
    std::vector<std::string> events;
    std::size_t largest_take = 0;
};

// Takes everything, waking on the receiver's ring; waits `pause_ms` first, so that a relay ahead
// of it has to wait for room.
boost::asio::awaitable<Taken> take_all(ChatEventReceiver rx, int pause_ms) {
    namespace asio = boost::asio;
    using Bell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    // Room for one ring is enough: a ring that comes before the wait is kept, so the wake-up is
    // not lost, and further rings can be dropped because one wake-up leads to a take of all that
    // is queued. The channel is the concurrent kind because the ring may come from another thread.
    auto bell = std::make_shared<Bell>(co_await asio::this_coro::executor, 1);
    // The callback shares ownership of the bell, so a ring that comes after this coroutine has
    // finished still finds it alive.
    rx.on_ready([bell] { bell->try_send(boost::system::error_code{}); });
    co_await test_support::sleep_ms(pause_ms);
    Taken out;
    std::vector<ChatStreamEvent> got;
    while (true) {
        // take appends to the vector, so events left from the round before would be recorded
        // twice.
        got.clear();
        const auto take = rx.take(got);
        if (take == ChatEventReceiver::Take::Ended) break;
        if (take == ChatEventReceiver::Take::None) {
            // A ring left over from earlier does no harm: the next take gives None again and the
            // loop comes back here.
            co_await bell->async_receive(asio::use_awaitable);
            continue;
        }
        // Some and More need no separate handling, since the loop takes again at once after
        // either.
        out.largest_take = std::max(out.largest_take, got.size());
        for (const auto& e : got) out.events.push_back(show(e));
    }
    co_return out;
}

TEST(ChatStreamRelay, EveryEventInOrderThroughAFullQueue) {
    // Events cut anywhere across pieces, more of them than the queue holds; the receiver starts
    // late, so the relay waits for room, and then takes as fast as it can.
    constexpr int kEvents = 1000;
    std::string body;
    std::vector<std::string> expected;
    for (int i = 0; i < kEvents; ++i) {
        // The number is in both id and text, so a lost, doubled or swapped event shows at its
        // place in the list.
        body += "event: STREAMING\ndata: {\"id\":" + std::to_string(i) + ",\"text\":\"t" + std::to_string(i) +
                "\"}\n\n";
        expected.push_back("STREAMING " + std::to_string(i) + " [t" + std::to_string(i) + "] images=- audio=-");
    }
    body += "event: COMPLETED\ndata: {\"id\":1,\"status\":\"DONE\"}\n\n";
    expected.push_back("COMPLETED 1 DONE - -");
    expected.push_back("");  // ChatStreamEnd
    // The handler refers to body, which is declared before the peer and so outlives it.
    test_support::Peer peer([&](const test_support::Seen&) {
        test_support::Reply r;
        r.headers = {{"Content-Type", "text/event-stream"}};
        // The cuts ignore event borders. An event with a three-digit number is 49 bytes, and 997
        // is 20 of those plus 17, so the cut moves on by 17 bytes within an event from piece to
        // piece. substr shortens the last piece by itself.
        for (std::size_t at = 0; at < body.size(); at += 997)
            r.chunks.emplace_back(body.substr(at, 997), std::chrono::milliseconds(at == 0 ? 0 : (at / 997) % 50 == 0));
        return r;
    });
    boost::asio::io_context io;
    auto http = net::HttpClient::create(io.get_executor(), {.no_proxy = true});
    net::HttpRequest req;
    req.method = "POST";
    req.url = peer.url("/kelm/user/chat/message");
    auto taken = test_support::run_task(io, take_all(start_chat_stream(io.get_executor(), std::move(req), http), 200));
    EXPECT_EQ(taken.events, expected);
    // Even with the relay ahead, one take gives no more than the queue holds, so the 1002 events
    // need at least 16 takes.
    EXPECT_LE(taken.largest_take, kChatEventQueue);
}

TEST(ChatStreamRelay, AFailedRequestIsOneTransportErrorThenTheEnd) {
    boost::asio::io_context io;
    auto http = net::HttpClient::create(io.get_executor(), {.no_proxy = true});
    // The error of building goes in where a request would, so the caller has a single path for
    // both.
    Result<net::HttpRequest> refused = fail("bad header");
    auto taken = test_support::run_task(io,
                                        take_all(start_chat_stream(io.get_executor(), std::move(refused), http), 0));
    EXPECT_EQ(taken.events, (std::vector<std::string>{"TRANSPORT_ERROR", ""}));
}

}  // namespace
}  // namespace tavik::seed
