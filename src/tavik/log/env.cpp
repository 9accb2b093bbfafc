/*
 * Copies an environment variable out as a string, treating a value that is not UTF-8 as unset.
 */
#include "tavik/log/env.hpp"

#include <cstdlib>

#include "tavik/text/utf8.hpp"

namespace tavik::log {

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    std::string_view s(v);
    if (!text::is_valid_utf8(s)) return std::nullopt;
    return std::string(s);
}

}  // namespace tavik::log
