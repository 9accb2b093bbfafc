/*
 * Reads version texts into three numbers and compares those, so 0.10.0 ranks above 0.2.0. Parsing
 * accepts any text, while is_acceptable_version_text is a separate check of length and characters
 * that does not ask for a number.
 */
#include "tavik/update/version.hpp"

#include <charconv>
#include <optional>
#include <vector>

#include "tavik/build_info.hpp"
#include "tavik/text/ascii.hpp"

namespace tavik::update {

namespace {

// from_chars takes no leading '+', so one is removed by hand.
std::optional<std::uint32_t> read_part(std::string_view part) {
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    // The whole part must be a number: "3-beta" stops at '-' and 4294967296 overflows, and both
    // are dropped.
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    return v;
}

}  // namespace

std::string current_version() { return std::string(tavik::build::kVersion); }

VersionTriple parse_version(std::string_view text) {
    text = text::trim(text, text::kAsciiSpace);
    std::vector<std::uint32_t> kept;
    size_t start = 0;
    while (true) {
        size_t dot = text.find('.', start);
        auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // A dropped part leaves no gap, so later numbers move up: "V1.2.3" gives (2, 3, 0).
        if (auto v = read_part(part)) kept.push_back(*v);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    switch (kept.size()) {
    case 1:
        return {kept[0], 0, 0};
    case 2:
        return {kept[0], kept[1], 0};
    case 3:
        return {kept[0], kept[1], kept[2]};
    // No number or more than three gives (0, 0, 0), which is newer than nothing.
    default:
        return {};
    }
}

bool is_newer_version(std::string_view candidate, std::string_view current) {
    return parse_version(candidate) > parse_version(current);
}

bool is_acceptable_version_text(std::string_view text) {
    if (text.empty() || text.size() > 32) return false;
    for (char c : text) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '+' ||
                  c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace tavik::update
