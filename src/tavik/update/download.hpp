#pragma once
// Downloading an update file: a GET streamed into a file, each piece also handed to the caller
// (to feed a signature's hash) as it arrives, so the archive is never held in memory.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavik/error.hpp"

namespace tavik::update {

struct DownloadLimits {
    std::chrono::milliseconds connect{10'000};
    // No byte (nor the reply's head) for this long ends the transfer; a slow but moving
    // download may take as long as it needs.
    std::chrono::milliseconds stall{30'000};
};

// What a caller learns of the reply before its body.
struct DownloadHead {
    int status = 0;
    std::optional<std::uint64_t> content_length;  // a Content-Length that is a decimal number
};

struct DownloadRequest {
    std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
    // Called once with the reply's head, before its status is judged: an error ends the download
    // with that error as it is (a caller with texts of its own for a refused status).
    std::function<Result<void>(const DownloadHead&)> on_head;
};

// GET `url` (redirects followed) into a new file `file` (0600). Errors: "download request
// failed" over the transport error, "download failed: HTTP <status> for <url>", "failed to read
// download response body" over the transport error, "failed to write archive to <file>" over the
// system error.
boost::asio::awaitable<Result<void>> download_to_file(std::string url, std::filesystem::path file,
                                                      std::function<void(std::string_view)> on_piece,
                                                      DownloadLimits limits = {}, DownloadRequest request = {});

}  // namespace tavik::update
