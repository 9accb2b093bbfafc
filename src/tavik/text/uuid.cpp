/*
 * Fills 16 bytes from getrandom, stamps the version and variant bits over them and prints them as
 * lower-case hex, with fresh bits for each call of either public function.
 */
#include "tavik/text/uuid.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace tavik::text {

namespace {

std::array<std::uint8_t, 16> uuid_random_bits() {
    std::array<std::uint8_t, 16> b{};
    std::size_t got = 0;
    while (got < b.size()) {
        // A short read or a signal leaves bytes unfilled, so each pass asks only for what is still
        // missing.
        ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
        if (n > 0)
            got += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EINTR)
            break;  // cannot happen for 16 bytes once the pool is ready
    }
    // The masks keep the remaining random bits: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF in
    // the next line.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return b;
}

std::string uuid_hex_of(const std::array<std::uint8_t, 16>& b, bool hyphens) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
        if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) out.push_back('-');
        out.push_back(kDigits[b[i] >> 4]);
        out.push_back(kDigits[b[i] & 0x0F]);
    }
    return out;
}

}  // namespace

std::string uuid_v4() { return uuid_hex_of(uuid_random_bits(), true); }
std::string uuid_v4_hex() { return uuid_hex_of(uuid_random_bits(), false); }

}  // namespace tavik::text
