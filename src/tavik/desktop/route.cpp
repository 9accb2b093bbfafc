/*
 * Reduces a page address to its route in two steps, first cutting out the path, then dropping one
 * language prefix.
 */
#include "tavik/desktop/route.hpp"

namespace tavik::desktop {
namespace {

std::string_view path_of(std::string_view address) {
    if (auto scheme = address.find("://"); scheme != std::string_view::npos) {
        address.remove_prefix(scheme + 3);
        // A query or fragment may follow the host directly, without any slash.
        auto slash = address.find_first_of("/?#");
        address = slash == std::string_view::npos ? std::string_view{} : address.substr(slash);
    }
    if (auto end = address.find_first_of("?#"); end != std::string_view::npos) address = address.substr(0, end);
    return address;
}

}  // namespace

std::optional<std::string> route_of_url(std::string_view address) {
    std::string_view path = path_of(address);
    if (path.empty() || path == "/") return std::nullopt;
    if (path.size() > 1 && path.front() == '/') path.remove_prefix(1);
    if (path == "en" || path == "zh") return std::nullopt;
    // The slash is part of the match, so "/english" stays "english", and "/en/chats" gives
    // "chats".
    if (path.size() >= 3 && (path.starts_with("en/") || path.starts_with("zh/"))) {
        path.remove_prefix(3);
        if (path.empty()) return std::nullopt;
    }
    return std::string(path);
}

}  // namespace tavik::desktop
