#pragma once
// The key of relayed payloads: the base64 text of a 32-byte AES-256-GCM key, kept in the secret
// store under "encryption_key" by the account's other devices and only read here.

#include <array>
#include <cstdint>
#include <string_view>

#include "tavik/error.hpp"

namespace tavik::seed {

class RelayEncryptor {
public:
    static constexpr std::size_t kKeySize = 32;

    // Decodes the key (standard base64 alphabet, padding optional, no blanks). Fails with the
    // decoder's complaint, or "AES-256 key must be 32 bytes, got N" for a key of another length.
    static Result<RelayEncryptor> create(std::string_view key_base64);

    const std::array<std::uint8_t, kKeySize>& key() const { return key_; }

private:
    explicit RelayEncryptor(const std::array<std::uint8_t, kKeySize>& key) : key_(key) {}
    std::array<std::uint8_t, kKeySize> key_;
};

}  // namespace tavik::seed
