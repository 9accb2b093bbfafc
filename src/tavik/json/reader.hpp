#pragma once
// Strict pull reader over the bytes of one JSON text.
//
// The reader never throws and never allocates on the success path of scalars (keys and strings
// without escapes are views into the input). The first failure is kept in the reader (`error()`)
// and every read function returns false from then on; callers simply propagate `false`.
//
// Every error message ends in its position, " at line L column C": L counted from 1, C the bytes
// of that line up to and including the last byte read. Errors that concern a record as a whole
// (missing, duplicate field, invalid length) get their position when the record's closing
// bracket has been looked at, as the record reader decides (`fix_position`).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::json {

inline constexpr int kMaxDepth = 128;  // opening the 128th level fails

enum class ErrorKind : std::uint8_t {
    Syntax,  // malformed text, nesting too deep, trailing characters
    Eof,     // the text ends early
    Data,    // well-formed JSON that does not fit the record
};

struct PathSegment {
    std::string key;          // a member key, when index < 0
    std::int64_t index = -1;  // a list position
};

struct ReadError {
    ErrorKind kind = ErrorKind::Data;
    std::string message;
    std::size_t line = 0;  // 0: no position
    std::size_t column = 0;
    std::vector<PathSegment> path;  // outermost first; empty for the top record itself

    bool is_data() const { return kind == ErrorKind::Data; }
    // "a.b[2].c" or the empty text.
    std::string path_text() const;
    // "<path>: <message> at line L column C" (path and position only where present).
    std::string text() const;
};

struct Number {
    enum Kind : std::uint8_t { U64, I64, F64 } kind = U64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    // "integer `5`", "integer `-1`", "floating point `1.5`"
    std::string found_text() const;
};

class Reader {
public:
    // Where the bytes come from decides how reading errors look:
    //  Text:    a JSON text; errors carry positions.
    //  Content: members held aside while an internally tagged union was read; no positions.
    //  Value:   an already parsed JSON value written out again; no positions.
    enum class Source : std::uint8_t { Text, Content, Value };

    explicit Reader(std::string_view bytes, Source source = Source::Text, bool track_path = false)
        : begin_(bytes.data()),
          p_(bytes.data()),
          end_(bytes.data() + bytes.size()),
          source_(source),
          track_path_(track_path) {}

    // --- cursor -------------------------------------------------------------------------
    // Skips white space (space, tab, line feed, carriage return); returns the next byte or -1.
    int peek_ws() {
        while (p_ < end_) {
            unsigned char c = static_cast<unsigned char>(*p_);
            if (c > ' ' || (c != ' ' && c != '\n' && c != '\t' && c != '\r')) return c;
            ++p_;
        }
        return -1;
    }
    int peek() const { return p_ < end_ ? static_cast<unsigned char>(*p_) : -1; }
    void bump() { ++p_; }
    std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }
    const char* cursor() const { return p_; }
    Source source() const { return source_; }
    bool track_path() const { return track_path_; }
    int remaining_depth() const { return remaining_depth_; }
    void set_remaining_depth(int d) { remaining_depth_ = d; }

    // --- failures -----------------------------------------------------------------------
    bool failed() const { return failed_; }
    const ReadError& error() const { return error_; }
    ReadError take_error() { return std::move(error_); }
    void set_error(ReadError e) {
        error_ = std::move(e);
        failed_ = true;
    }

    // Fails at the current position (the last byte read).
    bool fail_here(ErrorKind kind, std::string_view message);
    // Fails at the position of the next byte (it counts as read).
    bool fail_peek(ErrorKind kind, std::string_view message);
    // A data error whose position is given later by `fix_position`.
    bool fail_data(std::string message);
    // Gives a pending error (one without position) the current position.
    void fix_position();
    // The invalid-type error for the value at the cursor: the value is read (scalars) or looked
    // at (arrays, objects) to name what was found. White space must already be skipped.
    bool fail_invalid_type(std::string_view expected);
    bool fail_invalid_value(const Number& n, std::string_view expected);
    // Adds a path segment to the current error while it travels outwards.
    void push_key_segment(std::string_view key);
    void push_index_segment(std::size_t index);
    // After a record or list failed: look at the closing bracket the way the reader does when a
    // record ends (skip white space; eat the bracket, or for lists a comma), then give a pending
    // error its position.
    void settle_after_failure(char close);

    // --- structure ----------------------------------------------------------------------
    // Counts one nesting level for the bracket at the cursor (not yet eaten).
    bool enter() {
        if (--remaining_depth_ == 0) return fail_peek(ErrorKind::Syntax, "recursion limit exceeded");
        return true;
    }
    void leave() { ++remaining_depth_; }

    // After the first letter of null/true/false was eaten: the remaining letters.
    bool parse_ident(const char* rest);

    // Object members. `first` is the caller's flag; returns false with `more` false at '}'
    // (not eaten). On a member: `key` is set (view into the input or into `scratch`) and the
    // colon is eaten.
    bool next_key(bool& first, bool& more, std::string_view& key, std::string& scratch);
    bool parse_colon();
    // Array elements: true with `more` set; at ']' `more` is false (not eaten).
    bool next_element(bool& first, bool& more);
    // The end of an object or array after its last member or element was read.
    bool end_object();
    bool end_array();

    // --- scalars --------------------------------------------------------------------------
    // After the opening quote was eaten. The view points into the input when the string has no
    // escapes, otherwise into `scratch`.
    bool read_string_view(std::string_view& out, std::string& scratch);
    bool read_string_after_quote(std::string& out);
    // After an optional '-' was eaten (`positive` false then), at the first digit.
    bool read_number(Number& out, bool positive);

    // Typed reads (white space skipped first, invalid-type error on a wrong kind).
    bool read_string(std::string& out);
    bool read_bool(bool& out);
    bool read_u64(std::uint64_t& out, std::string_view type_word, std::uint64_t max);
    bool read_i64(std::int64_t& out, std::string_view type_word, std::int64_t min, std::int64_t max);
    bool read_f64(double& out, std::string_view type_word = "f64");
    // Reads null when present (sets `was_null`); otherwise leaves the cursor at the value.
    bool read_null_if_present(bool& was_null);

    // Reads any value and drops it; still well-formed and within the nesting limit.
    bool skip_value();

    // The whole-text rule: only white space may follow.
    bool expect_end();

    // Line and column of a byte offset.
    void position_of(std::size_t offset, std::size_t& line, std::size_t& column) const;

private:
    template <bool Store>
    bool scan_string(std::string_view* out, std::string* scratch);
    bool read_escaped(const char* seg, std::string_view& out, std::string& scratch, bool bad_utf8);
    bool parse_escape(char* out, std::size_t& written);
    bool decode_hex4(std::uint32_t& v);
    bool skip_number();
    bool fail_at(std::size_t offset, ErrorKind kind, std::string_view message);

    const char* begin_;
    const char* p_;
    const char* end_;
    int remaining_depth_ = kMaxDepth;
    Source source_;
    bool track_path_;
    bool failed_ = false;
    ReadError error_;
};

}  // namespace tavik::json
