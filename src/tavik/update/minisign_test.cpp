/*
 * Signs data with key pairs made on the spot and checks that verification accepts the right
 * signature of the right file and refuses the others with the exact error text. Signer writes the
 * public-key line and the signature text, and its edit hook spoils parts after signing. check()
 * then takes both texts through parsing, piecewise hashing and verification, in the order a
 * download would. The error strings are part of what is tested, so a reworded message breaks the
 * table.
 */
#include "tavik/update/minisign.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace tavik::update {
namespace {

// The length libsodium reports counts the closing NUL, so the text is cut at that NUL afterwards.
// The 42 bytes of a public key need a 57-byte buffer and give 56 characters.
std::string b64(const void* data, std::size_t len) {
    std::string out(sodium_base64_encoded_len(len, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), static_cast<const unsigned char*>(data), len,
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// A key pair, and signature files written the way minisign writes them.
struct Signer {
    // The secret key takes 64 bytes and the public one 32. The id is random and not derived from
    // the key, so two signers differ in both.
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    unsigned char id[8];

    Signer() {
        // libsodium must be ready before keys or random bytes are drawn. A second Signer gets 1
        // here (already initialised), which is fine; only a negative value is a failure.
        if (sodium_init() < 0) std::abort();
        crypto_sign_keypair(pk, sk);
        randombytes_buf(id, sizeof id);
    }
    std::string public_line() const {
        // Layout of the 42 bytes: the two letters "Ed", 8 bytes of key id from offset 2, 32 bytes
        // of key from offset 10.
        unsigned char raw[42] = {'E', 'd'};
        std::memcpy(raw + 2, id, 8);
        std::memcpy(raw + 10, pk, 32);
        return b64(raw, sizeof raw);
    }
    // `edit` may change the signed parts after signing (key id, signature bytes, trusted comment).
    std::string sign(std::string_view file, std::string trusted, bool prehash = true,
                     const std::function<void(unsigned char* raw, std::string& trusted)>& edit = {}) const {
        // Layout of the 74 bytes: two algorithm letters, 8 bytes of key id, 64 bytes of signature.
        // The second letter alone tells the prehashed form from the legacy one.
        unsigned char raw[74] = {'E', prehash ? static_cast<unsigned char>('D') : static_cast<unsigned char>('d')};
        std::memcpy(raw + 2, id, 8);
        // The prehashed form signs the 64-byte digest, the legacy one the file's own bytes.
        if (prehash) {
            Prehash h;
            h.update(file);
            Digest d = h.final();
            crypto_sign_detached(raw + 10, nullptr, d.data(), d.size(), sk);
        } else {
            crypto_sign_detached(raw + 10, nullptr, reinterpret_cast<const unsigned char*>(file.data()), file.size(),
                                 sk);
        }
        // The global signature covers the 64 raw signature bytes followed by the comment's text,
        // without the "trusted comment: " label and without a line end.
        std::string global_input(reinterpret_cast<const char*>(raw + 10), 64);
        global_input += trusted;
        unsigned char global[64];
        crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                             global_input.size(), sk);
        // Both signatures exist by now, so a changed comment no longer fits the global one. The
        // key id lies under neither signature, which is how a case can put a foreign id in place
        // and still reach the signature check.
        if (edit) edit(raw, trusted);
        return "untrusted comment: signature from minisign secret key\n" + b64(raw, sizeof raw) +
               "\ntrusted comment: " + trusted + "\n" + b64(global, sizeof global) + "\n";
    }
};

// Parse errors return before anything is hashed, so a malformed text never reaches
// verify_signature.
Result<void> check(const Signer& key_of, const std::string& sig_text, std::string_view file, std::string_view name) {
    auto key = parse_public_key(key_of.public_line());
    if (!key) return std::unexpected(key.error());
    auto sig = parse_signature(sig_text);
    if (!sig) return std::unexpected(sig.error());
    // For 100,000 bytes the last piece is 5 bytes long, as substr stops at the end of the file.
    Prehash h;
    // Fed in uneven pieces, as a download arrives.
    for (std::size_t at = 0; at < file.size(); at += 7) h.update(file.substr(at, 7));
    return verify_signature(*key, *sig, h.final(), name);
}

TEST(Minisign, VerifiesOnlyTheRightSignatureOfTheRightFile) {
    const Signer release, other;
    const std::string file(100'000, 'z');
    const std::string name = "tavik-0.3.0-x86_64-unknown-linux-gnu.zip";
    // Fields are separated by tabs, and the file field stands in the middle, so it must be found
    // among others.
    const std::string trusted = "timestamp:1700000000\tfile:" + name + "\thashed";
    struct Case {
        const char* what;
        std::string sig;
        std::string file;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"good", release.sign(file, trusted), file, nullptr},
        {"good, CRLF lines",
         [&] {
             // The comment was signed without '\r', so this case passes only if the parser drops
             // it before the global signature is checked.
             std::string s = release.sign(file, trusted), out;
             for (char c : s) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
             return out;
         }(),
         file, nullptr},
        {"file field alone", release.sign(file, "file:" + name), file, nullptr},
        {"another key", other.sign(file, trusted), file, "signed by another key"},
        {"another key under our key id",
         other.sign(file, trusted, true,
                    [&](unsigned char* raw, std::string&) { std::memcpy(raw + 2, release.id, 8); }),
         file, "signature does not match the archive"},
        {"changed file", release.sign(file, trusted), file + "!", "signature does not match the archive"},
        {"legacy whole-file form", release.sign(file, trusted, false), file, "unsupported signature algorithm"},
        {"trusted comment changed",
         release.sign(file, trusted, true, [](unsigned char*, std::string& t) { t += "\tfile:evil.zip"; }), file,
         "trusted comment signature does not match"},
        {"another file named", release.sign(file, "timestamp:1\tfile:tavik-0.2.9-x86_64-unknown-linux-gnu.zip"), file,
         "trusted comment does not name tavik-0.3.0-x86_64-unknown-linux-gnu.zip"},
        {"a name that only starts alike", release.sign(file, "file:" + name + ".old"), file,
         "trusted comment does not name tavik-0.3.0-x86_64-unknown-linux-gnu.zip"},
        {"no file field", release.sign(file, "timestamp:1"), file,
         "trusted comment does not name tavik-0.3.0-x86_64-unknown-linux-gnu.zip"},
        {"empty", "", file, "malformed signature file"},
        {"three lines", "untrusted comment: x\nRWQ=\ntrusted comment: y\n", file, "malformed signature file"},
        {"not base64", "untrusted comment: x\n!!!\ntrusted comment: y\n!!!\n", file, "malformed signature file"},
        {"short signature",
         "untrusted comment: x\n" + b64("EDabcdefgh", 10) + "\ntrusted comment: y\n" +
             b64(std::string(64, 'g').data(), 64) + "\n",
         file, "malformed signature file"},
        {"trailing text", release.sign(file, trusted) + "more\n", file, "malformed signature file"},
    };
    for (const auto& c : cases) {
        auto r = check(release, c.sig, c.file, name);
        // An accepted result is turned into the text "accepted", so a case that should have failed
        // shows up as a plain mismatch of two strings.
        if (c.error)
            EXPECT_EQ(r ? std::string("accepted") : r.error().message(), c.error) << c.what;
        else
            EXPECT_TRUE(r) << c.what << ": " << r.error().message();
    }
}

// The refused forms are an empty text, one too short, a line without its first four characters (39
// bytes left of 42, and no "Ed"), and 42 bytes of the right length that do not begin with "Ed".
TEST(Minisign, PublicKeyForms) {
    const Signer s;
    EXPECT_TRUE(parse_public_key(s.public_line()));
    EXPECT_TRUE(parse_public_key("untrusted comment: minisign public key 1234\n" + s.public_line() + "\n"));
    for (const std::string& bad :
         {std::string(), std::string("RWQ"), s.public_line().substr(4), b64(std::string(42, 'x').data(), 42)})
        EXPECT_FALSE(parse_public_key(bad)) << bad;
}

}  // namespace
}  // namespace tavik::update
