#pragma once
// Version texts of the program and of the download site.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavik::update {

struct VersionTriple {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    auto operator<=>(const VersionTriple&) const = default;
};

// The version of this program, "0.2.0".
std::string current_version();

// Lenient: parts between dots that are not plain unsigned 32-bit numbers are dropped; one to
// three numbers kept fill (major, minor, patch), anything else gives (0, 0, 0). Never fails.
VersionTriple parse_version(std::string_view text);

bool is_newer_version(std::string_view candidate, std::string_view current);

// What the program accepts from the download site (and its cache) as a version text:
// 1 to 32 characters of letters, digits, '.', '+' and '-'. Anything else is not shown or stored.
bool is_acceptable_version_text(std::string_view text);

}  // namespace tavik::update
