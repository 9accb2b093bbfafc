#pragma once
// Payloads relayed between the user's devices may be encrypted with a key the devices share:
// the base64 text of 32 bytes, kept in the secret store under "encryption_key" (placed there from
// outside; the daemon only reads it). An encrypted payload is the base64 text of
// nonce (12 bytes) ‖ AES-256-GCM ciphertext ‖ tag (16 bytes), with empty associated data.
//
//     auto enc = seed::RelayEncryptor::create(key_text);      // "AES-256 key must be 32 bytes, got 16"
//     auto plain = seed::decrypt_relay_payload(enc ? &*enc : nullptr, payload_text, encrypted_flag);
//
// The base64 decoder is the lenient one the other devices use: White_Space around the text is
// ignored, "=" counts as zero bits anywhere, leftover bits need not be zero.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "tavik/error.hpp"

namespace tavik::seed {

// The decoded bytes; "Invalid base64 length" or "Invalid base64 character: <c>".
Result<std::string> relay_base64_decode(std::string_view text);

class RelayEncryptor {
public:
    static constexpr std::size_t kKeySize = 32;

    static Result<RelayEncryptor> create(std::string_view key_text);
    RelayEncryptor(const RelayEncryptor&) = default;
    RelayEncryptor& operator=(const RelayEncryptor&) = default;
    ~RelayEncryptor();

    // The plaintext of one encrypted payload text. Every failure is logged (WARN "failed to
    // decrypt RELAY payload, discarding", target tavik::crypto) before it is returned.
    Result<std::string> decrypt(std::string_view payload_text) const;

private:
    explicit RelayEncryptor(const std::array<std::uint8_t, kKeySize>& key) : key_(key) {}
    std::array<std::uint8_t, kKeySize> key_;
};

// With a key every text is decrypted, whatever the flag says. Without one, a flagged payload
// fails with "Received encrypted RELAY but no key available. Please sync encryption key." (not
// logged here) and an unflagged one comes back unchanged.
Result<std::string> decrypt_relay_payload(const RelayEncryptor* encryptor, std::string_view text, bool encrypted);

}  // namespace tavik::seed
