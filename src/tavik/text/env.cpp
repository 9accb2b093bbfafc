/*
 * Copies an environment variable into an owned string, treating unset and non-UTF-8 values alike
 * as absent.
 */
#include "tavik/text/env.hpp"

#include <cstdlib>

#include "tavik/text/utf8.hpp"

namespace tavik::text {

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

}  // namespace tavik::text
