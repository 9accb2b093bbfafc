/*
 * Hashes dependencies as a set: order and repeats do not change the result, and an empty list
 * gives the SHA-256 of no bytes.
 */
#include "tavik/pyapp/deps_hash.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <vector>

namespace tavik::pyapp {

std::string deps_hash_hex(std::span<const std::string> dependencies) {
    std::vector<std::string> sorted(dependencies.begin(), dependencies.end());
    std::ranges::sort(sorted);
    // unique only drops equal neighbours, hence the sort first.
    auto dup = std::ranges::unique(sorted);
    sorted.erase(dup.begin(), dup.end());

    std::string joined;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        // The separator keeps "ab", "c" apart from "a", "bc".
        if (i) joined.push_back('\n');
        joined += sorted[i];
    }
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);

    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * SHA256_DIGEST_LENGTH);
    for (unsigned char b : digest) {
        // High half first: 0xA7 gives a7.
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
    }
    return out;
}

}  // namespace tavik::pyapp
