/*
 * Converts between text and numbers without depending on the locale. Each parser strips or
 * inspects the sign, checks the whole text against a strict grammar, and only then lets from_chars
 * compute the value, so trailing characters and blanks are refused. The 32-bit parser narrows the
 * 64-bit result. Formatting goes the other way: it takes the shortest scientific digits and moves
 * the decimal point by hand.
 */
#include "tavik/text/numbers.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "tavik/text/ascii.hpp"

namespace tavik::text {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) {
    // Without this a bare "+" would pass, since nothing is left after the sign.
    if (s.empty()) return false;
    for (char c : s)
        if (!is_digit(c)) return false;
    return true;
}

// The decimal grammar of a float without its sign: digits, an optional fraction, an optional
// exponent; at least one digit before or after the point.
bool decimal_float_form(std::string_view s) {
    std::size_t i = 0;
    std::size_t int_digits = 0, frac_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
    }
    // Stops "." and "e5", which have no digit in front of the exponent.
    if (int_digits + frac_digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    // Anything left over refuses the text: "1.5f" stops at index 3 of 4.
    return i == s.size();
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    // Only one "+" was removed, so "++5" still has a sign here and is refused.
    if (!all_digits(text)) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Digits alone can still overflow: 18446744073709551616 is one past the maximum and sets ec.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

std::optional<std::uint32_t> parse_unsigned32(std::string_view text) {
    auto v = parse_unsigned(text);
    // 4294967296 fits the 64-bit parse but is one too large here.
    if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

std::optional<std::int64_t> parse_signed(std::string_view text) {
    std::string_view digits = text;
    // Only the grammar check drops the minus. The conversion keeps it, because the magnitude of
    // -9223372036854775808 does not fit a positive int64.
    if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
    if (!all_digits(digits)) return std::nullopt;
    // from_chars takes the "-" itself but not a "+".
    std::string_view number = text.starts_with('+') ? digits : text;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
    if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return v;
}

bool is_float_text(std::string_view text) {
    if (text.starts_with('+') || text.starts_with('-')) text.remove_prefix(1);
    return iequals(text, "inf") || iequals(text, "infinity") || iequals(text, "nan") || decimal_float_form(text);
}

std::optional<float> parse_float32(std::string_view text) {
    bool negative = false;
    std::string_view body = text;
    if (body.starts_with('+') || body.starts_with('-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (iequals(body, "inf") || iequals(body, "infinity"))
        return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    if (iequals(body, "nan"))
        return negative ? -std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::quiet_NaN();
    // For "--1" the body is "-1", which from_chars would accept; the grammar refuses the second
    // sign.
    if (!decimal_float_form(body)) return std::nullopt;
    float v = 0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
    if (end != body.data() + body.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Beyond float's range: too large is an infinity, too small is zero. Double tells which,
        // unless it is out of range too; then the exponent's sign does.
        double wide = 0;
        // On a range error v is left unset, so the text is read again as a double: 1e50 is above 1
        // and becomes infinity, 1e-50 is below and becomes zero.
        auto r = std::from_chars(body.data(), body.data() + body.size(), wide, std::chars_format::general);
        const auto e = body.find_first_of("eE");
        const bool small_exponent = e != std::string_view::npos && body.substr(e + 1).starts_with('-');
        const bool huge = r.ec == std::errc() ? std::fabs(wide) > 1.0 : !small_exponent;
        v = huge ? std::numeric_limits<float>::infinity() : 0.0f;
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    // The body was parsed without its sign, so it is applied here, to infinities and zeros too;
    // "-0" gives negative zero.
    return negative ? -v : v;
}

std::string format_float32(float value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // The shortest digits come from the scientific form ("3e+10", "1.5e-07"); they are then
    // written out in plain notation, so large values show no digits beyond those.
    char buf[64];
    // With no precision given, to_chars writes the fewest digits that read back to the same float.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    if (ec != std::errc()) return "NaN";
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    std::string out;
    if (sci.starts_with('-')) {
        out = "-";
        sci.remove_prefix(1);
    }
    const std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exp10 = 0;
    std::string_view exp_text = sci.substr(e + 1);
    // from_chars accepts a minus but not a plus, so "+10" must lose its sign first.
    if (exp_text.starts_with('+')) exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
    // The value is 0.d1d2d3… × 10^(exp10 + 1).
    const int point = exp10 + 1;
    if (point <= 0) {
        // 1.5e-07 has digits "15" and point -6: six zeros follow "0.", giving 0.00000015.
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        // 3e+10 has one digit and point 11, so ten zeros are added.
        out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        // 1.2325e+02 has digits "12325" and point 3, giving 123.25.
        out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

}  // namespace tavik::text
