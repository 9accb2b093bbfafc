#pragma once
// Fetching an update package: streamed into a private temporary folder and hashed for its
// signature on the way, with progress reported in pieces of at least 64 KiB.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tavik/error.hpp"
#include "tavik/update/minisign.hpp"

namespace tavik::desktop::updater {

inline constexpr std::string_view kUpdaterUserAgent = "tavik-updater/0.1.4";
inline constexpr std::uint64_t kProgressStep = 64 * 1024;

// Sums received bytes and hands them on once at least `step` bytes are together, and the rest
// at the end, so that a large package makes few events and their lengths still add up.
class ProgressCoalescer {
public:
    using Sink = std::function<void(std::uint64_t chunk_length)>;
    ProgressCoalescer(Sink sink, std::uint64_t step = kProgressStep) : sink_(std::move(sink)), step_(step) {}
    void add(std::uint64_t n);
    void flush();

private:
    Sink sink_;
    std::uint64_t step_;
    std::uint64_t pending_ = 0;
};

// The last segment of the address's path, when it is one safe file name: the name the package's
// trusted comment must carry.
Result<std::string> package_file_name(std::string_view url);

struct DownloadedPackage {
    std::filesystem::path file;
    update::Digest digest;  // BLAKE2b-512 of the bytes written, for the prehashed signature
};

struct PackageCallbacks {
    // chunk_length, and the Content-Length announced (nothing when missing or not a number).
    std::function<void(std::uint64_t, std::optional<std::uint64_t>)> progress;
    std::function<void()> finished;  // once, after the last progress call
};

// GET `url` with `Accept: application/octet-stream` and our user agent into `folder/<name>`.
// A status other than 2xx fails with "Download request failed with status: <status>".
boost::asio::awaitable<Result<DownloadedPackage>> download_package(std::string url, std::filesystem::path folder,
                                                                   PackageCallbacks callbacks);

}  // namespace tavik::desktop::updater
