/*
 * Runs MD5 and SHA-256 side by side in separate OpenSSL contexts, set up on construction and
 * closed by `finish`; the two updates share no state, so they can overlap.
 */
#include "tavik/files/digests.hpp"

namespace tavik::files {

namespace {

std::string to_hex(const unsigned char* p, unsigned n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (unsigned i = 0; i < n; ++i) {
        // High four bits first: 0x4F gives "4f".
        out.push_back(kDigits[p[i] >> 4]);
        out.push_back(kDigits[p[i] & 0xF]);
    }
    return out;
}

}  // namespace

Digests::Digests() : md5_(EVP_MD_CTX_new()), sha_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(md5_.get(), EVP_md5(), nullptr);
    EVP_DigestInit_ex(sha_.get(), EVP_sha256(), nullptr);
}

void Digests::md5(std::string_view bytes) { EVP_DigestUpdate(md5_.get(), bytes.data(), bytes.size()); }

void Digests::sha256(std::string_view bytes) { EVP_DigestUpdate(sha_.get(), bytes.data(), bytes.size()); }

std::pair<std::string, std::string> Digests::finish() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(md5_.get(), out, &n);
    std::string md5 = to_hex(out, n);
    // Overwrites `out` and `n`, so the MD5 text has to be made before this; `n` goes from 16 to
    // 32.
    EVP_DigestFinal_ex(sha_.get(), out, &n);
    return {std::move(md5), to_hex(out, n)};
}

}  // namespace tavik::files
