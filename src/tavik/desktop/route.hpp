#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavik::desktop {

// The route a page address shows, without its language prefix: "/en/chats" → "chats",
// "/zh/apps/settings" → "apps/settings"; nothing for "/", "/en", "/zh/". Works on the path of a
// full address too (query and fragment dropped).
std::optional<std::string> route_of_url(std::string_view address);

}  // namespace tavik::desktop
