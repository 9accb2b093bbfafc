/*
 * Checks minisign signatures of archives with libsodium. The caller feeds the archive through
 * Prehash piece by piece and hands the digest, the signature text and a parsed public key to
 * verify_signature_text. That parses the text into fixed-size fields and passes them to
 * verify_signature, which accepts only if the digest, the trusted comment and the file name in
 * that comment all hold. The parsers check form alone; a parsed signature proves nothing until it
 * is verified.
 */
#include "tavik/update/minisign.hpp"

#include <cstring>
#include <optional>
#include <vector>

namespace tavik::update {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kMaxSignatureText = 64 * 1024;

void ensure_sodium() {
    // Thread-safe and idempotent; it fails only when no randomness source exists, which
    // verification does not need.
    if (sodium_init() < 0) return;
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    if (text.empty()) return std::vector<std::uint8_t>{};  // libsodium takes no null buffer
    // Decoding never grows the text: 56 characters give 42 bytes. With no end pointer passed,
    // libsodium refuses input it cannot consume whole, so trailing junk is an error.
    std::vector<std::uint8_t> out(text.size());
    std::size_t len = 0;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

// The lines of a text without their line ends ("\n" or "\r\n"); a last line end is optional.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The views point into `text`, which must outlive them. "a\r\n\nb" gives "a", "" and "b";
    // blank lines are kept, so positions still count.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// Looks for an exact `file:` field among tab-separated ones: "timestamp:1\tfile:a.zip" names
// "a.zip", but "file:a.zip.bak" does not.
bool names_file(std::string_view comment, std::string_view file_name) {
    while (true) {
        std::size_t tab = comment.find('\t');
        std::string_view field = comment.substr(0, tab);
        if (field.starts_with("file:") && field.substr(5) == file_name) return true;
        if (tab == std::string_view::npos) return false;
        comment.remove_prefix(tab + 1);
    }
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
    std::string_view line;
    for (std::string_view l : split_lines(text)) {
        if (l.empty() || l.starts_with(kUntrustedPrefix)) continue;
        line = l;
        break;
    }
    auto bytes = decode_base64(line);
    // The 42 bytes are 2 of algorithm, 8 of key id and 32 of key. Text without a key line decodes
    // to nothing and fails on the size, before any byte is read.
    if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') return fail("malformed public key");
    PublicKey key;
    std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
    std::memcpy(key.key.data(), bytes->data() + 10, 32);
    return key;
}

// Takes a whole key file encoded in base64 once more, so the text is decoded twice in all.
Result<PublicKey> parse_encoded_public_key(std::string_view base64_text) {
    auto file = decode_base64(base64_text);
    if (!file || file->empty()) return fail("malformed public key");
    return parse_public_key(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

Result<Signature> parse_signature(std::string_view text) {
    auto lines = split_lines(text);
    // The order is fixed: untrusted comment, signature, trusted comment, global signature. The
    // count is tested first, so the indexing is in range.
    if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
        return fail("malformed signature file");
    for (std::size_t i = 4; i < lines.size(); ++i)
        if (!lines[i].empty()) return fail("malformed signature file");
    auto sig = decode_base64(lines[1]);
    auto global = decode_base64(lines[3]);
    // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the global signature is 64
    // bytes alone.
    if (!sig || sig->size() != 74 || !global || global->size() != 64) return fail("malformed signature file");
    Signature out;
    std::memcpy(out.algorithm.data(), sig->data(), 2);
    std::memcpy(out.key_id.data(), sig->data() + 2, 8);
    std::memcpy(out.signature.data(), sig->data() + 10, 64);
    // Stored without its prefix, because the global signature covers only the text after it.
    out.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    std::memcpy(out.global_signature.data(), global->data(), 64);
    return out;
}

Prehash::Prehash() {
    ensure_sodium();
    // An unkeyed BLAKE2b hash. Its output length is part of the computation, so a shorter digest
    // is not a prefix of a longer one.
    crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void Prehash::update(std::string_view bytes) {
    crypto_generichash_update(&state_, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Ends the hash: call it once, after the last update.
Digest Prehash::final() {
    Digest out{};
    crypto_generichash_final(&state_, out.data(), out.size());
    return out;
}

Result<void> verify_signature(const PublicKey& key, const Signature& sig, const Digest& digest,
                              std::string_view file_name) {
    ensure_sodium();
    // The legacy form signs the whole file, which would have to be held in memory; only the
    // prehashed form is accepted.
    if (sig.algorithm[0] != 'E' || sig.algorithm[1] != 'D') return fail("unsupported signature algorithm");
    // The id gives a wrong key its own message; the proof lies in the checks below.
    if (sig.key_id != key.key_id) return fail("signed by another key");
    if (crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data()) != 0)
        return fail("signature does not match the archive");
    // The global signature covers the 64 signature bytes followed by the comment, which ties the
    // comment to this signature: a 20-byte comment makes 84 signed bytes.
    std::string signed_comment(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
    signed_comment += sig.trusted_comment;
    if (crypto_sign_verify_detached(sig.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                    signed_comment.size(), key.key.data()) != 0)
        return fail("trusted comment signature does not match");
    // Comes last, so the comment is relied on only once its signature holds. It turns down a
    // properly signed archive that was signed under another name.
    if (!names_file(sig.trusted_comment, file_name)) return failf("trusted comment does not name {}", file_name);
    return {};
}

Result<void> verify_signature_text(const PublicKey& key, std::string_view minisig_text, const Digest& digest,
                                   std::string_view file_name) {
    // A signature file is a few hundred bytes; anything far larger is not one.
    if (minisig_text.size() > kMaxSignatureText) return fail("malformed signature file");
    auto sig = TRY(parse_signature(minisig_text));
    return verify_signature(key, sig, digest, file_name);
}

}  // namespace tavik::update
