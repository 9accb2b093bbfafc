/*
 * Turns one word of a command line into the typed value its argument asks for, or into a text
 * saying why it cannot. convert_value chooses by kind: integers are parsed as signed 64-bit
 * numbers and then narrowed with a range check, and floats outside the float range become infinity
 * or zero. The functions share no state and hand failures back as values.
 */
#include "tavik/cli/values.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "tavik/text/ascii.hpp"
#include "tavik/text/numbers.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::cli {

namespace {

// A plain comparison, because std::isdigit is undefined for negative char values, which bytes
// above 0x7f can be.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// T must fit into int64_t, as its limits are cast to that type; the maximum of uint64_t would turn
// into -1.
template <class T>
std::expected<Value, std::string> in_range(std::int64_t v) {
    if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        return std::unexpected(
            fmt::format("{} is not in {}..={}", v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
    }
    // The cast selects the alternative of the variant: without it the value would be stored as
    // int64_t and std::get<T> would fail.
    return Value{static_cast<T>(v)};
}

}  // namespace

std::expected<std::int64_t, std::string> parse_i64(std::string_view text) {
    if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    std::size_t i = 0;
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        i = 1;
    }
    // A lone sign stops here; the loops below would see no digit and let it pass as 0.
    if (i == text.size()) return std::unexpected(std::string("invalid digit found in string"));
    // Checked before any arithmetic, so a long number with a stray letter is reported for the
    // letter and not for its size.
    for (std::size_t j = i; j < text.size(); ++j) {
        if (!is_digit(text[j])) return std::unexpected(std::string("invalid digit found in string"));
    }
    // Accumulate towards the negative side, which holds one more value than the positive.
    std::int64_t acc = 0;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (; i < text.size(); ++i) {
        int d = text[i] - '0';
        // Division truncates towards zero, which makes this exact. With acc at
        // -922337203685477580, d = 8 gives the same bound and passes, while d = 9 gives
        // -922337203685477579 and is refused.
        if (acc < (kMin + d) / 10) {
            return std::unexpected(std::string(negative ? "number too small to fit in target type"
                                                        : "number too large to fit in target type"));
        }
        acc = acc * 10 - d;
    }
    if (negative) return acc;
    // 9223372036854775808 without a minus ends here, since negating kMin would overflow.
    if (acc == kMin) return std::unexpected(std::string("number too large to fit in target type"));
    return -acc;
}

std::expected<float, std::string> parse_f32(std::string_view text) {
    if (!text::is_float_text(text)) return std::unexpected(std::string("invalid float literal"));
    std::string_view s = text;
    // std::from_chars takes a leading minus but no plus.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    float f = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), f);
    if (ec == std::errc() && ptr == s.data() + s.size()) return f;
    if (ec != std::errc::result_out_of_range) return std::unexpected(std::string("invalid float literal"));
    const bool negative = !s.empty() && s[0] == '-';
    // Out of range does not say on which side, so the text is read again as a double: 1e40 is
    // above 1 and becomes infinity, 1e-60 becomes zero.
    double d = 0;
    auto [p2, ec2] = std::from_chars(s.data(), s.data() + s.size(), d);
    bool overflow;
    if (ec2 == std::errc()) {
        overflow = std::fabs(d) > 1.0;
    } else {
        // Beyond double as well, so the sign of the exponent decides: -1e400 has no minus after
        // the e and becomes minus infinity.
        auto e = s.find_first_of("eE");
        overflow = !(e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-');
    }
    if (overflow) return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    return negative ? -0.0f : 0.0f;
}

std::expected<Value, std::string> convert_value(ValueKind kind, std::string_view text) {
    switch (kind) {
    case ValueKind::Text:
        if (!text::is_valid_utf8(text)) return std::unexpected(std::string("invalid UTF-8 was detected"));
        return Value{std::string(text)};
    case ValueKind::Bool:
        if (text == "true") return Value{true};
        if (text == "false") return Value{false};
        return std::unexpected(std::string("possible values: true, false"));
    case ValueKind::U16:
    case ValueKind::U32:
    case ValueKind::I64: {
        auto v = parse_i64(text);
        if (!v) return std::unexpected(v.error());
        if (kind == ValueKind::U16) return in_range<std::uint16_t>(*v);
        if (kind == ValueKind::U32) return in_range<std::uint32_t>(*v);
        return Value{*v};
    }
    case ValueKind::F32: {
        auto v = parse_f32(text);
        if (!v) return std::unexpected(v.error());
        return Value{*v};
    }
    }
    return std::unexpected(std::string("unknown value kind"));
}

}  // namespace tavik::cli
