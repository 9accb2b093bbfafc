#pragma once
// `tavik config add-to-path`, `clear-path` and `get-path`: the running program's folder in the
// login PATH of the user (~/.profile) or of the machine (/etc/profile.d). No daemon is involved.

#include <boost/asio/awaitable.hpp>

#include "tavik/error.hpp"

namespace tavik::dispatch {

// `add-to-path` (and `clear-path`, which is `remove` set).
boost::asio::awaitable<Result<void>> run_path_command(bool remove, bool system, bool dry_run);
// `get-path`: the folder and the program's entries of both scopes, whatever `--system` says.
boost::asio::awaitable<Result<void>> run_get_path_command();

}  // namespace tavik::dispatch
