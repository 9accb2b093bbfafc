/*
 * Takes the shortest round-trip digits from std::to_chars and lays them out anew, with the place
 * of the decimal point choosing between plain and exponent form. No terminating NUL is written, so
 * callers must use the returned length.
 */
#include "tavik/json/number_format.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace tavik::json {

std::size_t format_f64(double v, char* out) {
    char* p = out;
    // signbit, unlike a comparison with zero, also catches -0.0, which comes out as "-0.0".
    if (std::signbit(v)) {
        *p++ = '-';
        v = -v;
    }
    if (v == 0.0) {
        // NOLINTNEXTLINE(bugprone-not-null-terminated-result): the length is returned, no NUL written
        std::memcpy(p, "0.0", 3);
        return static_cast<std::size_t>(p - out) + 3;
    }
    if (!std::isfinite(v)) {
        const char* t = std::isnan(v) ? "NaN" : "inf";
        std::memcpy(p, t, 3);
        return static_cast<std::size_t>(p - out) + 3;
    }
    // Shortest round-trip digits in scientific form: d[.ddd]e[-]x
    char sci[40];
    auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    char* e = static_cast<char*>(std::memchr(sci, 'e', static_cast<std::size_t>(res.ptr - sci)));
    char digits[20];
    int length = 0;
    for (char* q = sci; q < e; ++q)
        if (*q != '.') digits[length++] = *q;
    int exp10 = 0;
    // from_chars accepts a minus but no plus, so the '+' of "1e+16" is stepped over.
    std::from_chars(e + 1 + (e[1] == '+'), res.ptr, exp10);
    // The number is 0.d1d2...dn * 10^kk, i.e. 10^(kk-1) <= v < 10^kk.
    const int kk = exp10 + 1;
    const int k = kk - length;  // digits * 10^k
    // 1500.0 has digits "15" and kk 4, so k is 2: two zeros and ".0" follow. 1e16 has kk 17 and
    // takes the exponent form.
    if (0 <= k && kk <= 16) {
        std::memcpy(p, digits, static_cast<std::size_t>(length));
        p += length;
        for (int i = length; i < kk; ++i) *p++ = '0';
        *p++ = '.';
        *p++ = '0';
    } else if (0 < kk && kk <= 16) {
        std::memcpy(p, digits, static_cast<std::size_t>(kk));
        p += kk;
        *p++ = '.';
        std::memcpy(p, digits + kk, static_cast<std::size_t>(length - kk));
        p += length - kk;
    } else if (-5 < kk && kk <= 0) {
        *p++ = '0';
        *p++ = '.';
        // 0.001 has kk -2: two zeros after the point, then the digit. 1e-6 has kk -5 and becomes
        // "1e-6".
        for (int i = kk; i < 0; ++i) *p++ = '0';
        std::memcpy(p, digits, static_cast<std::size_t>(length));
        p += length;
    } else {
        *p++ = digits[0];
        if (length > 1) {
            *p++ = '.';
            std::memcpy(p, digits + 1, static_cast<std::size_t>(length - 1));
            p += length - 1;
        }
        *p++ = 'e';
        p = std::to_chars(p, p + 8, kk - 1).ptr;
    }
    return static_cast<std::size_t>(p - out);
}

std::string format_f64(double v) {
    char buf[40];
    return std::string(buf, format_f64(v, buf));
}

}  // namespace tavik::json
