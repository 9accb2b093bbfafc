#pragma once
// JSON writer: compact (no white space at all) or pretty (two spaces per level, one member or
// element per line, ": " after keys, "{}" and "[]" for empty containers, no final line break).
//
// Text escaping: '"' and '\' with a backslash; U+0008, U+0009, U+000A, U+000C, U+000D as \b \t \n
// \f \r; other characters below U+0020 as \u00xx (lower-case hex); everything else as UTF-8,
// '/' included. Bytes that are not UTF-8 are written as U+FFFD, so writing never fails.
// JSON values (nlohmann::json) are written with object keys in ascending byte order; records in
// their declaration order (see record.hpp). Doubles: shortest round-trip (number_format.hpp);
// NaN and infinities, which JSON cannot hold, as null.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavik::json {

class Writer {
public:
    explicit Writer(bool pretty = false, std::size_t reserve = 128) : pretty_(pretty) { out_.reserve(reserve); }

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    // A member key inside an object; the value follows with one of the value calls.
    void key(std::string_view k);

    void null() {
        before_value();
        out_ += "null";
    }
    void boolean(bool b) {
        before_value();
        out_ += b ? "true" : "false";
    }
    void u64(std::uint64_t v);
    void i64(std::int64_t v);
    void f64(double v);
    void string(std::string_view s) {
        before_value();
        append_escaped(out_, s);
    }
    void value(const nlohmann::json& v);
    // Pre-written JSON text, inserted as one value.
    void raw(std::string_view json_text) {
        before_value();
        out_ += json_text;
    }

    const std::string& str() const { return out_; }
    std::string take() { return std::move(out_); }

    static void append_escaped(std::string& out, std::string_view s);

private:
    void open(char c);
    void close(char c);
    void before_value() {
        if (after_key_) {
            after_key_ = false;
            return;
        }
        separate();
    }
    void separate();

    std::string out_;
    std::vector<bool> has_items_;  // per open level
    bool pretty_;
    bool after_key_ = false;
};

// Whole values as text.
std::string write_compact(const nlohmann::json& v);
std::string write_pretty(const nlohmann::json& v);

// Written JSON text as it may reach a terminal: DEL and U+0080-U+009F (C1, which a terminal takes
// for control sequences) as \u007f ... \u009f, the same JSON value. Outside strings JSON holds no
// such character, and the writer's UTF-8 is valid, so a byte-wise pass is enough.
std::string terminal_escaped(std::string_view json_text);

// A value as people read it: a string as it is; any other value as its compact JSON text with
// every leading and trailing double quote removed (42 gives "42", null gives "null").
std::string display_text(const nlohmann::json& v);

}  // namespace tavik::json
