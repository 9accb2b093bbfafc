#pragma once
// The release manifest of the desktop update feed, our own format:
//
//     {"version":"0.1.5","notes":"…","pub_date":"…",
//      "platforms":{"x86_64-unknown-linux-gnu":{"url":"https://…/Tavik-0.1.5.tar.gz",
//                                              "signature":"untrusted comment: …\n…"}}}
//
// `notes` and `pub_date` may be left out; `signature` is the whole `.minisig` text of the package.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tavik/error.hpp"
#include "tavik/json/record.hpp"

namespace tavik::desktop::updater {

struct PlatformPackage {
    std::string url;
    std::string signature;
};
constexpr auto json_record(json::tag<PlatformPackage>) {
    return json::record<PlatformPackage>("PlatformPackage", json::required<&PlatformPackage::url>("url"),
                                         json::required<&PlatformPackage::signature>("signature"));
}

struct ReleaseManifest {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::map<std::string, PlatformPackage> platforms;
};
constexpr auto json_record(json::tag<ReleaseManifest>) {
    return json::record<ReleaseManifest>(
        "ReleaseManifest", json::required<&ReleaseManifest::version>("version"),
        json::optional_defaulted<&ReleaseManifest::notes>("notes", json::Absent::Skip),
        json::optional_defaulted<&ReleaseManifest::pub_date>("pub_date", json::Absent::Skip),
        json::required<&ReleaseManifest::platforms>("platforms"));
}

// The platform key of the packages this build can run.
#if defined(__aarch64__)
inline constexpr std::string_view kPlatform = "aarch64-unknown-linux-gnu";
#else
inline constexpr std::string_view kPlatform = "x86_64-unknown-linux-gnu";
#endif

Result<ReleaseManifest> parse_manifest(std::string_view text);

}  // namespace tavik::desktop::updater
