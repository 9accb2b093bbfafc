#pragma once

#include <boost/asio/awaitable.hpp>

#include "tavik/app/command_line.hpp"
#include "tavik/error.hpp"

namespace tavik::app {

// The silent update check (except for `update` and `start --detach`), then the command.
boost::asio::awaitable<Result<int>> async_main(Cli cli);

}  // namespace tavik::app
