#pragma once
// Looking up a header by name in any list of {name, value} pairs: the local server's messages,
// the outbound client's replies and the daemon client's replies all keep their headers as such
// a list, in received order.

#include <optional>
#include <string_view>

#include "tavik/text/ascii.hpp"

namespace tavik::text {

// The value of the first header whose name equals `name` apart from ASCII case.
template <class Headers>
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
    for (const auto& h : headers)
        if (iequals(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

}  // namespace tavik::text
