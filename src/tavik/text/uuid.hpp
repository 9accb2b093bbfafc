#pragma once
// Random version-4 UUIDs (RFC 4122) from the kernel's random source.

#include <string>

namespace tavik::text {

// "1b4e28ba-2fa1-4d2b-a3b4-5c6d7e8f9012": 36 lower-case characters with hyphens.
std::string uuid_v4();
// The same 128 bits as 32 lower-case hex digits without hyphens (for temporary file names).
std::string uuid_v4_hex();

}  // namespace tavik::text
