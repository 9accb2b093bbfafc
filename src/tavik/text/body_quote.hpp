#pragma once
// A peer's body quoted into an error text, a reply or a log field: whole when it is short, else
// its first bytes and how long it was. A peer decides how large its replies are; what we write
// about them must not grow with it (a 100 MB error page would otherwise become a 100 MB log line
// or reply).

#include <cstddef>
#include <string>
#include <string_view>

namespace tavik::text {

// How many bytes of a body an error text quotes.
inline constexpr std::size_t kQuotedBodyBytes = 2048;

// `body` when it has at most `limit` bytes; else its longest prefix of at most `limit` bytes that
// splits no UTF-8 character, then "… (N bytes)" with N the whole body's size.
std::string quote_body(std::string_view body, std::size_t limit = kQuotedBodyBytes);

}  // namespace tavik::text
