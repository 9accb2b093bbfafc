#pragma once
// Naming the app an `app` command works on: the target argument or the answer to a prompt, then
// the app id, which is the target itself when it is all ASCII digits and otherwise the one app of
// the store list whose name is exactly the target.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavik/error.hpp"
#include "tavik/json/value.hpp"

namespace tavik::dispatch {

boost::asio::awaitable<Result<std::string>> prompt_app_target(std::optional<std::string> target);

// The items of a store list reply: the first present of /page/content, /data/records, /data,
// records, items, when it is an array.
std::vector<json::Value> store_list_items(const json::Value& reply);
// The id of the one item named exactly `target`; the not-found or ambiguous error otherwise.
Result<std::string> match_app_name(const std::vector<json::Value>& items, std::string_view target);

boost::asio::awaitable<Result<std::string>> resolve_app_target(std::uint16_t port, std::string target);

}  // namespace tavik::dispatch
