#include "tavik/config/toml_document.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

namespace tavik::config {
namespace {

// Each refused text, handed to toml++ as it is, would end in undefined behaviour (this build
// stops at it); each accepted one parses.
TEST(TomlDocument, RefusesWhatTheParserWouldMishandleAndNothingElse) {
    struct Refused {
        std::string_view text;
        std::uint32_t line, column;
        char32_t code_point;
    };
    const Refused refused[] = {
        {"\xC3\xA9 = 1", 1, 1, U'\u00E9'},                               // a key that starts with é
        {"a\xC3\xA9 = 1", 1, 2, U'\u00E9'},                              // or holds it
        {"a = 1\xC2\xA1", 1, 6, U'\u00A1'},                              // right after a value
        {"a = 1\n[t]\nb = \"x\" \xE3\x80\x81", 3, 9, U'\u3001'},         // after a string, on a later line
        {"a = \"\"\"x\\\n  \xC3\xA9\"\"\"", 2, 3, U'\u00E9'},            // after a line-ending backslash
        {"a = \"\"\"x\\\xC3\xA9\"\"\"", 1, 10, U'\u00E9'},               // right after a backslash
        {"a = \"\"\"x\"\"\"\" \xEF\xAC\xA6", 1, 14, U'\uFB26'},          // after a closing run of four quotes
        {"a = 1 # \xC3\xA9\n\xE2\xB1\x9E", 2, 1, U'\u2C5E'},             // on the line after a comment
        {"a=0\"\xD1\x9E\"", 1, 5, U'\u045E'},                            // a quote inside a number opens no string
        {"a = 07:32:00[\"\xC3\xA9", 1, 15, U'\u00E9'},                   // nor a bracket inside a time
        {"a = \"\"\"x\\\n\xEF\xBB\xBF\xC3\xA9\"\"\"", 2, 2, U'\u00E9'},  // U+FEFF is white space there
    };
    for (const auto& c : refused) {
        auto found = find_unsafe_toml_character(c.text);
        ASSERT_TRUE(found) << c.text;
        EXPECT_EQ(found->line, c.line) << c.text;
        EXPECT_EQ(found->column, c.column) << c.text;
        EXPECT_EQ(found->code_point, c.code_point) << c.text;
        auto parsed = parse_toml_document(c.text, "config.toml");
        if (parsed) {
            ADD_FAILURE() << "parsed: " << c.text;
        } else {
            EXPECT_EQ(parsed.error().line, c.line);
            EXPECT_EQ(parsed.error().column, c.column);
            EXPECT_EQ(parsed.error().source_path, "config.toml");
        }
    }

    // The byte order mark's entry is two literals on purpose: "\xBFa" would be one escape.
    // NOLINTBEGIN(bugprone-suspicious-missing-comma)
    const std::string_view accepted[] = {
        "a = \"\xC3\xA9\"",  // inside strings of every kind
        "a = '\xC3\xA9\\'",
        "a = \"\"\"\n\xC3\xA9\"\"\"",
        "a = '''x\\\n\xC3\xA9'''",      // a backslash means nothing in a literal string
        "a = \"x\\\"\xC3\xA9\"",        // an escaped quote does not end the string
        "\"\xC3\xA9\" = 1 # \xC3\xA9",  // quoted keys and comments
        "\xEF\xBB\xBF"
        "a = 1",  // a byte order mark
        "a = \"\"\"x\\\n  b\"\"\"",
        "a = [\n  \"\xC3\xA9\",\n  '\xC3\xA9' ,\"\xC3\xA9\"]",  // strings wherever a value may begin
        "t = { k = \"\xC3\xA9\", \"q\" = '\xC3\xA9' }",
        "a.\"\xC3\xA9\" = 1\n[\"\xC3\xA9\"]\n[[ 'x\xC3\xBC' ]]",
        "e+ = \"\xC3\xA9\"",  // '+' may stand in a bare key here
    };
    // NOLINTEND(bugprone-suspicious-missing-comma)
    for (auto text : accepted) {
        EXPECT_FALSE(find_unsafe_toml_character(text)) << text;
        EXPECT_TRUE(parse_toml_document(text)) << text;
    }
}

}  // namespace
}  // namespace tavik::config
