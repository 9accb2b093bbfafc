#pragma once
// `tavik config` language and default-model commands: they work on config.toml alone, without a
// daemon.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tavik/error.hpp"

namespace tavik::dispatch {

boost::asio::awaitable<Result<void>> run_get_lang();
boost::asio::awaitable<Result<void>> run_set_lang(std::optional<std::string> lang);
boost::asio::awaitable<Result<void>> run_get_default_model();
boost::asio::awaitable<Result<void>> run_set_default_model(std::optional<std::string> model);
boost::asio::awaitable<Result<void>> run_unset_default_model();

}  // namespace tavik::dispatch
