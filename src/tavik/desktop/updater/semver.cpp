/*
 * Parses versions strictly and orders them by precedence. Parsing cuts the text from the right,
 * first the build, then the pre-release, and leaves a core of three numbers; the first part that
 * breaks a rule makes the whole result empty. The comparison relies on those rules, above all on
 * numeric identifiers having no leading zeros, so it should be given parsed values.
 */
#include "tavik/desktop/updater/semver.hpp"

#include <algorithm>
#include <charconv>

namespace tavik::desktop::updater {
namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

std::optional<std::uint64_t> numeric_part(std::string_view s) {
    // "0" passes and "01" does not.
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // A number above the 64-bit range, such as 18446744073709551616, is refused here and not
    // wrapped.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return n;
}

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    while (true) {
        std::size_t dot = s.find('.');
        // Empty parts are kept: "a..b" gives three parts and an empty text gives one. The callers'
        // character checks then refuse them, which is how "1.0.0-" and "1.2." fail.
        parts.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos) return parts;
        s.remove_prefix(dot + 1);
    }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    // The build is cut off first because it may hold dashes: in 1.0.0+a-b the dash starts no
    // pre-release. For 0.2.0-rc.1+b5 the build is b5, the identifiers are rc and 1, and 0.2.0
    // remains.
    if (std::size_t plus = text.find('+'); plus != std::string_view::npos) {
        std::string_view build = text.substr(plus + 1);
        for (auto id : split_dots(build))
            if (!identifier_chars(id)) return std::nullopt;
        v.build = std::string(build);
        text = text.substr(0, plus);
    }
    // The first dash ends the core; later ones belong to the identifiers, so 1.0.0-rc-1 has the
    // single identifier rc-1.
    if (std::size_t dash = text.find('-'); dash != std::string_view::npos) {
        for (auto id : split_dots(text.substr(dash + 1))) {
            if (!identifier_chars(id)) return std::nullopt;
            if (all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
            v.pre.emplace_back(id);
        }
        text = text.substr(0, dash);
    }
    auto core = split_dots(text);
    if (core.size() != 3) return std::nullopt;
    auto major = numeric_part(core[0]), minor = numeric_part(core[1]), patch = numeric_part(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
    // The first differing number decides: 0.9.9 against 0.10.0 stops at the minor parts, 9 below
    // 10.
    for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}})
        if (x != y) return x < y ? -1 : 1;
    // A release outranks every pre-release of the same version.
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
    for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
        const std::string& x = a.pre[i];
        const std::string& y = b.pre[i];
        // Identifiers stay text, as a numeric one may have more digits than 64 bits hold. rc.2
        // ranks below rc.10 because 2 is the shorter number.
        const bool xn = all_digits(x), yn = all_digits(y);
        if (xn && yn) {
            // Equal-length digit strings without leading zeros compare as numbers do.
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
            if (x != y) return x < y ? -1 : 1;
        } else if (xn != yn) {
            return xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
        } else if (x != y) {
            // Compared by character code, so capital letters rank below small ones.
            return x < y ? -1 : 1;
        }
    }
    // All shared identifiers are equal here, so the longer list wins: alpha ranks below alpha.1.
    if (a.pre.size() == b.pre.size()) return 0;
    return a.pre.size() < b.pre.size() ? -1 : 1;
}

}  // namespace tavik::desktop::updater
