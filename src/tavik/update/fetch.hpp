#pragma once
// Asking the program's download site for the newest version text (GET <base>/latest).

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tavik/error.hpp"

namespace tavik::update {

struct FetchLimits {
    std::chrono::milliseconds connect{3000};
    std::chrono::milliseconds total{5000};
};

// The trimmed body of a successful answer when it is an acceptable version text containing a
// "."; the time limits keep a dead or silent site from holding a command up. Runs on the
// caller's event loop (no thread of its own), so nothing of it outlives the awaiting command.
boost::asio::awaitable<Result<std::string>> fetch_latest_version_from(std::string base_url, FetchLimits limits = {});

// The same against the build's download site.
boost::asio::awaitable<Result<std::string>> fetch_latest_version(FetchLimits limits = {});

}  // namespace tavik::update
