/*
 * Checks the exact text of log lines: timestamps under several time zones, plain and coloured
 * layout, escaping of control characters, and the cap on field values. The fixture changes the
 * process-wide TZ variable and restores it after each test. The formatter keeps the last second's
 * text per thread and does not notice a zone change, so tests that compare timestamps format a
 * different second after switching zones.
 */
#include "tavik/log/format.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace tavik::log {
namespace {

using namespace std::chrono;

class LogFormat : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        // Copied into a string because the pointer from `getenv` may no longer be valid after
        // `setenv`. An unset variable is kept apart from an empty one, so that `TearDown` can
        // unset it again.
        saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    }
    void TearDown() override {
        if (saved_)
            setenv("TZ", saved_->c_str(), 1);
        else
            unsetenv("TZ");
        // Makes the C library read the restored zone, so later tests in this process do not run
        // under this one's.
        tzset();
    }
    // This does not clear the formatter's cached second: formatting the same second again on this
    // thread would still give the old zone's text.
    static void use_tz(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    std::optional<std::string> saved_;
};

// 2025-03-07T02:15:30Z
constexpr auto kBase = sys_seconds{seconds{1741313730}};

TEST_F(LogFormat, TimestampHasOffsetAndOnlyTheFractionDigitsNeeded) {
    use_tz("UTC-8");  // POSIX sign: eight hours east of UTC
    struct Case {
        nanoseconds frac;
        const char* expected;
    } cases[] = {
        {nanoseconds{0}, "2025-03-07T10:15:30+08:00"},
        {milliseconds{120}, "2025-03-07T10:15:30.120+08:00"},
        {microseconds{123456}, "2025-03-07T10:15:30.123456+08:00"},
        {nanoseconds{5}, "2025-03-07T10:15:30.000000005+08:00"},
    };
    for (const auto& c : cases) {
        std::string out;
        // A different second first, so that the per-second cache is refilled each time.
        append_rfc3339_local(out, kBase - seconds{1});
        // Drops the line that was written only to displace the cached second.
        out.clear();
        append_rfc3339_local(out, system_clock::time_point(kBase + c.frac));
        EXPECT_EQ(out, c.expected);
    }
}

TEST_F(LogFormat, NegativeAndZeroOffsets) {
    std::string out;
    // West of UTC, so 02:15:37 less 3:30 falls on the previous day, 22:45:37. The half hour checks
    // that the offset's minutes are kept, with the sign applied to the whole offset.
    use_tz("UTC+3:30");
    append_rfc3339_local(out, kBase + seconds{7});  // new second: cache refilled under this zone
    EXPECT_EQ(out, "2025-03-06T22:45:37-03:30");
    out.clear();
    use_tz("UTC0");
    // One second on from the call above; with `seconds{7}` the cached -03:30 text would come back.
    append_rfc3339_local(out, kBase + seconds{8});
    EXPECT_EQ(out, "2025-03-07T02:15:38+00:00");
}

TEST_F(LogFormat, LineLayoutPlainAndColoured) {
    use_tz("UTC0");
    std::string plain;
    append_line(plain, kBase + seconds{20}, Level::Info, "tavik::server", "Bound to port",
                {{"port", 3000}, {"host", "127.0.0.1"}, {"ok", true}}, false);
    // INFO gets one space of padding besides the separator, hence two spaces before it; ERROR
    // below fills all five columns and has one.
    EXPECT_EQ(plain, "2025-03-07T02:15:50+00:00  INFO tavik::server: Bound to port port=3000 host=127.0.0.1 ok=true\n");

    std::string warn;
    append_line(warn, kBase + seconds{20}, Level::Error, "tavik::x", "m", {}, false);
    EXPECT_EQ(warn, "2025-03-07T02:15:50+00:00 ERROR tavik::x: m\n");

    std::string coloured;
    append_line(coloured, kBase + seconds{20}, Level::Warn, "tavik::server", "slow", {{"ms", 12}}, true);
    // The padding goes before the colour code, so the code touches the level name.
    EXPECT_THAT(coloured, ::testing::HasSubstr("\x1b[33mWARN\x1b[0m"));
    EXPECT_THAT(coloured, ::testing::HasSubstr("tavik::server:"));
    EXPECT_THAT(coloured, ::testing::HasSubstr(" slow "));
    EXPECT_THAT(coloured, ::testing::EndsWith("12\n"));
    // Stripping the escape sequences gives the plain line.
    std::string stripped;
    for (size_t i = 0; i < coloured.size(); ++i) {
        if (coloured[i] == '\x1b') {
            // Jumps to the "m" that ends the styling sequence; the loop's own increment then steps
            // past it.
            i = coloured.find('m', i);
            continue;
        }
        stripped.push_back(coloured[i]);
    }
    EXPECT_EQ(stripped, "2025-03-07T02:15:50+00:00  WARN tavik::server: slow ms=12\n");
}

TEST_F(LogFormat, ControlCharactersInMessagesAndValuesAreEscaped) {
    use_tz("UTC0");
    // `text` is a std::string because one case holds a NUL, which would end a C string early; that
    // case passes its length, 4, explicitly.
    struct Case {
        const char* name;
        std::string text;
        std::string shown;
    } cases[] = {
        {"line_feed_cannot_start_a_line", "a\nINFO forged", "a\\nINFO forged"},
        {"carriage_return_and_tab", "x\r\ty", "x\\r\\ty"},
        {"escape_sequence", "\x1b[31mred", "\\u{1b}[31mred"},
        {"nul_and_delete", std::string("a\0b\x7f", 4), "a\\u{0}b\\u{7f}"},
        {"c1_control",
         "a\xC2\x9B"
         "2J",
         "a\\u{9b}2J"},
        {"printable_non_ascii_unchanged", "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 \xC2\xA0",
         "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 \xC2\xA0"},
        {"backslash_unchanged", "C:\\dir\\n", "C:\\dir\\n"},
    };
    for (const auto& c : cases) {
        // The text is used both as message and as field value, and in both modes, so each path
        // through the escaping is checked.
        for (bool colour : {false, true}) {
            std::string line;
            append_line(line, kBase, Level::Info, "tavik::t", c.text, {{"v", c.text}}, colour);
            // The only line break is the one that ends the line; in colour, our own styling
            // follows the escaped text.
            EXPECT_EQ(line.find('\n'), line.size() - 1) << c.name;
            EXPECT_THAT(line, ::testing::HasSubstr(" " + c.shown + " ")) << c.name;
            EXPECT_THAT(line, ::testing::EndsWith(c.shown + "\n")) << c.name;
            // Where nothing needs escaping, the raw text is the expected output and has to be
            // present.
            if (c.text != c.shown) {
                EXPECT_EQ(line.find(c.text), std::string::npos) << c.name;
            }
        }
    }
}

TEST_F(LogFormat, AFieldValueIsCutToTheCapWithItsWholeSize) {
    use_tz("UTC0");
    // The cap is 32768 bytes: this value passes whole, and the next, one byte longer, is the
    // smallest plain one to be cut.
    const std::string at_cap(kLogFieldBytes, 'a');
    const std::string over(kLogFieldBytes + 1, 'b');
    const std::string huge(100u << 20, 'c');
    // Escapes count: a value of controls reaches the cap long before its own size does.
    const std::string controls(kLogFieldBytes / 2, '\x01');
    struct Case {
        const std::string* value;
        std::string suffix;
    } cases[] = {
        {&at_cap, "aa"},
        {&over, "b… (32769 bytes)"},
        {&huge, "c… (104857600 bytes)"},
        {&controls, "… (16384 bytes)"},
    };
    for (const auto& c : cases) {
        std::string line;
        // The second field marks where the value ends and shows that a cut value does not swallow
        // what follows.
        append_line(line, kBase, Level::Warn, "tavik::t", "m", {{"body", *c.value}, {"next", "x"}}, false);
        const std::size_t value_at = line.find("body=") + 5;
        const std::size_t value_end = line.find(" next=x\n");
        ASSERT_NE(value_end, std::string::npos);
        const std::string_view shown = std::string_view(line).substr(value_at, value_end - value_at);
        // The size note comes on top of the cap, so the bound allows for the suffix.
        EXPECT_LE(shown.size(), kLogFieldBytes + c.suffix.size());
        EXPECT_TRUE(shown.ends_with(c.suffix)) << shown.substr(shown.size() - 40);
    }
}

}  // namespace
}  // namespace tavik::log
