#pragma once
// application/x-www-form-urlencoded, the form every query string we build is written in.

#include <string>
#include <string_view>

namespace tavik::text {

// One key or value: ASCII letters, digits and *-._ kept, space as '+', every other byte as %XX
// with upper-case hex digits.
std::string form_encode(std::string_view text);

}  // namespace tavik::text
