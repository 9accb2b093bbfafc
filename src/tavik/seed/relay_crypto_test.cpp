/*
 * Checks the base64 decoder, key loading and payload decryption through the public functions, with
 * tables of inputs and expected results. The helpers base64 and seal build payloads by calling
 * OpenSSL directly, so the code under test is compared with an independent encoder and cipher. In
 * each table one string field serves as the expected output or the expected error, depending on
 * the row.
 */
#include "tavik/seed/relay_crypto.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

namespace tavik::seed {
namespace {

const std::string kKeyBytes = "0123456789abcdef0123456789abcdef";
// The 44-character base64 text of kKeyBytes, ending in one '='. Both constants must change
// together, since seal uses the bytes and the encryptor is built from the text.
const std::string kKeyText = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";

std::string base64(std::string_view bytes) {
    // Sized for whole groups: 16 bytes need 4 * (18 / 3) = 24 characters. EVP_EncodeBlock also
    // writes a terminating zero, which lands on the string's own terminator and is not counted in
    // n.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// nonce ‖ ciphertext ‖ tag, as the account's other devices send it (before base64).
std::string seal(std::string_view plain, std::string_view key = kKeyBytes) {
    std::string nonce = "nonce-12byte";
    // "hi" makes 12 + 2 + 16 = 30 bytes, with the zeros as room for ciphertext and tag.
    std::string out = nonce + std::string(plain.size() + 16, '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), bytes);
    EVP_EncryptUpdate(ctx, bytes + 12, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                      static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, bytes + 12 + len, &len);
    // The tag exists only once EncryptFinal has run, so it is fetched last and written right
    // behind the ciphertext.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, bytes + 12 + plain.size());
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

TEST(RelayCrypto, LenientBase64) {
    struct Case {
        std::string text;
        std::string bytes;  // or the error text
        bool ok;
    };
    const Case cases[] = {
        {"QQ==", "A", true},
        {"QUI=", "AB", true},
        {"====", std::string(1, '\0'), true},
        {"", "", true},
        {" \u3000QUI=\n", "AB", true},          // Unicode White_Space around it
        {"QU=J", "A\x09", true},                // "=" is zero bits anywhere; the third byte skipped
        {"-", "Invalid base64 length", false},  // the length is judged before the characters
        {"QUI-", "Invalid base64 character: -", false},
        {"QU_=", "Invalid base64 character: _", false},
        {"QU\xe9=", "Invalid base64 character: \xc3\xa9", false},
        {"QUI", "Invalid base64 length", false},
    };
    // The string constructor stops at a zero byte in a literal, which is why the "====" row builds
    // its one-byte result by count.
    for (const auto& c : cases) {
        auto got = relay_base64_decode(c.text);
        if (c.ok) {
            ASSERT_TRUE(got) << c.text << ": " << got.error().message();
            EXPECT_EQ(*got, c.bytes) << c.text;
        } else {
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error().message(), c.bytes) << c.text;
        }
    }
}

TEST(RelayCrypto, KeyText) {
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
    };
    // The 43-character rows have a remainder of 3 modulo 4 and fail on length even when they hold
    // a '-'. With '=' added, the same text reaches 44 characters and fails on the '-' instead.
    // Empty text decodes without error and is refused only by the key size.
    const Case cases[] = {
        {kKeyText, ""},
        {kKeyText + "\r\n", ""},
        {kKeyText.substr(0, 43), "Invalid base64 length"},
        {"MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZW-", "Invalid base64 length"},
        {base64(kKeyBytes.substr(0, 16)), "AES-256 key must be 32 bytes, got 16"},
        {"MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZW-=", "Invalid base64 character: -"},
        {"", "AES-256 key must be 32 bytes, got 0"},
    };
    for (const auto& c : cases) {
        auto enc = RelayEncryptor::create(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(enc) << c.text << ": " << enc.error().message();
        } else {
            ASSERT_FALSE(enc) << c.text;
            EXPECT_EQ(enc.error().message(), c.error);
        }
    }
}

TEST(RelayCrypto, DecryptPayloads) {
    auto enc = RelayEncryptor::create(kKeyText);
    ASSERT_TRUE(enc);
    std::string tampered = seal(R"({"b":2})");
    // Flips one bit of the tag and leaves the ciphertext alone, so only authentication can reject
    // this payload.
    tampered.back() ^= 1;
    struct Case {
        // Points into enc, which must outlive the table. Null stands for having no key.
        const RelayEncryptor* key;
        std::string text;
        bool encrypted;
        std::string result;  // plaintext, or the error text (or its start)
        bool ok;
    };
    const std::string no_key = "Received encrypted RELAY but no key available. Please sync encryption key.";
    // The short rows stop at different checks: empty text lacks a nonce, while 20 bytes leave 8
    // after it, fewer than the 16 of a tag. Sealing "" gives exactly 28 bytes and opens to empty
    // text. The "\xff\xfe" row passes authentication and fails only as UTF-8.
    const Case cases[] = {
        {&*enc, base64(seal(R"({"b":2})")), true, R"({"b":2})", true},
        {&*enc, base64(seal("hi")), false, "hi", true},  // the flag is not consulted with a key
        {&*enc, base64(seal("")), true, "", true},
        {&*enc, "", true, "Encrypted data too short (< 12 bytes nonce)", false},
        {&*enc, base64(std::string(20, 'x')), true, "Decryption failed: ", false},
        {&*enc, base64(tampered), true, "Decryption failed: ", false},
        {&*enc, base64(seal("\xff\xfe")), true, "Invalid UTF-8: ", false},
        {&*enc, base64(seal(R"({"b":2})", "ffffffffffffffffffffffffffffffff")), true, "Decryption failed: ", false},
        {&*enc, "hello", false, "Invalid base64 length", false},
        {nullptr, "hello", true, no_key, false},
        {nullptr, "hello", false, "hello", true},
    };
    for (const auto& c : cases) {
        auto got = decrypt_relay_payload(c.key, c.text, c.encrypted);
        if (c.ok) {
            ASSERT_TRUE(got) << c.text << ": " << got.error().message();
            EXPECT_EQ(*got, c.result);
        } else {
            ASSERT_FALSE(got) << c.text;
            // Only the start is compared, because the rest can come from the crypto library or
            // name a byte offset.
            EXPECT_TRUE(got.error().message().starts_with(c.result)) << got.error().message();
        }
    }
}

}  // namespace
}  // namespace tavik::seed
