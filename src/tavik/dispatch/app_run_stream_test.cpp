/*
 * Feeds RunStreamReader byte pieces as a network read might deliver them and checks what reaches
 * each sink and which exit code comes back. Both tests are tables: the first runs whole streams
 * through feed_all, the second calls run_exit_code directly on parsed payloads. The expected texts
 * are the exact bytes written, including the line feed that the reader adds to each text_delta.
 */
#include "tavik/dispatch/app_run_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavik/i18n/localize.hpp"

namespace tavik::dispatch {
namespace {

// An empty `code` means that the pieces ran out before the run ended, which differs from a code of
// 0.
struct Fed {
    std::string out, err;
    std::optional<std::int32_t> code;
    std::size_t pieces_used = 0;
};

// Stops at the first exit code, as a caller of the reader would, so pieces after the end of the
// run are not fed.
Fed feed_all(const std::vector<std::string>& pieces) {
    term::StringSink out, err;
    RunStreamReader reader(out, err);
    Fed fed;
    for (const auto& p : pieces) {
        ++fed.pieces_used;
        auto r = reader.feed(p);
        // A fatal ASSERT needs a function returning void, so this one only records the failure,
        // and the next line checks `r` again before using it.
        EXPECT_TRUE(r.has_value());
        // Two layers are tested: the read succeeded, and it carries an exit code. A code of 0
        // passes as well, since the optional is tested and not the number.
        if (r && *r) {
            fed.code = **r;
            break;
        }
    }
    fed.out = out.text;
    fed.err = err.text;
    return fed;
}

TEST(RunStreamReader, PiecesCutAnywhere) {
    // The failure line is localized, so the expected "[run] failed: ..." texts hold only with the
    // language fixed.
    i18n::set_ui_locale("en");
    const std::string world = "\xe4\xb8\x96";  // 世
    // In the channels case the last payload has neither a string channel nor a text: it falls back
    // to standard output and an empty text, which accounts for the lone second line feed after
    // "o2".
    const struct {
        const char* name;
        std::vector<std::string> pieces;
        std::string out, err;
        std::optional<std::int32_t> code;
    } cases[] = {
        {"a character split across pieces",
         {"data: {\"type\":\"text_delta\",\"text\":\"a" + world.substr(0, 1), world.substr(1, 1),
          world.substr(2) + "\"}\n"},
         "a" + world + "\n",
         "",
         std::nullopt},
        {"CRLF line ends", {"data: {\"type\":\"text_delta\",\"text\":\"x\"}\r\n\r\n"}, "x\n", "", std::nullopt},
        {"event: without a space names the event", {"event:closed\ndata:{\"exitCode\":4}\n"}, "", "", 4},
        {"a data line typed only by the event name", {"event: closed\n", "data: {}\n"}, "", "", 0},
        {"a blank line between event: and data: drops the name",
         {"event: closed\n\ndata: {}\n", "data: {\"type\":\"closed\",\"exitCode\":2}\n"},
         "",
         "",
         2},
        {"the payload's type wins over the event name",
         {"event: closed\ndata: {\"type\":\"text_delta\",\"text\":\"t\"}\n"},
         "t\n",
         "",
         std::nullopt},
        {"lines after closed in the same piece are not handled",
         {"data: {\"type\":\"Closed\",\"exit_code\":7}\ndata: {\"type\":\"text_delta\",\"text\":\"late\"}\n"},
         "",
         "",
         7},
        {"a last line without its line feed is not handled",
         {"data: {\"type\":\"closed\",\"exitCode\":3}"},
         "",
         "",
         std::nullopt},
        {"channels: only the exact word stderr goes to standard error",
         {"data: {\"type\":\"text_delta\",\"channel\":\"stderr\",\"text\":\"e\"}\n"
          "data: {\"type\":\"text_delta\",\"channel\":\"STDERR\",\"text\":\"o1\"}\n"
          "data: {\"type\":\"text_delta\",\"channel\":\"other\",\"text\":\"o2\"}\n"
          "data: {\"type\":\"text_delta\",\"channel\":7}\n"},
         "o1\no2\n\n",
         "e\n",
         std::nullopt},
        {"failed without a message", {"data: {\"type\":\"failed\"}\n"}, "", "[run] failed: script failed\n", 1},
        {"Failed with a message, as the event name",
         {"event: Failed\ndata: {\"message\":\"boom\"}\n"},
         "",
         "[run] failed: boom\n",
         1},
        {"comments, ids, other types and invalid JSON are ignored",
         {": keep-alive\nid: 4\ndata: {\"type\":\"started\"}\ndata: not json\nretry: 1\n"},
         "",
         "",
         std::nullopt},
    };
    for (const auto& c : cases) {
        Fed fed = feed_all(c.pieces);
        EXPECT_EQ(fed.out, c.out) << c.name;
        EXPECT_EQ(fed.err, c.err) << c.name;
        EXPECT_EQ(fed.code, c.code) << c.name;
    }
}

// The value is read as 64 bits and then cut down: 4294967297 is 2^32 + 1 and leaves 1, while 256
// stays 256 because nothing is reduced to a byte here.
TEST(RunStreamReader, ExitCodesKeepTheLow32Bits) {
    const struct {
        const char* payload;
        std::int32_t code;
    } cases[] = {
        {R"({"exitCode":3})", 3},
        {R"({"exitCode":-1})", -1},
        {R"({"exitCode":256})", 256},
        {R"({"exitCode":4294967297})", 1},
        {R"({"exitCode":3.5})", 0},
        {R"({"exitCode":"3"})", 0},
        {R"({"exitCode":null,"exit_code":7})", 0},
        {R"({"exit_code":7})", 7},
        {R"({"exitCode":18446744073709551615})", 0},
        {"null", 0},
    };
    for (const auto& c : cases) {
        auto parsed = json::parse_value(c.payload);
        // Fatal, because the next line dereferences the parsed value.
        ASSERT_TRUE(parsed.has_value()) << c.payload;
        EXPECT_EQ(run_exit_code(*parsed), c.code) << c.payload;
    }
}

}  // namespace
}  // namespace tavik::dispatch
