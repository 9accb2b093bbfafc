#pragma once
// Signatures in minisign's format, checked with libsodium's Ed25519: the only form accepted is
// the prehashed one ("ED": the signature is over the BLAKE2b-512 digest of the file), with the
// global signature over signature ‖ trusted comment.
//
//     auto key = TRY(parse_public_key(build::update_public_key()));
//     Prehash hash;  hash.update(piece); ...                     // while the file streams in
//     auto sig = TRY(parse_signature(minisig_text));
//     TRY(verify_signature(key, sig, hash.final(), "tavik-0.3.0-x86_64-unknown-linux-gnu.zip"));

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <sodium.h>

#include "tavik/error.hpp"

namespace tavik::update {

using KeyId = std::array<std::uint8_t, 8>;
using Digest = std::array<std::uint8_t, 64>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    std::array<std::uint8_t, 2> algorithm{};  // "ED" prehashed, "Ed" the legacy whole-file form
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// The base64 line of a public key, alone or inside a key file (after its untrusted comment).
Result<PublicKey> parse_public_key(std::string_view text);

// A key carried as Base64 of the whole public-key file text (the desktop's build setting).
Result<PublicKey> parse_encoded_public_key(std::string_view base64_text);

// A `.minisig` text: untrusted comment, signature line, trusted comment, global signature.
// "malformed signature file" for anything else.
Result<Signature> parse_signature(std::string_view text);

// BLAKE2b-512 fed in pieces, the digest a prehashed signature covers.
class Prehash {
public:
    Prehash();
    void update(std::string_view bytes);
    Digest final();

private:
    crypto_generichash_state state_{};
};

// Checks `sig` against `key` for a file with digest `digest` and name `file_name`, which the
// trusted comment must carry as its field "file:<name>" (so that an older signed archive cannot
// pass for another one). The error is one of: "unsupported signature algorithm", "signed by
// another key", "signature does not match the archive", "trusted comment signature does not
// match", "trusted comment does not name <file>".
Result<void> verify_signature(const PublicKey& key, const Signature& sig, const Digest& digest,
                              std::string_view file_name);

// The whole check of a downloaded file, as every updater of the program runs it: `minisig_text`
// parsed (anything above 64 KiB is no signature file), then verify_signature.
Result<void> verify_signature_text(const PublicKey& key, std::string_view minisig_text, const Digest& digest,
                                   std::string_view file_name);

}  // namespace tavik::update
