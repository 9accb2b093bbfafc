#include "tavik/json/reader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "tavik/json/number_format.hpp"
#include "tavik/text/debug_quote.hpp"

namespace tavik::json {

// ---------------------------------------------------------------------------------------------
// ReadError

std::string ReadError::path_text() const {
    std::string out;
    for (const auto& seg : path) {
        if (seg.index >= 0) {
            out += '[';
            out += std::to_string(seg.index);
            out += ']';
        } else {
            if (!out.empty()) out += '.';
            out += seg.key;
        }
    }
    return out;
}

std::string ReadError::text() const {
    std::string out;
    if (!path.empty()) {
        out = path_text();
        out += ": ";
    }
    out += message;
    if (line != 0) out += fmt::format(" at line {} column {}", line, column);
    return out;
}

std::string Number::found_text() const {
    switch (kind) {
    case U64:
        return fmt::format("integer `{}`", u);
    case I64:
        return fmt::format("integer `{}`", i);
    case F64:
        return fmt::format("floating point `{}`", format_f64(f));
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// failures

void Reader::position_of(std::size_t offset, std::size_t& line, std::size_t& column) const {
    const char* at = begin_ + offset;
    const char* line_start = begin_;
    std::size_t lines = 1;
    for (const char* q = begin_; q < at; ++q) {
        if (*q == '\n') {
            ++lines;
            line_start = q + 1;
        }
    }
    line = lines;
    column = static_cast<std::size_t>(at - line_start);
}

bool Reader::fail_at(std::size_t offset, ErrorKind kind, std::string_view message) {
    if (failed_) return false;
    failed_ = true;
    error_ = ReadError{};
    error_.kind = kind;
    error_.message = std::string(message);
    if (source_ == Source::Text) position_of(offset, error_.line, error_.column);
    return false;
}

bool Reader::fail_here(ErrorKind kind, std::string_view message) { return fail_at(offset(), kind, message); }

bool Reader::fail_peek(ErrorKind kind, std::string_view message) {
    return fail_at(std::min(offset() + 1, static_cast<std::size_t>(end_ - begin_)), kind, message);
}

bool Reader::fail_data(std::string message) {
    if (failed_) return false;
    failed_ = true;
    error_ = ReadError{};
    error_.kind = ErrorKind::Data;
    error_.message = std::move(message);
    return false;
}

void Reader::fix_position() {
    if (failed_ && error_.line == 0 && source_ == Source::Text) position_of(offset(), error_.line, error_.column);
}

void Reader::push_key_segment(std::string_view key) {
    if (track_path_ && failed_) error_.path.insert(error_.path.begin(), PathSegment{std::string(key), -1});
}

void Reader::push_index_segment(std::size_t index) {
    if (track_path_ && failed_)
        error_.path.insert(error_.path.begin(), PathSegment{{}, static_cast<std::int64_t>(index)});
}

void Reader::settle_after_failure(char close) {
    int c = peek_ws();
    if (c == close) {
        bump();
    } else if (close == ']' && c == ',') {
        bump();
        peek_ws();
    }
    fix_position();
}

bool Reader::fail_invalid_type(std::string_view expected) {
    std::string found;
    int c = peek();
    switch (c) {
    case 'n':
        bump();
        if (!parse_ident("ull")) return false;
        found = "null";
        break;
    case 't':
        bump();
        if (!parse_ident("rue")) return false;
        found = "boolean `true`";
        break;
    case 'f':
        bump();
        if (!parse_ident("alse")) return false;
        found = "boolean `false`";
        break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
        bool positive = c != '-';
        if (!positive) bump();
        Number n;
        if (!read_number(n, positive)) return false;
        found = n.found_text();
        break;
    }
    case '"': {
        bump();
        std::string s;
        if (!read_string_after_quote(s)) return false;
        found = "string ";
        text::append_debug_quote(found, s);
        break;
    }
    case '[':
        found = "sequence";
        break;
    case '{':
        found = "map";
        break;
    default:
        return fail_peek(ErrorKind::Syntax, "expected value");
    }
    fail_data(fmt::format("invalid type: {}, expected {}", found, expected));
    fix_position();
    return false;
}

bool Reader::fail_invalid_value(const Number& n, std::string_view expected) {
    fail_data(fmt::format("invalid value: {}, expected {}", n.found_text(), expected));
    fix_position();
    return false;
}

// ---------------------------------------------------------------------------------------------
// structure

bool Reader::parse_ident(const char* rest) {
    for (; *rest; ++rest) {
        if (p_ >= end_) return fail_here(ErrorKind::Eof, "EOF while parsing a value");
        char c = *p_++;
        if (c != *rest) return fail_here(ErrorKind::Syntax, "expected ident");
    }
    return true;
}

bool Reader::parse_colon() {
    int c = peek_ws();
    if (c == ':') {
        bump();
        return true;
    }
    if (c < 0) return fail_peek(ErrorKind::Eof, "EOF while parsing an object");
    return fail_peek(ErrorKind::Syntax, "expected `:`");
}

bool Reader::next_key(bool& first, bool& more, std::string_view& key, std::string& scratch) {
    int c = peek_ws();
    if (c == '}') {
        more = false;
        return true;
    }
    if (c < 0) return fail_peek(ErrorKind::Eof, "EOF while parsing an object");
    if (c == ',' && !first) {
        bump();
        c = peek_ws();
    } else if (first) {
        first = false;
    } else {
        return fail_peek(ErrorKind::Syntax, "expected `,` or `}`");
    }
    if (c == '"') {
        bump();
        if (!read_string_view(key, scratch)) return false;
        more = true;
        return true;
    }
    if (c == '}') return fail_peek(ErrorKind::Syntax, "trailing comma");
    if (c < 0) return fail_peek(ErrorKind::Eof, "EOF while parsing a value");
    return fail_peek(ErrorKind::Syntax, "key must be a string");
}

bool Reader::next_element(bool& first, bool& more) {
    int c = peek_ws();
    if (c < 0) return fail_peek(ErrorKind::Eof, "EOF while parsing a list");
    if (c == ']') {
        more = false;
        return true;
    }
    if (first) {
        first = false;
        more = true;
        return true;
    }
    if (c != ',') return fail_peek(ErrorKind::Syntax, "expected `,` or `]`");
    bump();
    c = peek_ws();
    if (c == ']') return fail_peek(ErrorKind::Syntax, "trailing comma");
    if (c < 0) return fail_peek(ErrorKind::Eof, "EOF while parsing a value");
    more = true;
    return true;
}

bool Reader::end_object() {
    int c = peek_ws();
    if (c == '}') {
        bump();
        return true;
    }
    if (c == ',') return fail_peek(ErrorKind::Syntax, "trailing comma");
    if (c < 0) return fail_peek(ErrorKind::Eof, "EOF while parsing an object");
    return fail_peek(ErrorKind::Syntax, "trailing characters");
}

bool Reader::end_array() {
    int c = peek_ws();
    if (c == ']') {
        bump();
        return true;
    }
    if (c == ',') {
        bump();
        c = peek_ws();
        if (c == ']') return fail_peek(ErrorKind::Syntax, "trailing comma");
        return fail_peek(ErrorKind::Syntax, "trailing characters");
    }
    if (c < 0) return fail_peek(ErrorKind::Eof, "EOF while parsing a list");
    return fail_peek(ErrorKind::Syntax, "trailing characters");
}

bool Reader::expect_end() {
    if (peek_ws() >= 0) return fail_peek(ErrorKind::Syntax, "trailing characters");
    return true;
}

// ---------------------------------------------------------------------------------------------
// strings

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

inline std::uint64_t has_zero_byte(std::uint64_t v) { return (v - kOnes) & ~v & kHighs; }

// The high bit of each of the 8 bytes that ends a run of plain ASCII: '"', '\\', a control
// character or a non-ASCII byte. The lowest bit set is exact; bits above it can be false alarms
// (a borrow runs on into the next byte), so only the first one is used.
inline std::uint64_t attention_bits(std::uint64_t w) {
    std::uint64_t quote = has_zero_byte(w ^ (kOnes * '"'));
    std::uint64_t bslash = has_zero_byte(w ^ (kOnes * '\\'));
    std::uint64_t control = (w - kOnes * 0x20) & ~w & kHighs;
    return quote | bslash | control | (w & kHighs);
}

// The 8 bytes at p with the first of them lowest, so that a borrow runs towards later bytes.
inline std::uint64_t load_word(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
    return w;
}

// Index of the byte whose high bit is the lowest one set in `bits` (a load_word word).
inline std::size_t first_flagged_byte(std::uint64_t bits) {
    return static_cast<std::size_t>(std::countr_zero(bits)) / 8;
}

inline bool plain_ascii(unsigned char c) { return c != '"' && c != '\\' && c >= 0x20 && c < 0x80; }

// The first byte at or after p that is not plain ASCII, or `end`: eight bytes at a time.
inline const char* skip_plain_ascii(const char* p, const char* end) {
    while (end - p >= 8) {
        if (std::uint64_t bits = attention_bits(load_word(p))) return p + first_flagged_byte(bits);
        p += 8;
    }
    while (p < end && plain_ascii(static_cast<unsigned char>(*p))) ++p;
    return p;
}

// Length of the valid UTF-8 sequence at p (non-ASCII lead byte), or 0 when it is not valid.
inline int utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
    unsigned char b0 = p[0];
    std::ptrdiff_t avail = end - p;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (avail >= 2 && (p[1] & 0xC0) == 0x80) return 2;
        return 0;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (avail < 3) return 0;
        unsigned char b1 = p[1];
        if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
        if (b0 == 0xED && b1 > 0x9F) return 0;  // surrogates
        if ((b1 & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (avail < 4) return 0;
        unsigned char b1 = p[1];
        if (b0 == 0xF0 && b1 < 0x90) return 0;  // overlong
        if (b0 == 0xF4 && b1 > 0x8F) return 0;  // beyond U+10FFFF
        if ((b1 & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
        return 4;
    }
    return 0;
}

// Copies plain ASCII from p to w up to the first byte that is not plain ASCII (or `end`), eight
// bytes at a time: each word is stored whole before it is looked at, so w needs 8 bytes of room
// beyond what it keeps.
inline void copy_plain_ascii(const char*& p, char*& w, const char* end) {
    while (end - p >= 8) {
        std::memcpy(w, p, 8);
        if (std::uint64_t bits = attention_bits(load_word(p))) {
            const std::size_t n = first_flagged_byte(bits);
            p += n;
            w += n;
            return;
        }
        p += 8;
        w += 8;
    }
    while (p < end && plain_ascii(static_cast<unsigned char>(*p))) *w++ = *p++;
}

// Steps over the non-ASCII bytes at p: a valid UTF-8 sequence whole, a byte that starts none
// alone (noted in `bad`). Stops at the first ASCII byte or at `end`. No byte of a valid
// sequence is ASCII, so the caller still looks at every '"', '\\' and control byte.
inline const char* skip_non_ascii(const char* p, const char* end, bool& bad) {
    const auto* q = reinterpret_cast<const unsigned char*>(p);
    const auto* e = reinterpret_cast<const unsigned char*>(end);
    while (q < e && *q >= 0x80) {
        int len = utf8_sequence_length(q, e);
        if (len == 0) {
            bad = true;
            ++q;
        } else {
            q += len;
        }
    }
    return reinterpret_cast<const char*>(q);
}

// Writes the UTF-8 form of `cp` at `out`; returns its length.
inline std::size_t put_utf8(char* out, std::uint32_t cp) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// What a two-character escape stands for ('\\' followed by the index), 0 for none; `\u` is
// decoded apart.
constexpr auto kShortEscapes = [] {
    std::array<char, 256> t{};
    t['"'] = '"';
    t['\\'] = '\\';
    t['/'] = '/';
    t['b'] = '\b';
    t['f'] = '\f';
    t['n'] = '\n';
    t['r'] = '\r';
    t['t'] = '\t';
    return t;
}();

// The first '"' at or after p that no backslash escapes (an odd run of backslashes before it),
// or `end`. In a string that reads without error that is its closing quote; a string that reads
// with an error stops before it. Either way, the decoded text up to there is at most as long as
// the bytes from the string's start to it: no escape is shorter than what it stands for.
inline const char* closing_quote_bound(const char* p, const char* end) {
    for (;;) {
        const void* hit = std::memchr(p, '"', static_cast<std::size_t>(end - p));
        if (!hit) return end;
        const char* q = static_cast<const char*>(hit);
        const char* b = q;
        while (b > p && b[-1] == '\\') --b;
        if (((q - b) & 1) == 0) return q;
        p = q + 1;
    }
}

inline int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c |= 0x20;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The four hex digits at p as a number; false when one is not a hex digit.
inline bool hex4(const char* p, std::uint32_t& v) {
    const auto* q = reinterpret_cast<const unsigned char*>(p);
    int a = hex_value(q[0]), b = hex_value(q[1]), c = hex_value(q[2]), d = hex_value(q[3]);
    if ((a | b | c | d) < 0) return false;
    v = static_cast<std::uint32_t>((a << 12) | (b << 8) | (c << 4) | d);
    return true;
}

}  // namespace

bool Reader::decode_hex4(std::uint32_t& v) {
    if (end_ - p_ < 4) {
        p_ = end_;
        return fail_here(ErrorKind::Eof, "EOF while parsing a string");
    }
    const auto* q = reinterpret_cast<const unsigned char*>(p_);
    p_ += 4;
    int a = hex_value(q[0]), b = hex_value(q[1]), c = hex_value(q[2]), d = hex_value(q[3]);
    if ((a | b | c | d) < 0) return fail_here(ErrorKind::Syntax, "invalid escape");
    v = static_cast<std::uint32_t>((a << 12) | (b << 8) | (c << 4) | d);
    return true;
}

// After the backslash was eaten: decodes one escape into `out` (room for 4 bytes) and sets
// `written` to its length.
bool Reader::parse_escape(char* out, std::size_t& written) {
    if (p_ >= end_) return fail_here(ErrorKind::Eof, "EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(*p_++);
    if (char plain = kShortEscapes[c]) {
        out[0] = plain;
        written = 1;
        return true;
    }
    if (c != 'u') return fail_here(ErrorKind::Syntax, "invalid escape");
    std::uint32_t n;
    if (!decode_hex4(n)) return false;
    if (n >= 0xDC00 && n <= 0xDFFF) return fail_here(ErrorKind::Syntax, "lone leading surrogate in hex escape");
    if (n >= 0xD800 && n <= 0xDBFF) {
        if (p_ >= end_) return fail_here(ErrorKind::Eof, "EOF while parsing a string");
        if (*p_ != '\\') {
            ++p_;
            return fail_here(ErrorKind::Syntax, "unexpected end of hex escape");
        }
        ++p_;
        if (p_ >= end_) return fail_here(ErrorKind::Eof, "EOF while parsing a string");
        if (*p_ != 'u') {
            ++p_;
            return fail_here(ErrorKind::Syntax, "unexpected end of hex escape");
        }
        ++p_;
        std::uint32_t n2;
        if (!decode_hex4(n2)) return false;
        if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here(ErrorKind::Syntax, "lone leading surrogate in hex escape");
        n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
    }
    written = put_utf8(out, n);
    return true;
}

// The rest of a string that is read, from its first backslash (at p_) on; [seg, p_) is text
// already checked. Decodes into `scratch`, sized once for the whole string: plain ASCII is copied
// eight bytes at a time while it is scanned (the 8 bytes of room beyond the bound take the
// copy of a word that runs past the closing quote), runs of other text and each escape in one go.
bool Reader::read_escaped(const char* seg, std::string_view& out, std::string& scratch, bool bad_utf8) {
    const std::size_t bound = static_cast<std::size_t>(closing_quote_bound(p_, end_) - seg);
    bool ok = false;
    scratch.resize_and_overwrite(bound + 8, [&](char* buf, std::size_t) {
        const std::size_t head = static_cast<std::size_t>(p_ - seg);
        std::memcpy(buf, seg, head);
        char* w = buf + head;
        const char* p = p_;
        for (;;) {
            // p is at a byte that is not plain ASCII, or at the end.
            if (p >= end_) {
                p_ = end_;
                fail_here(ErrorKind::Eof, "EOF while parsing a string");
                break;
            }
            unsigned char c = static_cast<unsigned char>(*p);
            if (c == '\\') {
                unsigned char e = end_ - p >= 2 ? static_cast<unsigned char>(p[1]) : 0;
                std::uint32_t cp = 0;
                if (char plain = kShortEscapes[e]) {
                    *w++ = plain;
                    p += 2;
                } else if (e == 'u' && end_ - p >= 6 && hex4(p + 2, cp) && (cp < 0xD800 || cp > 0xDFFF)) {
                    w += put_utf8(w, cp);  // \uXXXX outside the surrogates
                    p += 6;
                } else {
                    p_ = p + 1;
                    std::size_t n = 0;
                    if (!parse_escape(w, n)) break;
                    w += n;
                    p = p_;
                }
            } else if (c >= 0x80) {
                const char* q = skip_non_ascii(p, end_, bad_utf8);
                std::memcpy(w, p, static_cast<std::size_t>(q - p));
                w += q - p;
                p = q;
            } else if (c == '"') {
                p_ = p + 1;
                if (bad_utf8) {
                    fail_here(ErrorKind::Syntax, "invalid unicode code point");
                } else {
                    ok = true;
                }
                break;
            } else {
                p_ = p + 1;  // a read string reports a control character after it
                fail_here(ErrorKind::Syntax, "control character (\\u0000-\\u001F) found while parsing a string");
                break;
            }
            copy_plain_ascii(p, w, end_);
        }
        return static_cast<std::size_t>(w - buf);
    });
    if (ok) out = scratch;
    return ok;
}

template <bool Store>
bool Reader::scan_string(std::string_view* out, std::string* scratch) {
    const char* seg = p_;
    bool bad_utf8 = false;
    for (;;) {
        p_ = skip_plain_ascii(p_, end_);
        if (p_ >= end_) return fail_here(ErrorKind::Eof, "EOF while parsing a string");
        unsigned char c = static_cast<unsigned char>(*p_);
        if (c >= 0x80) {
            // Invalid UTF-8 is reported at the end of the string, unless an error comes first.
            p_ = skip_non_ascii(p_, end_, bad_utf8);
            continue;
        }
        if (c == '"') {
            if constexpr (Store) *out = std::string_view(seg, static_cast<std::size_t>(p_ - seg));
            ++p_;
            if (bad_utf8) return fail_here(ErrorKind::Syntax, "invalid unicode code point");
            return true;
        }
        if (c == '\\') {
            if constexpr (Store) {
                return read_escaped(seg, *out, *scratch, bad_utf8);
            } else {
                ++p_;
                char decoded[4];
                std::size_t n = 0;
                if (!parse_escape(decoded, n)) return false;
                continue;
            }
        }
        // A control character: a skipped string reports it before it, a read one after it.
        if constexpr (Store) ++p_;
        return fail_here(ErrorKind::Syntax, "control character (\\u0000-\\u001F) found while parsing a string");
    }
}

bool Reader::read_string_view(std::string_view& out, std::string& scratch) { return scan_string<true>(&out, &scratch); }

bool Reader::read_string_after_quote(std::string& out) {
    std::string_view v;
    std::string scratch;
    if (!scan_string<true>(&v, &scratch)) return false;
    if (v.data() == scratch.data())
        out = std::move(scratch);
    else
        out.assign(v.data(), v.size());
    return true;
}

// ---------------------------------------------------------------------------------------------
// numbers

bool Reader::read_number(Number& out, bool positive) {
    const char* start = positive ? p_ : p_ - 1;
    if (p_ >= end_) return fail_here(ErrorKind::Eof, "EOF while parsing a value");
    char c = *p_++;
    std::uint64_t sig = 0;
    bool is_float = false;
    if (c == '0') {
        if (p_ < end_ && *p_ >= '0' && *p_ <= '9') return fail_peek(ErrorKind::Syntax, "invalid number");
    } else if (c >= '1' && c <= '9') {
        sig = static_cast<std::uint64_t>(c - '0');
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
            std::uint64_t d = static_cast<std::uint64_t>(*p_ - '0');
            if (sig > (UINT64_MAX - d) / 10) {
                // Beyond the 64-bit range: the rest is read as a float.
                is_float = true;
                while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
                break;
            }
            sig = sig * 10 + d;
            ++p_;
        }
    } else {
        return fail_here(ErrorKind::Syntax, "invalid number");
    }
    if (p_ < end_ && *p_ == '.') {
        is_float = true;
        ++p_;
        const char* digits = p_;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        if (p_ == digits) {
            if (p_ >= end_) return fail_peek(ErrorKind::Eof, "EOF while parsing a value");
            return fail_peek(ErrorKind::Syntax, "invalid number");
        }
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
        is_float = true;
        ++p_;
        if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
        if (p_ >= end_) return fail_here(ErrorKind::Eof, "EOF while parsing a value");
        char d = *p_++;
        if (d < '0' || d > '9') return fail_here(ErrorKind::Syntax, "invalid number");
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (!is_float) {
        if (positive) {
            out.kind = Number::U64;
            out.u = sig;
            return true;
        }
        // -0 and anything below the signed range are floats.
        if (sig != 0 && sig <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
            out.kind = Number::I64;
            out.i = static_cast<std::int64_t>(0 - sig);
            return true;
        }
        out.kind = Number::F64;
        out.f = -static_cast<double>(sig);
        return true;
    }
    double v = 0;
    auto res = std::from_chars(start, p_, v);
    if (res.ec == std::errc::result_out_of_range) {
        // Overflow is an error; underflow reads as zero or a subnormal.
        std::string copy(start, p_);
        v = std::strtod(copy.c_str(), nullptr);
    }
    if (std::isinf(v)) return fail_here(ErrorKind::Syntax, "number out of range");
    out.kind = Number::F64;
    out.f = v;
    return true;
}

bool Reader::skip_number() {
    if (p_ >= end_) return fail_here(ErrorKind::Syntax, "invalid number");
    char c = *p_++;
    if (c == '0') {
        if (p_ < end_ && *p_ >= '0' && *p_ <= '9') return fail_peek(ErrorKind::Syntax, "invalid number");
    } else if (c >= '1' && c <= '9') {
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
        return fail_here(ErrorKind::Syntax, "invalid number");
    }
    if (p_ < end_ && *p_ == '.') {
        ++p_;
        const char* digits = p_;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        if (p_ == digits) return fail_peek(ErrorKind::Syntax, "invalid number");
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
        ++p_;
        if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
        if (p_ >= end_) return fail_here(ErrorKind::Syntax, "invalid number");
        char d = *p_++;
        if (d < '0' || d > '9') return fail_here(ErrorKind::Syntax, "invalid number");
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// typed reads

bool Reader::read_null_if_present(bool& was_null) {
    was_null = false;
    if (peek_ws() == 'n') {
        bump();
        if (!parse_ident("ull")) return false;
        was_null = true;
    }
    return true;
}

bool Reader::read_string(std::string& out) {
    int c = peek_ws();
    if (c == '"') {
        bump();
        return read_string_after_quote(out);
    }
    if (c < 0) return fail_peek(ErrorKind::Eof, "EOF while parsing a value");
    return fail_invalid_type("a string");
}

bool Reader::read_bool(bool& out) {
    int c = peek_ws();
    if (c == 't') {
        bump();
        if (!parse_ident("rue")) return false;
        out = true;
        return true;
    }
    if (c == 'f') {
        bump();
        if (!parse_ident("alse")) return false;
        out = false;
        return true;
    }
    if (c < 0) return fail_peek(ErrorKind::Eof, "EOF while parsing a value");
    return fail_invalid_type("a boolean");
}

namespace {

// The number at the cursor of a typed read (white space skipped first); anything else is the
// invalid-type error naming `type_word`.
bool read_typed_number(Reader& r, Number& n, std::string_view type_word) {
    int c = r.peek_ws();
    if (c == '-') {
        r.bump();
        return r.read_number(n, false);
    }
    if (c >= '0' && c <= '9') return r.read_number(n, true);
    if (c < 0) return r.fail_peek(ErrorKind::Eof, "EOF while parsing a value");
    return r.fail_invalid_type(type_word);
}

}  // namespace

bool Reader::read_u64(std::uint64_t& out, std::string_view type_word, std::uint64_t max) {
    Number n;
    if (!read_typed_number(*this, n, type_word)) return false;
    switch (n.kind) {
    case Number::U64:
        if (n.u > max) return fail_invalid_value(n, type_word);
        out = n.u;
        return true;
    case Number::I64:
        return fail_invalid_value(n, type_word);
    case Number::F64:
        fail_data(fmt::format("invalid type: {}, expected {}", n.found_text(), type_word));
        fix_position();
        return false;
    }
    return false;
}

bool Reader::read_i64(std::int64_t& out, std::string_view type_word, std::int64_t min, std::int64_t max) {
    Number n;
    if (!read_typed_number(*this, n, type_word)) return false;
    switch (n.kind) {
    case Number::U64:
        if (n.u > static_cast<std::uint64_t>(max)) return fail_invalid_value(n, type_word);
        out = static_cast<std::int64_t>(n.u);
        return true;
    case Number::I64:
        if (n.i < min || n.i > max) return fail_invalid_value(n, type_word);
        out = n.i;
        return true;
    case Number::F64:
        fail_data(fmt::format("invalid type: {}, expected {}", n.found_text(), type_word));
        fix_position();
        return false;
    }
    return false;
}

bool Reader::read_f64(double& out, std::string_view type_word) {
    Number n;
    if (!read_typed_number(*this, n, type_word)) return false;
    switch (n.kind) {
    case Number::U64:
        out = static_cast<double>(n.u);
        break;
    case Number::I64:
        out = static_cast<double>(n.i);
        break;
    case Number::F64:
        out = n.f;
        break;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// skipping

bool Reader::skip_value() {
    // Iterative, so that deep skipped structures cost no stack; the nesting limit still counts.
    std::string frames;  // '[' or '{' per open level
    for (;;) {
        int c = peek_ws();
        bool opened = false;
        switch (c) {
        case -1:
            return fail_peek(ErrorKind::Eof, "EOF while parsing a value");
        case 'n':
            bump();
            if (!parse_ident("ull")) return false;
            break;
        case 't':
            bump();
            if (!parse_ident("rue")) return false;
            break;
        case 'f':
            bump();
            if (!parse_ident("alse")) return false;
            break;
        case '-':
            bump();
            if (!skip_number()) return false;
            break;
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            if (!skip_number()) return false;
            break;
        case '"':
            bump();
            if (!scan_string<false>(nullptr, nullptr)) return false;
            break;
        case '[':
        case '{':
            if (!enter()) return false;
            bump();
            frames.push_back(static_cast<char>(c));
            opened = true;
            break;
        default:
            return fail_peek(ErrorKind::Syntax, "expected value");
        }
        if (frames.empty()) return true;
        bool accept_comma = !opened;
        char frame = frames.back();
        // Close finished levels, or find the next element / member.
        for (;;) {
            c = peek_ws();
            if (c == ',' && accept_comma) {
                bump();
                break;
            }
            if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
                bump();
                leave();
                frames.pop_back();
                if (frames.empty()) return true;
                frame = frames.back();
                accept_comma = true;
                continue;
            }
            if (c < 0)
                return fail_peek(ErrorKind::Eof,
                                 frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
            if (accept_comma)
                return fail_peek(ErrorKind::Syntax, frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
            break;
        }
        if (frame == '{') {
            c = peek_ws();
            if (c == '"') {
                bump();
            } else if (c < 0) {
                return fail_peek(ErrorKind::Eof, "EOF while parsing an object");
            } else {
                return fail_peek(ErrorKind::Syntax, "key must be a string");
            }
            if (!scan_string<false>(nullptr, nullptr)) return false;
            c = peek_ws();
            if (c == ':') {
                bump();
            } else if (c < 0) {
                return fail_peek(ErrorKind::Eof, "EOF while parsing an object");
            } else {
                return fail_peek(ErrorKind::Syntax, "expected `:`");
            }
        }
    }
}

template bool Reader::scan_string<true>(std::string_view*, std::string*);
template bool Reader::scan_string<false>(std::string_view*, std::string*);

}  // namespace tavik::json
