/*
 * Turns relayed text into plaintext in stages: base64 decoding, splitting into nonce, ciphertext
 * and tag, AES-256-GCM opening, then a UTF-8 check. One base64 decoder serves both the key text in
 * create and the payloads in decrypt. Control enters at decrypt_relay_payload, which decrypts,
 * refuses or passes the text through. The stages must keep their order: open_sealed relies on
 * decrypt having checked the nonce length, and the UTF-8 check sees only bytes whose tag matched.
 * Failures travel as Result values, and decrypt logs its own at a single exit.
 */
#include "tavik/seed/relay_crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <optional>

#include "tavik/log/log.hpp"
#include "tavik/redact/redact.hpp"
#include "tavik/text/unicode.hpp"

namespace tavik::seed {

namespace {

constexpr std::string_view kCryptoTarget = "tavik::crypto";
constexpr std::size_t kRelayNonceLen = 12;
constexpr int kRelayTagLen = 16;

// '=' yields 0 just as 'A' does, so a caller must look at the character itself to tell padding
// from data.
std::optional<std::uint8_t> sextet(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<std::uint8_t>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<std::uint8_t>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0' + 52);
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == '=') return 0;
    return std::nullopt;
}

// A byte from 0x80 up is shown as the Latin-1 character of that code.
std::string shown_byte(unsigned char c) {
    if (c < 0x80) return std::string(1, static_cast<char>(c));
    std::string out;
    // 0xE9 becomes 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9, which keeps the error message valid
    // UTF-8.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
    return out;
}

// Frees the context on every exit from open_sealed. ctx is null when allocation failed, and
// EVP_CIPHER_CTX_free accepts null.
struct RelayCipher {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~RelayCipher() { EVP_CIPHER_CTX_free(ctx); }
};

// Takes the oldest entry of OpenSSL's error queue and drops the rest, so a later failure on this
// thread does not report a stale cause. An empty queue gives the fixed text.
std::string cipher_error_text() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "aead::Error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

// data must hold at least the nonce, or the subtraction for rest wraps around. For 30 bytes, rest
// is 18 and n is 2, so the ciphertext starts at 12 and the tag at 14.
Result<std::string> open_sealed(const std::array<std::uint8_t, RelayEncryptor::kKeySize>& key, std::string_view data) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t rest = data.size() - kRelayNonceLen;
    if (rest < static_cast<std::size_t>(kRelayTagLen)) return fail("Decryption failed: aead::Error");
    const std::size_t n = rest - kRelayTagLen;
    std::string plain(n, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    unsigned char tag[kRelayTagLen];
    std::copy_n(bytes + kRelayNonceLen + n, kRelayTagLen, tag);
    RelayCipher c;
    int len = 0;
    // The order matters: cipher first, then the nonce length, then key and nonce, and the tag
    // before the final call, which is where it is compared. The first failing step stops the
    // chain.
    bool ok = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kRelayNonceLen), nullptr) == 1 &&
              EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(), bytes) == 1 &&
              EVP_DecryptUpdate(c.ctx, out, &len, bytes + kRelayNonceLen, static_cast<int>(n)) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kRelayTagLen, tag) == 1 &&
              EVP_DecryptFinal_ex(c.ctx, out + len, &len) == 1;
    if (!ok) {
        // DecryptUpdate has already written plaintext before the tag is compared, so
        // unauthenticated output is wiped here.
        OPENSSL_cleanse(plain.data(), plain.size());
        return failf("Decryption failed: {}", cipher_error_text());
    }
    return plain;
}

// Byte offset of the first ill-formed UTF-8 sequence, if any.
std::optional<std::size_t> first_ill_formed(std::string_view s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto length = static_cast<std::int32_t>(s.size());
    for (std::int32_t i = 0; i < length;) {
        // U8_NEXT moves i past the sequence it reads, so the offset to report has to be saved
        // first.
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(p, i, length, c);
        if (c < 0) return static_cast<std::size_t>(start);
    }
    return std::nullopt;
}

}  // namespace

Result<std::string> relay_base64_decode(std::string_view text) {
    text = text::trim_white_space(text);
    // The length is judged first: a text of the wrong length fails as such, whatever it holds.
    if (text.size() % 4 != 0) return fail("Invalid base64 length");
    for (unsigned char c : text)
        if (!sextet(c)) return fail("Invalid base64 character: " + shown_byte(c));
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t g = 0; g < text.size(); g += 4) {
        std::uint8_t v[4];
        for (std::size_t k = 0; k < 4; ++k) v[k] = *sextet(static_cast<unsigned char>(text[g + k]));
        // "QUI=" gives 16, 20, 8, 0: the first byte is 64 | 1 = 65 ('A'), the second (320 | 2) &
        // 0xFF = 66 ('B'), and the third is skipped. The last two positions are tested separately,
        // so "QU=J" drops only its second byte.
        out += static_cast<char>((v[0] << 2) | (v[1] >> 4));
        if (text[g + 2] != '=') out += static_cast<char>(((v[1] << 4) | (v[2] >> 2)) & 0xFF);
        if (text[g + 3] != '=') out += static_cast<char>(((v[2] << 6) | v[3]) & 0xFF);
    }
    return out;
}

Result<RelayEncryptor> RelayEncryptor::create(std::string_view key_text) {
    std::string bytes = TRY(relay_base64_decode(key_text));
    if (bytes.size() != kKeySize) {
        const std::size_t got = bytes.size();
        // The decoded bytes are key material even at the wrong length, so both paths wipe them.
        OPENSSL_cleanse(bytes.data(), bytes.size());
        return failf("AES-256 key must be 32 bytes, got {}", got);
    }
    std::array<std::uint8_t, kKeySize> key{};
    std::copy_n(bytes.begin(), kKeySize, key.begin());
    OPENSSL_cleanse(bytes.data(), bytes.size());
    TLOG_DEBUG(kCryptoTarget, "relay encryptor initialized",
               {"key", redact::fingerprint(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()))});
    return RelayEncryptor(key);
}

RelayEncryptor::~RelayEncryptor() { OPENSSL_cleanse(key_.data(), key_.size()); }

Result<std::string> RelayEncryptor::decrypt(std::string_view payload_text) const {
    // The lambda gives every early return, including those inside TRY, one common exit where the
    // warning is logged.
    auto attempt = [&]() -> Result<std::string> {
        const std::string data = TRY(relay_base64_decode(payload_text));
        if (data.size() < kRelayNonceLen) return fail("Encrypted data too short (< 12 bytes nonce)");
        std::string plain = TRY(open_sealed(key_, data));
        TLOG_DEBUG(kCryptoTarget, "payload decrypted", {"op", "decrypt"}, {"encrypted_len", data.size()},
                   {"plaintext_len", plain.size()});
        // This runs after the debug line, so a payload that opens but is not UTF-8 logs both a
        // success and a warning.
        if (auto bad = first_ill_formed(plain))
            return failf("Invalid UTF-8: invalid utf-8 sequence from index {}", *bad);
        return plain;
    };
    auto plain = attempt();
    if (!plain)
        TLOG_WARN(kCryptoTarget, "failed to decrypt RELAY payload, discarding", {"op", "decrypt"},
                  {"error", plain.error().message()});
    return plain;
}

Result<std::string> decrypt_relay_payload(const RelayEncryptor* encryptor, std::string_view text, bool encrypted) {
    if (encryptor) return encryptor->decrypt(text);
    if (encrypted) return fail("Received encrypted RELAY but no key available. Please sync encryption key.");
    return std::string(text);
}

}  // namespace tavik::seed
