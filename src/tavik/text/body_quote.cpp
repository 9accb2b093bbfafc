/*
 * Shortens an over-long body and appends its full size, so the result can exceed `limit` by that
 * suffix.
 */
#include "tavik/text/body_quote.hpp"

#include <fmt/format.h>

#include "tavik/text/utf8.hpp"

namespace tavik::text {

std::string quote_body(std::string_view body, std::size_t limit) {
    if (body.size() <= limit) return std::string(body);
    return fmt::format("{}… ({} bytes)", truncate_utf8(body, limit), body.size());
}

}  // namespace tavik::text
