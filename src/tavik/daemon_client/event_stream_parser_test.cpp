/*
 * Checks that the parser gives the same events however the body is cut into reads. Each table
 * entry is parsed several times with different piece sizes, and every run must match the same
 * expected list.
 */
#include "tavik/daemon_client/event_stream_parser.hpp"

#include <gtest/gtest.h>

namespace tavik::daemon_client {
namespace {

// piece must not be 0, or the loop would not advance. The last substr is cut to what is left, and
// a new parser per run matters because a byte-order mark is looked for only once.
std::vector<StreamEvent> parse_in_pieces(std::string_view body, std::size_t piece) {
    EventStreamParser p;
    std::vector<StreamEvent> out;
    for (std::size_t i = 0; i < body.size(); i += piece) p.feed(body.substr(i, piece), out);
    p.finish(out);
    return out;
}

StreamEvent ev(std::string event, std::string data, std::optional<std::string> id = std::nullopt) {
    return StreamEvent{std::move(event), std::move(data), std::move(id)};
}

TEST(EventStreamParser, SameEventsHoweverTheBodyIsCut) {
    struct Case {
        const char* name;
        std::string body;
        std::vector<StreamEvent> want;
    };
    // The literal with the byte-order mark is split in two because a hex escape takes in every hex
    // digit after it, and would swallow the d and a of data.
    const std::vector<Case> cases = {
        {"named events",
         "event: STREAMING\ndata: {\"a\":1}\n\nevent: COMPLETED\ndata: {}\n\n",
         {ev("STREAMING", "{\"a\":1}"), ev("COMPLETED", "{}")}},
        {"multi-line data, no space after colon", "data:one\ndata: two\n\n", {ev("message", "one\ntwo")}},
        {"CR LF and lone CR line ends",
         "event: A\r\ndata: x\r\n\r\nevent: B\rdata: y\r\r",
         {ev("A", "x"), ev("B", "y")}},
        {"comments (keep-alive) and unknown fields skipped",
         ": keep-alive\n\nretry: 5\nfoo: bar\ndata: d\n\n",
         {ev("message", "d")}},
        {"an event without data is not handed out", "event: X\n\ndata: z\n\n", {ev("message", "z")}},
        {"empty data line still counts", "event: DONE\ndata:\n\n", {ev("DONE", "")}},
        {"id kept", "id: 7\ndata: q\n\n", {ev("message", "q", "7")}},
        {"byte-order mark at the start",
         "\xEF\xBB\xBF"
         "data: b\n\n",
         {ev("message", "b")}},
        {"unfinished last event dropped", "data: a\n\ndata: half", {ev("message", "a")}},
        {"invalid UTF-8 decoded lossily",
         "data: \xFF"
         "ok\n\n",
         {ev("message", "\xEF\xBF\xBDok")}},
        {"multi-byte character split anywhere", "data: \xE4\xBD\xA0\n\n", {ev("message", "\xE4\xBD\xA0")}},
    };
    // Size 1 parts each CR from its LF, and size 7 cuts the three-byte character after its first
    // byte, at offset 6. The last size feeds the body whole.
    for (const auto& c : cases)
        for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, c.body.size()})
            EXPECT_EQ(parse_in_pieces(c.body, piece), c.want) << c.name << " piece=" << piece;
}

}  // namespace
}  // namespace tavik::daemon_client
