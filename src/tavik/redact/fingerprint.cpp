// Key material is only ever logged as a short digest prefix and its length.

#include <openssl/sha.h>

#include <fmt/format.h>

#include "tavik/redact/redact.hpp"

namespace tavik::redact {

std::string fingerprint(std::string_view bytes) {
    if (bytes.empty()) return "fp=<empty> len=0";
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return fmt::format("fp={:02x}{:02x}{:02x}{:02x} len={}", digest[0], digest[1], digest[2], digest[3], bytes.size());
}

}  // namespace tavik::redact
