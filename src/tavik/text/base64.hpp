#pragma once
// Standard Base64 (RFC 4648 alphabet, with padding) of any bytes.

#include <string>
#include <string_view>

namespace tavik::text {

std::string base64_encode(std::string_view bytes);

}  // namespace tavik::text
