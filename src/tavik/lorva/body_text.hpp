#pragma once
// A reply body as text: decoded by the charset its Content-Type names (UTF-8 when it names none
// or one that is not known), every malformed byte sequence replaced by U+FFFD.

#include <optional>
#include <string>
#include <string_view>

namespace tavik::lorva {

// The charset parameter of a Content-Type value ("text/plain; charset=\"GBK\"" gives "GBK").
std::optional<std::string> content_type_charset(std::string_view content_type);

std::string decode_body_text(std::string_view bytes, std::optional<std::string_view> content_type);

}  // namespace tavik::lorva
