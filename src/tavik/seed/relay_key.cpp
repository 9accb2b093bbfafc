/*
 * Turns base64 key text into a RelayEncryptor holding exactly 32 bytes, using libsodium's strict
 * decoder. Padding is removed and checked first, since the decoder variant in use accepts none.
 */
#include "tavik/seed/relay_key.hpp"

#include <sodium.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tavik/log/log.hpp"
#include "tavik/redact/redact.hpp"

namespace tavik::seed {

Result<RelayEncryptor> RelayEncryptor::create(std::string_view key_base64) {
    if (sodium_init() < 0) return fail("the crypto library cannot be initialised");
    // Padding is optional; when given it must complete the last group of four.
    std::string_view digits = key_base64;
    std::size_t pad = 0;
    // At most two '=' are taken off; a third stays in digits and is refused by the decoder.
    while (!digits.empty() && digits.back() == '=' && pad < 2) {
        digits.remove_suffix(1);
        ++pad;
    }
    // Rounded up to a spare group: 43 digits give 10 * 3 + 3 = 33 bytes for a 32-byte key.
    std::vector<unsigned char> bytes(digits.size() / 4 * 3 + 3);
    std::size_t len = 0;
    const char* end = nullptr;
    // Given an end pointer, the decoder can stop early at a foreign character and still return 0,
    // so end must also be the end of the digits.
    if ((pad > 0 && key_base64.size() % 4 != 0) ||
        sodium_base642bin(bytes.data(), bytes.size(), digits.data(), digits.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
        end != digits.data() + digits.size())
        return fail("Invalid base64 key text");
    if (len != kKeySize) return failf("AES-256 key must be 32 bytes, got {}", len);
    std::array<std::uint8_t, kKeySize> key{};
    std::copy_n(bytes.begin(), kKeySize, key.begin());
    sodium_memzero(bytes.data(), bytes.size());
    TLOG_DEBUG("tavik::crypto", "relay encryptor initialized",
               {"key", redact::fingerprint(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()))});
    return RelayEncryptor(key);
}

}  // namespace tavik::seed
