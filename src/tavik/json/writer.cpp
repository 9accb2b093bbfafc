/*
 * Appends JSON text to one string, with commas and line breaks decided by a stack holding one flag
 * per open container. A value call first passes through before_value(), which either uses up the
 * mark left by key() or calls separate(). Callers must therefore follow each key with one value
 * and match every open with a close. The free functions run a whole value through a fresh Writer,
 * while terminal_escaped is a later pass over finished text.
 */
#include "tavik/json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "tavik/json/number_format.hpp"

namespace tavik::json {

namespace {

// Length of the valid UTF-8 sequence at p (non-ASCII lead byte), or 0.
int utf8_len(const unsigned char* p, const unsigned char* end) {
    unsigned char b0 = p[0];
    std::ptrdiff_t avail = end - p;
    // Lead bytes C0 and C1 are left out because they could only start overlong forms of ASCII. The
    // length is tested before p[1] is touched, so a sequence cut off at the end is not read past.
    if (b0 >= 0xC2 && b0 <= 0xDF) return avail >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (avail < 3) return 0;
        // After E0 a second byte below A0 would be an overlong form; after ED one above 9F would
        // be a surrogate. ED A0 80, which would mean U+D800, therefore gives 0.
        if ((b0 == 0xE0 && p[1] < 0xA0) || (b0 == 0xED && p[1] > 0x9F)) return 0;
        return (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80 ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (avail < 4) return 0;
        // The same idea for four bytes: F0 with a second byte below 90 is overlong, and F4 with
        // one above 8F would lie beyond U+10FFFF.
        if ((b0 == 0xF0 && p[1] < 0x90) || (b0 == 0xF4 && p[1] > 0x8F)) return 0;
        return (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80 && (p[3] & 0xC0) == 0x80 ? 4 : 0;
    }
    return 0;
}

}  // namespace

void Writer::append_escaped(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    // Start of the stretch not yet written. Bytes that need no change are only stepped over and
    // later copied in one append; whoever calls flush must then move `run` past the replaced byte,
    // or it would be written again.
    const auto* run = p;
    auto flush = [&](const unsigned char* upto) {
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(upto - run));
    };
    while (p < end) {
        unsigned char c = *p;
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++p;
            continue;
        }
        if (c >= 0x80) {
            int len = utf8_len(p, end);
            if (len > 0) {
                p += len;
                continue;
            }
            flush(p);
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so each byte of a broken sequence gets its own
            // replacement: E2 82 at the end of the text becomes two U+FFFD.
            run = ++p;
            continue;
        }
        flush(p);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
        run = ++p;
    }
    // Writes what follows the last replacement, or the whole text when nothing was replaced.
    flush(p);
    out.push_back('"');
}

void Writer::separate() {
    // At the top level nothing is written between values, so a second top-level value would follow
    // the first directly.
    if (has_items_.empty()) return;
    if (has_items_.back()) out_.push_back(',');
    has_items_.back() = true;
    if (pretty_) {
        out_.push_back('\n');
        // The indent counts the open levels: an item inside two containers gets four spaces.
        out_.append(has_items_.size() * 2, ' ');
    }
}

void Writer::open(char c) {
    // Must run before the new level is pushed, because the container is itself an item of its
    // parent and the comma belongs to the parent's flag.
    before_value();
    out_.push_back(c);
    has_items_.push_back(false);
}

void Writer::close(char c) {
    // Needs an open level, as back() on an empty vector is undefined. The level is popped before
    // indenting, so the bracket lines up with the line that opened it; a container without items
    // gets no line break.
    bool had = has_items_.back();
    has_items_.pop_back();
    if (pretty_ && had) {
        out_.push_back('\n');
        out_.append(has_items_.size() * 2, ' ');
    }
    out_.push_back(c);
}

void Writer::key(std::string_view k) {
    separate();
    append_escaped(out_, k);
    out_ += pretty_ ? ": " : ":";
    // Makes the next value skip separate(), which has already run for this member; otherwise a
    // comma would land between key and value.
    after_key_ = true;
}

void Writer::u64(std::uint64_t v) {
    before_value();
    // The largest unsigned 64-bit number has 20 digits, so the conversion cannot run out of room.
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void Writer::i64(std::int64_t v) {
    before_value();
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void Writer::f64(double v) {
    before_value();
    if (!std::isfinite(v)) {
        out_ += "null";
        return;
    }
    char buf[40];
    out_.append(buf, format_f64(v, buf));
}

void Writer::value(const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
    case T::null:
    // A discarded value still writes something, so a key before it is not left without a value.
    case T::discarded:
        null();
        break;
    case T::boolean:
        boolean(v.get<bool>());
        break;
    // Kept apart from the signed case so that numbers above the signed 64-bit maximum keep their
    // value.
    case T::number_unsigned:
        u64(v.get<std::uint64_t>());
        break;
    case T::number_integer:
        i64(v.get<std::int64_t>());
        break;
    case T::number_float:
        f64(v.get<double>());
        break;
    case T::string:
        string(v.get_ref<const std::string&>());
        break;
    case T::array:
        begin_array();
        for (const auto& e : v) value(e);
        end_array();
        break;
    case T::object:
        begin_object();
        for (const auto& [k, e] : v.get_ref<const nlohmann::json::object_t&>()) {
            key(k);
            value(e);
        }
        end_object();
        break;
    // Binary data becomes an array of byte numbers: the bytes 01 FF are written compactly as
    // [1,255].
    case T::binary:
        begin_array();
        for (auto b : v.get_binary()) u64(b);
        end_array();
        break;
    }
}

std::string write_compact(const nlohmann::json& v) {
    Writer w(false);
    w.value(v);
    return w.take();
}

std::string display_text(const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    std::string text = write_compact(v);
    // Text of a non-string value starts and ends with a letter, digit, minus or bracket, so inner
    // quotes are kept: ["a"] comes out unchanged.
    const std::size_t first = text.find_first_not_of('"');
    if (first == std::string::npos) return {};
    const std::size_t last = text.find_last_not_of('"');
    return text.substr(first, last - first + 1);
}

std::string write_pretty(const nlohmann::json& v) {
    Writer w(true);
    w.value(v);
    return w.take();
}

std::string terminal_escaped(std::string_view json_text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(json_text.size());
    for (std::size_t i = 0; i < json_text.size(); ++i) {
        const auto c = static_cast<unsigned char>(json_text[i]);
        // Zero means that the byte is copied as it is. A set code is at most 0x9F, so two hex
        // digits hold it.
        unsigned code = 0;
        if (c == 0x7F) {
            code = c;
        } else if (c == 0xC2 && i + 1 < json_text.size()) {
            const auto next = static_cast<unsigned char>(json_text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                code = next;
                ++i;
            }
        }
        if (code == 0) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        out += "\\u00";
        out.push_back(kHex[code >> 4]);
        out.push_back(kHex[code & 0xF]);
    }
    return out;
}

}  // namespace tavik::json
