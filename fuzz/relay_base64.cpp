// The relay's lenient base64 decoder and the payload decryption behind it: any text decodes to
// at most three bytes per four characters or is refused; standard base64 of any bytes decodes
// back to those bytes; decrypting any text with a key gives a result, never a crash.

#include <string>

#include <openssl/evp.h>

#include "harness.hpp"
#include "tavik/seed/relay_crypto.hpp"

namespace {
// Base64 of 32 bytes 0x00..0x1f.
constexpr std::string_view kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = tavik::fuzz::as_text(data, size);

    auto decoded = tavik::seed::relay_base64_decode(text);
    if (decoded) FUZZ_CHECK(decoded->size() <= text.size() / 4 * 3);

    std::string encoded(4 * ((size + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), data, static_cast<int>(size));
    encoded.resize(static_cast<std::size_t>(n));
    auto back = tavik::seed::relay_base64_decode(encoded);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == text);

    static const auto encryptor = tavik::seed::RelayEncryptor::create(kKey);
    FUZZ_CHECK(encryptor.has_value());
    (void)tavik::seed::decrypt_relay_payload(&*encryptor, text, true);  // any outcome but a crash
    return 0;
}
