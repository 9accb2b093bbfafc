#pragma once
// Downloading an update file: a GET streamed into a file, each piece also handed to the caller
// (to feed a signature's hash) as it arrives, so the archive is never held in memory.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tavik/error.hpp"

namespace tavik::update {

struct DownloadLimits {
    std::chrono::milliseconds connect{10'000};
    // No byte (nor the reply's head) for this long ends the transfer; a slow but moving
    // download may take as long as it needs.
    std::chrono::milliseconds stall{30'000};
};

// GET `url` (redirects followed) into a new file `file` (0600). Errors: "download request
// failed" over the transport error, "download failed: HTTP <status> for <url>", "failed to read
// download response body" over the transport error, "failed to write archive to <file>" over the
// system error.
boost::asio::awaitable<Result<void>> download_to_file(std::string url, std::filesystem::path file,
                                                      std::function<void(std::string_view)> on_piece,
                                                      DownloadLimits limits = {});

}  // namespace tavik::update
