/*
 * Runs key texts through create and compares either the decoded key bytes or the exact error text.
 */
#include "tavik/seed/relay_key.hpp"

#include <gtest/gtest.h>

namespace tavik::seed {
namespace {

TEST(RelayKey, AcceptsOnlyThirtyTwoBytesOfBase64) {
    const std::string key32(32, 'k');
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
    };
    // Length errors need well-formed base64: 24 characters decode to 18 bytes and 32 to 24. The
    // row with "==" has 45 characters, so its padding does not complete a group, and the inner
    // blank is refused because the decoder is told to ignore no characters.
    const Case cases[] = {
        {"a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=", ""},   // 32 bytes, padded
        {"a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s", ""},    // the same without padding
        {"a2tra2tra2tra2tra2tra2tr", "AES-256 key must be 32 bytes, got 18"},
        {"a2tra2tra2tra2tra2tra2tra2tra2tr", "AES-256 key must be 32 bytes, got 24"},
        {"a2tr a2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=", "Invalid base64 key text"},
        {"a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s==", "Invalid base64 key text"},
        {"not base64!", "Invalid base64 key text"},
        {"", "AES-256 key must be 32 bytes, got 0"},
    };
    for (const auto& c : cases) {
        auto enc = RelayEncryptor::create(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(enc) << c.text << ": " << enc.error().message();
            // Comparing the bytes shows that padded and unpadded text give the same key.
            EXPECT_EQ(std::string(enc->key().begin(), enc->key().end()), key32);
        } else {
            ASSERT_FALSE(enc) << c.text;
            EXPECT_EQ(enc.error().message(), c.error) << c.text;
        }
    }
}

}  // namespace
}  // namespace tavik::seed
