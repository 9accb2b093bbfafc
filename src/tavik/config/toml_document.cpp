#include "tavik/config/toml_document.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <toml++/toml.h>

namespace tavik::config {

namespace {

bool mishandled(char32_t c) {
    struct Range {
        char32_t first, last;
    };
    constexpr std::array<Range, 4> kRanges = {{{0xA1, 0x499}, {0x2C5E, 0x2FFF}, {0x3001, 0x3057}, {0xFB26, 0xFEFE}}};
    for (const auto& r : kRanges)
        if (c >= r.first && c <= r.last) return true;
    return false;
}

// What toml++ takes for white space or a line break.
bool toml_white_space(char32_t c) {
    switch (c) {
    case U'\t':
    case U' ':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U'\u0085':
    case U'\u00A0':
    case U'\u1680':
    case U'\u180E':
    case U'\u2028':
    case U'\u2029':
    case U'\u202F':
    case U'\u205F':
    case U'\u2060':
    case U'\u3000':
    case U'\uFEFF':
        return true;
    default:
        return c >= U'\u2000' && c <= U'\u200B';
    }
}

// Walks the text one code point at a time, counting lines and columns as toml++ does. Bytes that
// are not UTF-8 count as one character each; toml++ refuses them itself.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool done() const { return at_ >= text_.size(); }
    unsigned char byte(std::size_t ahead = 0) const {
        return at_ + ahead < text_.size() ? static_cast<unsigned char>(text_[at_ + ahead]) : 0;
    }
    bool starts_with(std::string_view s) const { return text_.substr(at_).starts_with(s); }

    // The code point here, without moving.
    char32_t peek(std::size_t* length = nullptr) const {
        const unsigned char b0 = byte();
        std::size_t n = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
        char32_t c = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
        for (std::size_t i = 1; i < n; ++i) {
            const unsigned char b = byte(i);
            if ((b & 0xC0) != 0x80) {
                n = 0;
                break;
            }
            c = (c << 6) | (b & 0x3F);
        }
        if (length) *length = n == 0 ? 1 : n;
        return n == 0 ? U'\uFFFD' : c;
    }

    void next() {
        std::size_t n = 1;
        const char32_t c = peek(&n);
        at_ += n;
        if (c == U'\n') {
            ++pos_.line;
            pos_.column = 1;
        } else {
            ++pos_.column;
        }
    }
    void skip(std::size_t code_points) {
        for (std::size_t i = 0; i < code_points && !done(); ++i) next();
    }

    TomlPosition here(char32_t c) const { return {pos_.line, pos_.column, c}; }

private:
    std::string_view text_;
    std::size_t at_ = 0;
    TomlPosition pos_;
};

}  // namespace

std::optional<TomlPosition> find_unsafe_toml_character(std::string_view text) {
    // What the parser expects next outside strings and comments. A quote opens a string only
    // where a key or a value begins: inside a number, a date or any other unquoted value, toml++
    // reads on to the next terminator and tests every character on the way. Text that does not
    // fit this model is text toml++ refuses at the latest there; from then on no quote opens a
    // string, so nothing after it escapes the test.
    enum class At { Key, KeyRun, AfterKey, Value, ValueRun, AfterValue, Junk };
    enum class In { Code, Comment, Basic, Literal, MultiBasic, MultiLiteral };
    In in = In::Code;
    At at = At::Key;
    bool string_is_key = false;
    std::string nest;  // 'A' array, 'T' inline table, 'H' table header, 'D' array-of-tables header
    const auto top = [&] { return nest.empty() ? '\0' : nest.back(); };
    const auto bare = [](unsigned char b) {
        return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '_' || b == '-' ||
               b == '+' || b >= 0x80;
    };
    const auto terminator = [](unsigned char b) {
        return b == ' ' || b == '\t' || b == '\r' || b == '\n' || b == ']' || b == '}' || b == ',' || b == '#';
    };
    // Where a string just read leaves the parser; multi-line strings are never keys.
    const auto after_string = [&](bool multi) {
        in = In::Code;
        at = !string_is_key ? At::AfterValue : multi ? At::Junk : At::AfterKey;
    };
    Cursor cur(text);
    while (!cur.done()) {
        const unsigned char b = cur.byte();
        switch (in) {
        case In::Code:
            if (b >= 0x80) {
                const char32_t c = cur.peek();
                if (mishandled(c)) return cur.here(c);
                if (c == U'\uFEFF' && at == At::Key) break;  // a byte order mark stands for nothing
            }
            if (at == At::Junk || (at == At::ValueRun && !terminator(b)) || (at == At::KeyRun && bare(b))) break;
            if (at == At::ValueRun) at = At::AfterValue;
            if (at == At::KeyRun) at = At::AfterKey;
            if (b == '#') {
                in = In::Comment;
            } else if (b == '\n') {
                if (nest.empty())
                    at = At::Key;
                else if (top() != 'A' && top() != 'T')
                    at = At::Junk;  // a header ends on its line
            } else if (b == ' ' || b == '\t' || b == '\r') {
                // blanks change nothing
            } else if ((b == '"' || b == '\'') && (at == At::Key || at == At::Value)) {
                const bool multi = cur.byte(1) == b && cur.byte(2) == b;
                in = b == '"' ? (multi ? In::MultiBasic : In::Basic) : (multi ? In::MultiLiteral : In::Literal);
                string_is_key = at == At::Key;
                cur.skip(multi ? 3 : 1);
                continue;
            } else if (at == At::Key) {
                if (bare(b)) {
                    at = At::KeyRun;
                } else if (b == '[' && nest.empty()) {
                    const bool twice = cur.byte(1) == '[';
                    nest.push_back(twice ? 'D' : 'H');
                    if (twice) cur.next();
                } else if (b == '}' && top() == 'T') {
                    nest.pop_back();
                    at = At::AfterValue;
                } else {
                    at = At::Junk;
                }
            } else if (at == At::AfterKey) {
                if (b == '.') {
                    at = At::Key;
                } else if (b == '=' && (nest.empty() || top() == 'T')) {
                    at = At::Value;
                } else if (b == ']' && (top() == 'H' || (top() == 'D' && cur.byte(1) == ']'))) {
                    if (top() == 'D') cur.next();
                    nest.pop_back();
                    at = At::AfterValue;
                } else {
                    at = At::Junk;
                }
            } else if (at == At::Value) {
                if (b == '[') {
                    nest.push_back('A');
                } else if (b == '{') {
                    nest.push_back('T');
                    at = At::Key;
                } else if (b == ']' && top() == 'A') {
                    nest.pop_back();
                    at = At::AfterValue;
                } else if (terminator(b)) {
                    at = At::Junk;
                } else {
                    at = At::ValueRun;
                }
            } else {  // after a value
                if (b == ',' && (top() == 'A' || top() == 'T')) {
                    at = top() == 'A' ? At::Value : At::Key;
                } else if ((b == ']' && top() == 'A') || (b == '}' && top() == 'T')) {
                    nest.pop_back();
                } else {
                    at = At::Junk;
                }
            }
            break;
        case In::Comment:
            if (b == '\n') {
                in = In::Code;
                continue;  // the line feed ends the line of code too
            }
            break;
        case In::Basic:
            if (b == '\\') {
                cur.skip(2);  // the escape and the character it escapes
                continue;
            }
            if (b == '"') after_string(false);
            if (b == '\n') {
                in = In::Code;
                at = At::Junk;
            }
            break;
        case In::Literal:
            if (b == '\'') after_string(false);
            if (b == '\n') {
                in = In::Code;
                at = At::Junk;
            }
            break;
        case In::MultiBasic:
            if (b == '\\') {
                cur.next();
                // A line-ending backslash: toml++ tests each character after it for whitespace.
                bool trimmed = false;
                while (!cur.done() && toml_white_space(cur.peek())) {
                    trimmed = true;
                    cur.next();
                }
                if (cur.done()) continue;
                if (const char32_t c = cur.peek(); mishandled(c)) return cur.here(c);
                if (!trimmed) cur.next();  // an ordinary escape: its character is content
                continue;
            }
            if (cur.starts_with(R"(""")")) {
                while (cur.byte() == '"') cur.next();  // up to two quotes before the closing three are content
                after_string(true);
                continue;
            }
            break;
        case In::MultiLiteral:
            if (cur.starts_with("'''")) {
                while (cur.byte() == '\'') cur.next();
                after_string(true);
                continue;
            }
            break;
        }
        cur.next();
    }
    return std::nullopt;
}

std::expected<toml::table, TomlParseError> parse_toml_document(std::string_view text, std::string_view source_path) {
    if (auto unsafe = find_unsafe_toml_character(text)) {
        // Worded and placed as toml++ words and places a character it does not expect.
        return std::unexpected(TomlParseError{
            fmt::format("unexpected character '\\u{:04X}'", static_cast<std::uint32_t>(unsafe->code_point)),
            unsafe->line, unsafe->column, unsafe->line, unsafe->column, std::string(source_path)});
    }
    try {
        return toml::parse(text, source_path);
    } catch (const toml::parse_error& e) {
        const toml::source_region& where = e.source();
        return std::unexpected(TomlParseError{std::string(e.description()), where.begin.line, where.begin.column,
                                              where.end.line, where.end.column,
                                              where.path ? *where.path : std::string()});
    }
}

}  // namespace tavik::config
