#pragma once
// Asking the program's download site for the newest version text (GET <base>/latest).

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tavik/error.hpp"

namespace tavik::update {

struct FetchLimits {
    std::chrono::milliseconds connect{3000};
    std::chrono::milliseconds total{5000};
};

// Blocking. The trimmed body of a successful answer when it is an acceptable version text
// containing a "."; the time limits keep a dead or silent site from holding a command up.
Result<std::string> fetch_latest_version_from(std::string_view base_url, FetchLimits limits = {});

// The same against the build's download site, run on a thread of its own so that the caller's
// event loop keeps going.
boost::asio::awaitable<Result<std::string>> fetch_latest_version();

}  // namespace tavik::update
