#pragma once
// Handing addresses and folders to the desktop: `xdg-open`, found on PATH as the shell finds its
// other programs and started detached, so the page never waits for the handler and the handler
// outlives nothing of ours.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tavik/error.hpp"

namespace tavik::desktop::modules {

// Starts the desktop's handler for one argument.
using Opener = std::function<Result<void>(const std::string& target)>;

// xdg-open from `path_list` (absolute entries only), spawned detached.
Opener xdg_opener(std::string path_list);

// Whether `url` passes the URL scope: no deny entry and some allow entry ({"url": pattern})
// matches the whole address with its scheme lower-cased, "*" spanning any characters.
bool url_in_scope(std::string_view url, const std::vector<std::string_view>& allow,
                  const std::vector<std::string_view>& deny);

// The schemes a link or `shell open` may hand to the desktop: http, https, mailto, tel.
bool is_external_address(std::string_view url);

// "url not allowed by scope: <url>".
std::string url_not_allowed(std::string_view url);

}  // namespace tavik::desktop::modules
