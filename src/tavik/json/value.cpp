/*
 * Builds an in-memory value by recursive descent: one byte is peeked, its kind picks a branch, and
 * containers recurse straight into a slot already placed inside their parent. Failure travels up
 * as a plain false while the reader keeps the error, which parse_value_detailed collects with
 * take_error(). The two lookup helpers at the end work on finished values and answer a missing or
 * mistyped member with an empty result instead of an error.
 */
#include "tavik/json/value.hpp"

#include <limits>

namespace tavik::json {

namespace {

// `c` is the next byte, peeked but not yet consumed, or -1 at the end of input, so each branch
// consumes it itself. After a false return `out` may hold a partly filled container.
bool read_value_at(Reader& r, Value& out, int c) {
    switch (c) {
    case -1:
        return r.fail_peek(ErrorKind::Eof, "EOF while parsing a value");
    case 'n':
        r.bump();
        if (!r.parse_ident("ull")) return false;
        out = nullptr;
        return true;
    case 't':
        r.bump();
        if (!r.parse_ident("rue")) return false;
        out = true;
        return true;
    case 'f':
        r.bump();
        if (!r.parse_ident("alse")) return false;
        out = false;
        return true;
    case '"': {
        r.bump();
        std::string s;
        if (!r.read_string_after_quote(s)) return false;
        out = std::move(s);
        return true;
    }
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
        // Only the minus sign is consumed here; the first digit stays unread for read_number,
        // which learns the sign from the flag. "-5" thus arrives there as "5" with positive ==
        // false.
        bool positive = c != '-';
        if (!positive) r.bump();
        Number n;
        if (!r.read_number(n, positive)) return false;
        switch (n.kind) {
        case Number::U64:
            out = n.u;
            break;
        case Number::I64:
            out = n.i;
            break;
        case Number::F64:
            out = n.f;
            break;
        }
        return true;
    }
    case '[': {
        if (!r.enter()) return false;
        r.bump();
        out = Value::array();
        auto& arr = out.get_ref<Value::array_t&>();
        bool first = true, more = false;
        std::size_t index = 0;
        for (;;) {
            if (!r.next_element(first, more)) return false;
            if (!more) break;
            // The reference stays valid through the recursive call because nothing more is
            // appended to `arr` until that call has returned.
            Value& slot = arr.emplace_back();
            if (!read_value_at(r, slot, r.peek_ws())) {
                // Path segments are pushed while the recursion unwinds, so the innermost comes
                // first: for {"a":[1,x]} the array pushes index 1, then the object pushes "a".
                r.push_index_segment(index);
                return false;
            }
            ++index;
        }
        r.bump();
        r.leave();
        return true;
    }
    case '{': {
        if (!r.enter()) return false;
        r.bump();
        out = Value::object();
        auto& obj = out.get_ref<Value::object_t&>();
        bool first = true, more = false;
        std::string_view key;
        // Belongs to this nesting level, so keys of a nested object, read with their own scratch,
        // cannot disturb `key` before push_key_segment needs it.
        std::string scratch;
        for (;;) {
            if (!r.next_key(first, more, key, scratch)) return false;
            if (!more) break;
            // The later of two equal keys wins.
            Value& slot = obj[std::string(key)];
            // Drops the value of an earlier equal key before the new one is read, so a failure at
            // the colon leaves null here and not the old value.
            slot = Value();
            if (!r.parse_colon()) return false;
            if (!read_value_at(r, slot, r.peek_ws())) {
                r.push_key_segment(key);
                return false;
            }
        }
        r.bump();
        r.leave();
        return true;
    }
    default:
        return r.fail_peek(ErrorKind::Syntax, "expected value");
    }
}

}  // namespace

bool read_value(Reader& r, Value& out) { return read_value_at(r, out, r.peek_ws()); }

std::expected<Value, ReadError> parse_value_detailed(std::string_view text, bool track_path) {
    Reader r(text, Reader::Source::Text, track_path);
    Value v;
    // expect_end() runs only after a successful read, so the error taken is that of the first
    // failure. "1 2" reads the 1 and then fails here.
    if (!read_value(r, v) || !r.expect_end()) return std::unexpected(r.take_error());
    return v;
}

Result<Value> parse_value(std::string_view text) {
    auto v = parse_value_detailed(text);
    if (!v) return fail(v.error().text());
    return std::move(*v);
}

std::string json_get_string(const Value& v, std::string_view key) {
    if (!v.is_object()) return {};
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

std::optional<std::int64_t> integer_member(const Value& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    // Must come before the signed test, since is_number_integer() is also true for unsigned
    // values. Without the range check 9223372036854775808 would turn into a negative number; here
    // it gives nothing.
    if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
}

}  // namespace tavik::json
