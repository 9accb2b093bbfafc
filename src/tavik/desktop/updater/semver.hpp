#pragma once
// Semantic versions (major.minor.patch, an optional pre-release, an optional build) and their
// precedence: the feed's version is compared with ours by these rules alone, so "0.1.10" is
// newer than "0.1.9" and "0.2.0-rc.1" older than "0.2.0".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::desktop::updater {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;  // dot-separated identifiers; empty: a release
    std::string build;             // after "+"; takes no part in precedence
};

// Strict: no leading "v", no leading zeros in numeric parts, no empty identifiers.
std::optional<SemVer> parse_semver(std::string_view text);

// Negative, zero or positive as `a` has lower, equal or higher precedence than `b`.
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace tavik::desktop::updater
