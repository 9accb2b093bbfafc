/*
 * Checks the JSON reader, number formatter and writer against exact texts, so error wording,
 * columns and number layout are part of the contract. Most tests walk a table of literal inputs
 * and stream the input into the failure message to identify the row. value_error turns a parse
 * into one comparable string, while read_string_three_ways sends one string literal through the
 * free-value, typed and skipping paths, which have to agree on what is valid. Writer tests often
 * parse first and then print, so they depend on the reader too.
 */
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "tavik/json/number_format.hpp"
#include "tavik/json/record.hpp"
#include "tavik/json/value.hpp"
#include "tavik/json/writer.hpp"

namespace tavik::json {
namespace {

// Success becomes the text "<ok>", so a row that parses when it should fail shows up as an
// ordinary string mismatch, and error() is read only when there is an error.
std::string value_error(std::string_view text) {
    auto v = parse_value_detailed(text);
    return v ? std::string("<ok>") : v.error().text();
}

// nested(3) gives "[[[]]]"; the argument is the depth the reader has to reach.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(JsonReader, SyntaxErrorsAndPositions) {
    struct Case {
        std::string text;
        const char* error;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"x", "expected value at line 1 column 1"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12g4\"", "invalid escape at line 1 column 7"},
        {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xc3\x28\"", "invalid unicode code point at line 1 column 4"},
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
        {"01", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"1e400", "number out of range at line 1 column 5"},
        {"+1", "expected value at line 1 column 1"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"{}\n\n x", "trailing characters at line 3 column 2"},
        {nested(128), "recursion limit exceeded at line 1 column 128"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_error(c.text), c.error) << c.text;
}

// A request body read as a free value: the path names the member or element whose own value
// failed, never the one after which a separator or colon is missing.
TEST(JsonReader, FreeValueBodyPaths) {
    // An outer path segment stays even when the inner fault is a separator: in {"a":[1 2]} the
    // value of a failed, so the text starts with "a: ", but no element index follows it.
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {R"({"token" "a"})", "expected `:` at line 1 column 10"},
        {R"({"token")", "EOF while parsing an object at line 1 column 8"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {R"({"a":[1 2]})", "a: expected `,` or `]` at line 1 column 9"},
        {R"({"a":[1,{"b":x}]})", "a[1].b: expected value at line 1 column 14"},
        {R"([0,{"b" 1}])", "[1]: expected `:` at line 1 column 9"},
    };
    for (const auto& c : cases) {
        // Path tracking has to be switched on here; value_error leaves the argument out, and its
        // expected texts have no path prefix.
        auto v = parse_value_detailed(c.text, /*track_path=*/true);
        EXPECT_EQ(v ? std::string("<ok>") : v.error().text(), c.error) << c.text;
    }
}

// Includes the edges of the number rules: 1e-400 is accepted although 1e400 is an error, and
// 18446744073709551616, one more than an unsigned 64-bit integer can hold, is still well formed.
TEST(JsonReader, AcceptsEveryWellFormedShape) {
    const char* ok[] = {
        "null",
        "true",
        "false",
        "0",
        "-0",
        "1.5e-3",
        "-9223372036854775808",
        "18446744073709551615",
        "18446744073709551616",
        "1e-400",
        "\"\"",
        "\"\\u0000\\ud83d\\ude00\\/\\b\\f\\n\\r\\t\\\"\\\\\"",
        "\"é😀\"",
        " [ ] ",
        "{}",
        "{\"a\":{\"b\":[1,{\"c\":null}]}}\r\n\t ",
        "[\"\\uD834\\uDD1E\"]",
    };
    for (const char* t : ok) EXPECT_EQ(value_error(t), "<ok>") << t;
    // 127 levels is the deepest nesting accepted; one more is the recursion error in the table of
    // syntax errors.
    EXPECT_EQ(value_error(nested(127)), "<ok>");
    std::string deep_obj;
    // Objects and arrays draw on the same depth budget: 126 objects around one array make 127
    // levels, exactly the limit.
    for (int i = 0; i < 126; ++i) deep_obj += "{\"a\":";
    deep_obj += "[]" + std::string(126, '}');
    EXPECT_EQ(value_error(deep_obj), "<ok>");
}

// A non-negative integer that fits 64 bits is stored unsigned, a negative one signed, and one that
// fits neither becomes a double. The text -0 becomes a double as well, since an integer zero would
// lose its sign.
TEST(JsonReader, NumbersKeepTheirKind) {
    auto v = parse_value("[0, 5, -1, 18446744073709551615, -9223372036854775808, 18446744073709551616, -0, 1.0, 1e2]")
                 .value();
    EXPECT_TRUE(v[0].is_number_unsigned());
    EXPECT_TRUE(v[1].is_number_unsigned());
    // nlohmann counts unsigned values as integers too, so the second condition is what proves the
    // value is stored as signed.
    EXPECT_TRUE(v[2].is_number_integer() && !v[2].is_number_unsigned());
    EXPECT_EQ(v[3].get<std::uint64_t>(), UINT64_MAX);
    EXPECT_EQ(v[4].get<std::int64_t>(), INT64_MIN);
    EXPECT_TRUE(v[5].is_number_float());
    // -0.0 compares equal to 0.0, so the sign bit has to be tested directly.
    EXPECT_TRUE(v[6].is_number_float() && std::signbit(v[6].get<double>()));
    EXPECT_TRUE(v[7].is_number_float() && v[8].is_number_float());
    // Printing keeps the kinds apart: the doubles come out as 1.0 and 100.0, while the integer 5
    // gets no fraction.
    EXPECT_EQ(write_compact(v),
              "[0,5,-1,18446744073709551615,-9223372036854775808,1.8446744073709552e19,-0.0,1.0,100.0]");
}

TEST(JsonReader, ObjectsSortKeysAndKeepTheLastDuplicate) {
    // The repeated b is no error in a free value: 3 replaces 1. A record treats a repeated known
    // field as a failure instead.
    auto v = parse_value(R"({"b":1,"a":{"z":1,"y":2},"b":3})").value();
    EXPECT_EQ(write_compact(v), R"({"a":{"y":2,"z":1},"b":3})");
}

TEST(JsonReader, GetString) {
    auto v = parse_value(R"({"s":"x","n":7})").value();
    EXPECT_EQ(json_get_string(v, "s"), "x");
    // A member of another type, a missing member and a value that is not an object give the same
    // empty string, so a caller cannot tell these cases apart.
    EXPECT_EQ(json_get_string(v, "n"), "");
    EXPECT_EQ(json_get_string(v, "missing"), "");
    EXPECT_EQ(json_get_string(parse_value("[1]").value(), "s"), "");
}

// A member that a record skips, before the one it reads.
struct Skipping {
    std::string s;
};
// With s as the one declared field, a member named skip matches nothing and its value goes through
// the reader's skipping path.
constexpr auto json_record(tag<Skipping>) { return record<Skipping>("Skipping", required<&Skipping::s>("s")); }

// A string read the three ways the reader has: as a free value, as a typed string, and skipped
// as an unknown member (then read again as the record's own member): the decoded text of each,
// or its error.
struct StringReads {
    std::string value, typed, record;
};
StringReads read_string_three_ways(const std::string& text) {
    StringReads out;
    auto v = parse_value_detailed(text);
    out.value = v ? v->get<std::string>() : v.error().text();
    auto t = read_detailed<std::string>(text);
    out.typed = t ? *t : t.error().text();
    // The same literal stands first under the unknown key and then under s. A bad literal
    // therefore already fails while being skipped, and a good one must be passed over exactly for
    // s to be read correctly.
    auto r = read_detailed<Skipping>("{\"skip\":" + text + ",\"s\":" + text + "}");
    out.record = r ? r->s : r.error().text();
    return out;
}

// Every piece at every offset over two 8-byte words, with and without plain text after it.
TEST(JsonReader, NonAsciiTextAndEscapesAtEveryOffset) {
    // Forty characters of three bytes each make a 120-byte run without any ASCII, long enough to
    // span many 8-byte words.
    std::string cjk_run;
    for (int i = 0; i < 40; ++i) cjk_run += "中";
    const struct {
        std::string raw, decoded;
    } pieces[] = {
        {"é", "é"},
        {"中文字符串", "中文字符串"},
        {"😀", "😀"},
        {"é中😀é", "é中😀é"},
        {cjk_run, cjk_run},
        {"\\n", "\n"},
        {"\\u4f60\\u597d", "你好"},
        {"\\ud83d\\ude00", "😀"},
        {"中\\n文\\\"é\\\\😀\\/", "中\n文\"é\\😀/"},
        {"\\u00e9" + cjk_run + "\\t", "é" + cjk_run + "\t"},
        {"\x7f\\b\\f\\r", "\x7f\b\f\r"},
    };
    for (const auto& p : pieces) {
        // Pads 0 to 17 move the start of the piece through each position of two 8-byte words and
        // slightly past them.
        for (std::size_t pad = 0; pad <= 17; ++pad) {
            // With the empty tail the piece touches the closing quote; the other tail adds 11
            // plain bytes, more than a full word.
            for (std::string tail : {"", "xyz12345678"}) {
                const std::string text = "\"" + std::string(pad, 'a') + p.raw + tail + "\"";
                const std::string want = std::string(pad, 'a') + p.decoded + tail;
                auto got = read_string_three_ways(text);
                EXPECT_EQ(got.value, want) << text;
                EXPECT_EQ(got.typed, want) << text;
                EXPECT_EQ(got.record, want) << text;
            }
        }
    }
}

// Invalid UTF-8 is reported once its string has ended, just after the closing quote, wherever it
// sits in the string: before or after an escape, a multi-byte character or a word boundary.
TEST(JsonReader, InvalidUtf8AtEveryOffsetFailsAtTheClosingQuote) {
    // Bytes are written as hex escapes because these sequences are not valid source text. Each
    // must be rejected wherever it stands, including the ones whose lead byte is fine but whose
    // value is out of range.
    const char* bad[] = {
        "\x80",              // a continuation byte alone
        "\xc3\x28",          // a lead byte without its continuation
        "\xc0\xaf",          // overlong
        "\xe0\x80\xaf",      // overlong
        "\xed\xa0\x80",      // a surrogate
        "\xf0\x8f\xbf\xbf",  // overlong
        "\xf4\x90\x80\x80",  // beyond U+10FFFF
        "\xf5\x80\x80\x80",  // no lead byte
        "\xff",              // no lead byte
        "\xe4\xb8",          // cut short
        "\xf0\x9f\x98",      // cut short
    };
    for (const char* b : bad) {
        for (std::size_t pad = 0; pad <= 17; ++pad) {
            for (const char* around : {"", "中", "\\n", "é\\u00e9"}) {
                // The character after the bad bytes starts with a lead byte, not a continuation
                // byte, so a sequence that is cut short cannot be completed by what follows it.
                const std::string text = "\"" + std::string(around) + std::string(pad, 'a') + b + "中x" + around + "\"";
                // The size in bytes includes both quotes, so it equals the column of the closing
                // quote. With "\x80", no padding and nothing around it, the text is 7 bytes long
                // and the error is at column 7.
                const std::string at = fmt::format(" at line 1 column {}", text.size());
                auto got = read_string_three_ways(text);
                EXPECT_EQ(got.value, "invalid unicode code point" + at) << text;
                EXPECT_EQ(got.typed, "invalid unicode code point" + at) << text;
                // The 8 is the length of {"skip": in front of the literal, which shows that the
                // failure came from the skipped member and not from the later s.
                EXPECT_EQ(got.record, fmt::format("invalid unicode code point at line 1 column {}", 8 + text.size()))
                    << text;
            }
        }
    }
    // An error met before the closing quote is the one reported.
    const struct {
        // Literals are split after a hex escape where the next letter is itself a hex digit;
        // "\xffc" in one piece would be read as a single escape.
        std::string text;
        const char* read;     // as a value or a typed string
        // Kept as its own text because the shift is not uniform: the escape errors move by 8
        // columns, from 6 to 14, but the control character errors move by 7, from 6 to 13.
        const char* skipped;  // as a member that is skipped
    } first[] = {
        {"\"ab\xff"
         "c\x01"
         "d\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 6",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
        {"\"\\n\xff"
         "c\x01"
         "d\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 6",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
        {"\"\xff"
         "ab\\x\"",
         "invalid escape at line 1 column 6", "invalid escape at line 1 column 14"},
        {"\"\xff"
         "中\\ud800\\n\"",
         "unexpected end of hex escape at line 1 column 13", "unexpected end of hex escape at line 1 column 21"},
        {"\"\xe4\xb8", "EOF while parsing a string at line 1 column 3", nullptr},
        {"\"中\\n\xc3", "EOF while parsing a string at line 1 column 7", nullptr},
    };
    for (const auto& c : first) {
        auto got = read_string_three_ways(c.text);
        EXPECT_EQ(got.value, c.read) << c.text;
        EXPECT_EQ(got.typed, c.read) << c.text;
        // Unterminated literals have no skipped form: once wrapped in an object, the string would
        // run on to the next quote and no longer end at the end of input.
        if (c.skipped) {
            // The s member is a plain good string here, so the error can come only from the
            // skipped one.
            auto r = read_detailed<Skipping>("{\"skip\":" + c.text + ",\"s\":\"x\"}");
            EXPECT_EQ(r ? std::string("<ok>") : r.error().text(), c.skipped) << c.text;
        }
    }
}

// Fixes where the layout changes: 1e15 is written out in full and 1e16 with an exponent; 1e-5 is
// written out and 1e-6 is not. Whole numbers in plain layout get ".0", exponents have no plus
// sign, and the extremes of double keep their shortest digits.
TEST(JsonNumberFormat, ShortestLayout) {
    struct Case {
        double v;
        const char* text;
    } cases[] = {
        {1.0, "1.0"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {1.5, "1.5"},
        {1e16, "1e16"},
        {1e15, "1000000000000000.0"},
        {18446744073709551616.0, "1.8446744073709552e19"},
        {0.1, "0.1"},
        {0.0001, "0.0001"},
        {1e-5, "0.00001"},
        {1e-6, "1e-6"},
        {1.25e-7, "1.25e-7"},
        {123456.789, "123456.789"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {-2.5, "-2.5"},
        {150.5, "150.5"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_f64(c.v), c.text) << c.text;
}

TEST(JsonWriter, EscapingAndPrettyForm) {
    Writer w;
    w.string(
        "a\tb\x01"
        "c\xc3\xa9/\"\\\b\f\n\r\x1f");
    EXPECT_EQ(w.str(), "\"a\\tb\\u0001c\xc3\xa9/\\\"\\\\\\b\\f\\n\\r\\u001f\"");
    Writer bad;
    // The writer does not fail on invalid UTF-8: the byte 0xff is replaced by U+FFFD, the three
    // bytes EF BF BD, so the output stays valid.
    bad.string("x\xffy");
    EXPECT_EQ(bad.str(), "\"x\xEF\xBF\xBDy\"");
    auto v = parse_value(R"({"b":[1,{}],"a":[],"c":{"d":null}})").value();
    // Empty containers stay on one line even in pretty form, and the keys come out sorted although
    // the input starts with b.
    EXPECT_EQ(write_pretty(v),
              "{\n  \"a\": [],\n  \"b\": [\n    1,\n    {}\n  ],\n  \"c\": {\n    \"d\": null\n  }\n}");
    // JSON has no NaN, so it is written as null.
    EXPECT_EQ(write_compact(nlohmann::json(std::nan(""))), "null");
}

// For a terminal: DEL and the C1 controls as escapes, the same JSON value; everything else as it was.
TEST(JsonWriter, TerminalEscapesDelAndC1) {
    // The last two characters before the end guard against matching raw bytes: U+00A0 lies just
    // past the C1 range, é follows it, and the final character contains 0x80 and 0x9b as
    // continuation bytes without being a control.
    const std::string text = "a\x7f\xc2\x80\xc2\x9b[2J\xc2\x9f \xc2\xa0\xc3\xa9\xe2\x80\x9b";
    const std::string written = write_pretty(nlohmann::json{{"k", text}});
    const std::string shown = terminal_escaped(written);
    EXPECT_EQ(shown, "{\n  \"k\": \"a\\u007f\\u0080\\u009b[2J\\u009f \xc2\xa0\xc3\xa9\xe2\x80\x9b\"\n}");
    // Escaping must change only the spelling, so both texts have to parse to equal values.
    EXPECT_EQ(parse_value(shown).value(), parse_value(written).value());
    EXPECT_EQ(terminal_escaped("{\"k\": 1}"), "{\"k\": 1}");
}

}  // namespace
}  // namespace tavik::json
