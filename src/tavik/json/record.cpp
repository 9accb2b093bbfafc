/*
 * Reads and writes records from a RecordInfo table, whose field entries carry the key, the
 * presence rules and the functions that convert a value, so the same loops serve different record
 * types. read_record looks at the first character and picks the object or the positional array
 * form; scan_tagged finds the tag of a union and the extent of its value, and read_query_record
 * applies the same table to a query string. Reader failures are stored in the Reader and signalled
 * by false, with path segments added from the innermost outwards as calls return.
 */
#include "tavik/json/record.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "tavik/json/query_string.hpp"

namespace tavik::json {

namespace {

// Returns the index of the field with exactly this key, or -1, searching in a circle from hint.
// With 3 fields and hint 2 the order is 2, 0, 1.
int match_field(const RecordInfo& info, std::string_view key, std::size_t hint) {
    const std::size_t n = info.count;
    // Members usually come in declaration order: start looking after the last match.
    for (std::size_t k = 0; k < n; ++k) {
        // The hint may equal n after the last field has matched. As hint is at most n and k less
        // than n, one subtraction is enough to bring i back into range.
        std::size_t i = hint + k;
        if (i >= n) i -= n;
        const std::string_view fk = info.fields[i].key;
        // Comparing the sizes first keeps memcmp within both keys.
        if (fk.size() == key.size() && std::memcmp(fk.data(), key.data(), key.size()) == 0) return static_cast<int>(i);
    }
    return -1;
}

// Gives, for example, "struct Skipping with 1 element", with the plural for other counts.
std::string length_text(const RecordInfo& info) {
    return fmt::format("{} with {} element{}", expected_text(info), info.count, info.count == 1 ? "" : "s");
}

// Ends a failure inside a container; close is the bracket that container would have ended with.
// Callers add their path segment first, and the constant false lets them return the call directly.
bool fail_settled(Reader& r, char close) {
    r.settle_after_failure(close);
    return false;
}

// Expects the opening brace to be peeked but not yet consumed. On failure obj may already hold
// some of the fields, since they are stored as they are read.
bool read_object_form(Reader& r, const RecordInfo& info, void* obj) {
    if (!r.enter()) return false;
    r.bump();
    // Bit i is set once field i has appeared, which limits a record to 64 fields; it serves both
    // the duplicate check and the missing-field check.
    std::uint64_t seen = 0;
    std::size_t hint = 0;
    bool first = true, more = false;
    std::string_view key;
    std::string scratch;
    for (;;) {
        if (!r.next_key(first, more, key, scratch)) return fail_settled(r, '}');
        // The closing brace is still unconsumed here, so a missing field is reported before the
        // reader moves past the object.
        if (!more) break;
        int idx = match_field(info, key, hint);
        // Unknown members are skipped without being recorded, so repeating one is no error, and
        // the hint stays where it was.
        if (idx < 0) {
            // A missing colon gets no path segment because the value has not begun; a failure
            // inside the value does get one.
            if (!r.parse_colon()) return fail_settled(r, '}');
            if (!r.skip_value()) {
                r.push_key_segment(key);
                return fail_settled(r, '}');
            }
            continue;
        }
        const std::uint64_t bit = std::uint64_t{1} << idx;
        // Checked before the colon, so the repeated key fails without its value being looked at.
        if (seen & bit) {
            r.fail_data(fmt::format("duplicate field `{}`", info.fields[idx].key));
            return fail_settled(r, '}');
        }
        seen |= bit;
        // Keys in declaration order are then found at the first comparison.
        hint = static_cast<std::size_t>(idx) + 1;
        if (!r.parse_colon()) return fail_settled(r, '}');
        if (!info.fields[idx].read(r, obj)) {
            r.push_key_segment(key);
            return fail_settled(r, '}');
        }
    }
    // Runs in table order, so the first missing required field is the one named. Other absent
    // fields pass, and obj keeps whatever it held for them.
    for (std::size_t i = 0; i < info.count; ++i) {
        if (!(seen & (std::uint64_t{1} << i)) && info.fields[i].presence == Presence::Required) {
            r.fail_data(fmt::format("missing field `{}`", info.fields[i].key));
            return fail_settled(r, '}');
        }
    }
    r.bump();
    r.leave();
    return true;
}

// Matches elements to fields by position. skip_elements passes over leading elements that are not
// fields, such as a union's tag, which scan_tagged expects at index 0.
bool read_array_form(Reader& r, const RecordInfo& info, void* obj, std::size_t skip_elements) {
    if (!r.enter()) return false;
    r.bump();
    bool first = true, more = false;
    // An array that ends during the skip is not yet an error; the field loop decides by whether
    // the fields have defaults.
    for (std::size_t s = 0; s < skip_elements; ++s) {
        if (!r.next_element(first, more) || (more && !r.skip_value())) return fail_settled(r, ']');
    }
    for (std::size_t i = 0; i < info.count; ++i) {
        if (!r.next_element(first, more)) return fail_settled(r, ']');
        if (!more) {
            // A short array is accepted if the remaining fields have defaults. For three fields
            // and [1], a second field without a default gives "invalid length 1, expected ... with
            // 3 elements". After the end the loop keeps calling next_element, which must go on
            // reporting that there are no more.
            if (!info.fields[i].has_default()) {
                r.fail_data(fmt::format("invalid length {}, expected {}", i, length_text(info)));
                return fail_settled(r, ']');
            }
            continue;
        }
        if (!info.fields[i].read(r, obj)) {
            r.push_index_segment(i);
            return fail_settled(r, ']');
        }
    }
    // For text input, whatever follows the last field is left to end_array.
    if (r.source() != Reader::Source::Text) {
        // Held-aside or parsed values report elements beyond the last field by count.
        std::size_t extra = 0;
        while (r.next_element(first, more) && more) {
            if (!r.skip_value()) return false;
            ++extra;
        }
        // The loop also stops when next_element itself fails; that error must stay and not be
        // replaced by a length error.
        if (r.failed()) return false;
        if (extra > 0) {
            // With two fields and five elements after any skipped ones, extra is 3 and the
            // reported length is 5. The two kinds of source word the expectation differently.
            std::size_t total = info.count + extra;
            if (r.source() == Reader::Source::Content)
                r.fail_data(fmt::format("invalid length {}, expected {} element{} in sequence", total, info.count,
                                        info.count == 1 ? "" : "s"));
            else
                r.fail_data(fmt::format("invalid length {}, expected fewer elements in array", total));
            return false;
        }
    }
    if (!r.end_array()) return false;
    r.leave();
    return true;
}

}  // namespace

std::string expected_text(const RecordInfo& info) {
    return fmt::format("{} {}", info.kind == RecordKind::Struct ? "struct" : "struct variant", info.name);
}

// Only peeks, so the chosen form consumes the opening bracket itself. skip_elements has no effect
// on the object form, where the tag is just an unknown key unless the table lists it.
bool read_record(Reader& r, const RecordInfo& info, void* obj, std::size_t skip_elements) {
    int c = r.peek_ws();
    if (c == '{') return read_object_form(r, info, obj);
    if (c == '[') return read_array_form(r, info, obj, skip_elements);
    if (c < 0) return r.fail_peek(ErrorKind::Eof, "EOF while parsing a value");
    return r.fail_invalid_type(expected_text(info));
}

// Writes no braces, so a caller can put further members into the same object.
void write_record_members(Writer& w, const RecordInfo& info, const void* obj) {
    for (std::size_t i = 0; i < info.count; ++i) {
        const FieldDesc& f = info.fields[i];
        // An absent field is left out only if its table entry says Skip; otherwise its key is
        // written along with whatever its write function produces.
        if (f.absent == Absent::Skip && f.is_absent(obj)) continue;
        w.key(f.key);
        f.write(w, obj);
    }
}

void write_record(Writer& w, const RecordInfo& info, const void* obj) {
    w.begin_object();
    write_record_members(w, info, obj);
    w.end_object();
}

// --- fixed sets and unions ---------------------------------------------------------------------

std::string unknown_variant_text(std::string_view name, const std::string_view* names, std::size_t count) {
    // The wording depends on the count: one name gives "expected `a`", two give "`a` or `b`", and
    // three or more give "one of `a`, `b`, `c`".
    std::string out = fmt::format("unknown variant `{}`, ", name);
    if (count == 0) return out + "there are no variants";
    out += "expected ";
    if (count == 1) return out + fmt::format("`{}`", names[0]);
    if (count == 2) return out + fmt::format("`{}` or `{}`", names[0], names[1]);
    out += "one of ";
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

// Reads a string that must equal one of the names byte for byte and stores its position in index,
// which is left unchanged on failure.
bool read_fixed_name(Reader& r, const std::string_view* names, std::size_t count, std::size_t& index,
                     std::string_view expected) {
    int c = r.peek_ws();
    if (c != '"') {
        if (c < 0) return r.fail_peek(ErrorKind::Eof, "EOF while parsing a value");
        return r.fail_invalid_type(expected);
    }
    // The opening quote is consumed first because read_string_view starts at the text after it.
    r.bump();
    std::string_view s;
    std::string scratch;
    if (!r.read_string_view(s, scratch)) return false;
    for (std::size_t i = 0; i < count; ++i) {
        if (names[i] == s) {
            index = i;
            return true;
        }
    }
    r.fail_data(unknown_variant_text(s, names, count));
    r.fix_position();
    return false;
}

// First pass over a tagged union: it finds which name the tag holds and walks to the end of the
// value, storing no other member. The fields of the chosen type therefore need a second pass over
// the range from start to end. The outputs are meaningful only when it returns true.
bool scan_tagged(Reader& r, std::string_view union_name, std::string_view tag_key, const std::string_view* names,
                 std::size_t count, std::size_t& index, std::size_t& start, std::size_t& end, bool& array_form) {
    int c = r.peek_ws();
    // Taken after peek_ws, so the range begins at the bracket and not at the blanks before it.
    start = r.offset();
    if (c == '{') {
        array_form = false;
        if (!r.enter()) return false;
        r.bump();
        bool first = true, more = false, have_tag = false;
        std::string_view key;
        std::string scratch;
        for (;;) {
            if (!r.next_key(first, more, key, scratch)) return fail_settled(r, '}');
            if (!more) break;
            // The tag may stand anywhere in the object, so the scan goes on after finding it; that
            // is also how a second tag is caught.
            if (key == tag_key) {
                if (have_tag) {
                    r.fail_data(fmt::format("duplicate field `{}`", tag_key));
                    return fail_settled(r, '}');
                }
                have_tag = true;
                if (!r.parse_colon()) return fail_settled(r, '}');
                if (!read_fixed_name(r, names, count, index)) {
                    r.push_key_segment(key);
                    return fail_settled(r, '}');
                }
                continue;
            }
            if (!r.parse_colon()) return fail_settled(r, '}');
            // Members before the tag are walked first, so a syntax error in one of them is
            // reported ahead of an unknown tag.
            if (!r.skip_value()) {
                r.push_key_segment(key);
                return fail_settled(r, '}');
            }
        }
        if (!have_tag) {
            r.fail_data(fmt::format("missing field `{}`", tag_key));
            return fail_settled(r, '}');
        }
        r.bump();
        r.leave();
        end = r.offset();
        return true;
    }
    if (c == '[') {
        array_form = true;
        if (!r.enter()) return false;
        r.bump();
        bool first = true, more = false;
        if (!r.next_element(first, more)) return fail_settled(r, ']');
        // An empty array has no place for the tag and gets the same message as an object without
        // one.
        if (!more) {
            r.fail_data(fmt::format("missing field `{}`", tag_key));
            return fail_settled(r, ']');
        }
        // In array form the tag must be the first element.
        if (!read_fixed_name(r, names, count, index)) {
            r.push_index_segment(0);
            return fail_settled(r, ']');
        }
        // Starts at 1 because element 0 was the tag; the index is needed only for the error path.
        for (std::size_t i = 1;; ++i) {
            if (!r.next_element(first, more)) return fail_settled(r, ']');
            if (!more) break;
            if (!r.skip_value()) {
                r.push_index_segment(i);
                return fail_settled(r, ']');
            }
        }
        r.bump();
        r.leave();
        end = r.offset();
        return true;
    }
    if (c < 0) return r.fail_peek(ErrorKind::Eof, "EOF while parsing a value");
    return r.fail_invalid_type(fmt::format("internally tagged enum {}", union_name));
}

// Hands the inner reader's error to the outer one. Line and column are set to 0 so that an inner
// position is not shown as a place in the outer input, and the path is dropped if the outer reader
// does not track paths. Returns false so callers can return it directly.
bool adopt_content_error(Reader& outer, Reader& inner) {
    ReadError e = inner.take_error();
    e.line = 0;
    e.column = 0;
    if (!outer.track_path()) e.path.clear();
    outer.set_error(std::move(e));
    return false;
}

// --- query strings -------------------------------------------------------------------------------

bool parse_query_bool(std::string_view s, bool& out, std::string& error) {
    // Only these exact lowercase words count; "True", "1" and an empty value are errors and leave
    // out unchanged.
    if (s == "true") {
        out = true;
        return true;
    }
    if (s == "false") {
        out = false;
        return true;
    }
    error = "provided string was not `true` or `false`";
    return false;
}

namespace {

// Decimal digits with one optional leading sign, checked character by character so that the
// first problem from the left decides the message.
bool parse_query_int(std::string_view s, bool is_signed, std::uint64_t max_pos, std::uint64_t max_neg, bool& negative,
                     std::uint64_t& magnitude, std::string& error) {
    if (s.empty()) {
        error = "cannot parse integer from empty string";
        return false;
    }
    negative = false;
    std::size_t i = 0;
    // A minus sign on an unsigned target is not taken as a sign, so "-5" fails in the digit loop
    // as an invalid digit.
    if (s[0] == '+' || (s[0] == '-' && is_signed)) {
        if (s.size() == 1) {
            error = "invalid digit found in string";
            return false;
        }
        negative = s[0] == '-';
        i = 1;
    }
    // The two directions can differ by one: with limits 127 and 128, "-128" fits and "128" does
    // not.
    const std::uint64_t limit = negative ? max_neg : max_pos;
    std::uint64_t v = 0;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c < '0' || c > '9') {
            error = "invalid digit found in string";
            return false;
        }
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // The division avoids overflow in v * 10. With limit 255 and v 25, digit 5 passes since
        // 250 / 10 is 25, but digit 6 fails since 249 / 10 is 24. If limit is smaller than d the
        // subtraction wraps to a huge number, and the second test catches it: limit 5 and digit 7
        // give 7 > 5.
        if (v > (limit - d) / 10 || v * 10 + d > limit) {
            error = negative ? "number too small to fit in target type" : "number too large to fit in target type";
            return false;
        }
        v = v * 10 + d;
    }
    magnitude = v;
    return true;
}

}  // namespace

bool parse_query_u64(std::string_view s, std::uint64_t max, std::uint64_t& out, std::string& error) {
    bool negative;
    // The negative limit of 0 is never used, because a minus sign is refused when is_signed is
    // false.
    return parse_query_int(s, false, max, 0, negative, out, error);
}

bool parse_query_i64(std::string_view s, std::int64_t min, std::int64_t max, std::int64_t& out, std::string& error) {
    bool negative;
    std::uint64_t mag;
    // Computes the size of min without overflow: for the lowest 64-bit value, min + 1 can be
    // negated, and the last 1 is added in unsigned arithmetic, giving 9223372036854775808.
    if (!parse_query_int(s, true, static_cast<std::uint64_t>(max), static_cast<std::uint64_t>(-(min + 1)) + 1, negative,
                         mag, error))
        return false;
    // Negating in unsigned arithmetic also works for the lowest value, whose size does not fit a
    // signed 64-bit integer.
    out = negative ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
    return true;
}

bool parse_query_f64(std::string_view s, double& out, std::string& error) {
    if (s.empty()) {
        error = "cannot parse float from empty string";
        return false;
    }
    std::string_view body = s;
    // std::from_chars does not accept a leading plus sign, so it is removed here.
    if (body[0] == '+') body.remove_prefix(1);
    std::string lower(body);
    // The cast is needed because std::tolower is undefined for negative char values other than
    // EOF.
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string_view l = lower;
    bool neg = !l.empty() && l[0] == '-';
    std::string_view word = neg ? l.substr(1) : l;
    if (word == "inf" || word == "infinity") {
        out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        return true;
    }
    if (word == "nan") {
        out = NAN;
        return true;
    }
    double v = 0;
    auto res = std::from_chars(body.data(), body.data() + body.size(), v);
    // The whole text must be used up, so "1.5x" is refused. An out-of-range result is let through
    // here because the text itself was a well-formed number.
    if (res.ptr != body.data() + body.size() || (res.ec != std::errc() && res.ec != std::errc::result_out_of_range) ||
        body.find_first_of("xXpP") != std::string_view::npos) {
        error = "invalid float literal";
        return false;
    }
    // std::from_chars leaves v unchanged when out of range, so strtod supplies the value: 1e400
    // becomes infinity here, while the JSON reader reports it as an error. The copy gives strtod
    // the terminating null it needs.
    if (res.ec == std::errc::result_out_of_range) v = std::strtod(std::string(body).c_str(), nullptr);
    out = v;
    return true;
}

// Fills obj from the pairs of a query string under the same duplicate and missing-field rules as
// the object form. On failure obj may be partly filled, and error has line and column 0.
bool read_query_record(std::string_view query, const RecordInfo& info, void* obj, ReadError& error) {
    std::uint64_t seen = 0;
    bool ok = true;
    for_each_query_pair(query, [&](std::string_view key, std::string_view value) {
        // The callback cannot stop the iteration, so after a failure the remaining pairs are
        // ignored and the first error is kept.
        if (!ok) return;
        int idx = match_field(info, key, 0);
        if (idx < 0) return;
        const std::uint64_t bit = std::uint64_t{1} << idx;
        if (seen & bit) {
            error = ReadError{ErrorKind::Data, fmt::format("duplicate field `{}`", info.fields[idx].key), 0, 0, {}};
            ok = false;
            return;
        }
        seen |= bit;
        std::string message;
        const FieldDesc& f = info.fields[idx];
        // A field whose type has no query form fails only when its key actually appears in the
        // query.
        if (f.read_query == nullptr) {
            message = "unsupported value";
        } else if (f.read_query(value, obj, message)) {
            return;
        }
        error = ReadError{ErrorKind::Data, std::move(message), 0, 0, {PathSegment{std::string(key), -1}}};
        ok = false;
    });
    if (!ok) return false;
    // Reached only if the pairs were read without error, so a bad value is reported ahead of a
    // missing field.
    for (std::size_t i = 0; i < info.count; ++i) {
        if (!(seen & (std::uint64_t{1} << i)) && info.fields[i].presence == Presence::Required) {
            error = ReadError{ErrorKind::Data, fmt::format("missing field `{}`", info.fields[i].key), 0, 0, {}};
            return false;
        }
    }
    return true;
}

}  // namespace tavik::json
