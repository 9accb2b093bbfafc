#pragma once
// Asking the desktop update feed whether a release newer than this build is published.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tavik/error.hpp"

namespace tavik::desktop::updater {

struct FeedSettings {
    std::string endpoint;         // the release manifest's https address
    std::string public_key;       // Base64 of the minisign public-key file
    std::string current_version;  // this build's
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds total_timeout{30'000};
    std::size_t max_manifest = 1 << 20;
};

// "no update endpoint configured" / "no update public key configured" when a build setting is
// empty: the updater cannot be made.
Result<void> check_settings(const FeedSettings& settings);

struct AvailableUpdate {
    std::string version;
    std::string url;        // https
    std::string signature;  // the whole .minisig text
};

// The release for this platform when its version is newer than ours by semver precedence;
// nothing when it is the same or older (an old signed package never downgrades us). Fails when
// the feed cannot be read, the manifest or its version is malformed, the release names no
// package for this platform, or the package address is not https.
boost::asio::awaitable<Result<std::optional<AvailableUpdate>>> check_feed(FeedSettings settings);

}  // namespace tavik::desktop::updater
