#pragma once
// The update check every command runs before it starts: one yellow line on standard error when
// the download site (or its cached answer, younger than an hour) names a newer version. Nothing
// in it can stop the command.

#include <boost/asio/awaitable.hpp>

namespace tavik::update {

boost::asio::awaitable<void> silent_update_check();

}  // namespace tavik::update
