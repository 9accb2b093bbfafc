/*
 * Keeps each secret in a file of its own, encrypted with AES-256-GCM under a key that is derived
 * anew for each read or write and is not stored beside the data. Writing prepares the folder,
 * derives the key, encrypts, and only then replaces the file; reading runs the same steps
 * backwards and checks the tag and the UTF-8. The same key source must therefore be given to both.
 * Throughout, "there is no secret" is an empty value or plain success, while "there may be one,
 * but it cannot be reached" is an error.
 */
#include "tavik/secret/fallback_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "tavik/io/file.hpp"
#include "tavik/log/log.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::secret {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tavik::config";
// A file is nonce, ciphertext, tag, so it is 28 bytes longer than its secret: 5 bytes of text make
// a 33-byte file. Changing either length makes existing files unreadable.
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;

// Wipes a key when it goes out of scope, whichever way the function is left.
struct KeyGuard {
    FallbackKey key;
    ~KeyGuard() { OPENSSL_cleanse(key.data(), key.size()); }
};

struct CipherCtx {
    // May be null when allocation fails, so users test it first; freeing null is harmless.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

std::string openssl_error_text() {
    // Takes the earliest queued error, then empties the queue so that leftovers are not blamed on
    // a later call.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "cipher failure";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

Result<std::string> encrypt(const FallbackKey& key, std::string_view plain) {
    auto fail_here = [] { return failf("AES-256-GCM encrypt: {}", openssl_error_text()); };
    // Sized once for all three parts. With a 5-byte secret the nonce fills bytes 0 to 11, the
    // ciphertext 12 to 16 and the tag 17 to 32.
    std::string out(kNonceLen + plain.size() + kTagLen, '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    // A fresh nonce for each write is essential: the key stays the same between writes, and GCM
    // loses its protection when a nonce repeats under one key.
    if (RAND_bytes(bytes, static_cast<int>(kNonceLen)) != 1) return fail_here();
    CipherCtx c;
    int len = 0;
    // The first init only picks the cipher, so that the nonce length can be set before the second
    // supplies key and nonce. GCM output is as long as its input, and the tag exists only after
    // the final step, hence this order.
    if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) != 1 ||
        EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data(), bytes) != 1 ||
        EVP_EncryptUpdate(c.ctx, bytes + kNonceLen, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(c.ctx, bytes + kNonceLen + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen), bytes + kNonceLen + plain.size()) !=
            1)
        return fail_here();
    return out;
}

// The plaintext, or no value when the file does not authenticate under this key.
std::optional<std::string> decrypt(const FallbackKey& key, std::string_view file) {
    // Also keeps the subtraction below from wrapping around. Exactly 28 bytes is allowed and
    // stands for an empty secret.
    if (file.size() < kNonceLen + kTagLen) return std::nullopt;
    const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
    const std::size_t n = file.size() - kNonceLen - kTagLen;
    std::string plain(n, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    CipherCtx c;
    int len = 0;
    unsigned char tag[kTagLen];
    // Copied because the OpenSSL control call takes a non-const pointer.
    std::copy(bytes + kNonceLen + n, bytes + file.size(), tag);
    // The update step already writes plaintext, but nothing vouches for it until the final step
    // has compared the tag, which must be set before then.
    bool ok = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) == 1 &&
              EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(), bytes) == 1 &&
              EVP_DecryptUpdate(c.ctx, out, &len, bytes + kNonceLen, static_cast<int>(n)) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag) == 1 &&
              EVP_DecryptFinal_ex(c.ctx, out + len, &len) == 1;
    ERR_clear_error();
    if (!ok) {
        // Output that failed authentication must not reach the caller or linger in freed memory.
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::nullopt;
    }
    return plain;
}

// stat follows links, so a link to a folder is accepted. After creating the folder it is looked at
// again, because the type and mode checks below need its real state. The mode is corrected only on
// a folder owned by the effective user.
Result<void> ensure_dir(const fs::path& dir) {
    auto wrap = [&](Error e) {
        return std::unexpected(std::move(e).context("create fallback secrets dir: " + dir.string()));
    };
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        if (auto made = io::create_private_dirs(dir); !made) return wrap(std::move(made).error());
        if (::stat(dir.c_str(), &st) != 0) return wrap(Error::from_errno(errno));
    }
    // Something else where the folder belongs is the obstacle, not the file we would put in it.
    if (!S_ISDIR(st.st_mode)) return wrap(Error::from_errno(ENOTDIR));
    // mkdir is subject to the umask in one direction only; make the mode exact.
    if ((st.st_mode & 07777) != 0700 && st.st_uid == ::geteuid() && ::chmod(dir.c_str(), 0700) != 0)
        return wrap(Error::from_errno(errno));
    return {};
}

}  // namespace

FallbackKey derive_fallback_key(const FallbackKeySource& source) {
    FallbackKey key{};
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    unsigned int len = 0;
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    // The order of the two updates is part of the file format: swapping them gives another key,
    // and existing files would no longer decrypt.
    EVP_DigestUpdate(md, source.context.data(), source.context.size());
    EVP_DigestUpdate(md, source.machine_id.data(), source.machine_id.size());
    EVP_DigestFinal_ex(md, key.data(), &len);
    EVP_MD_CTX_free(md);
    return key;
}

// Reading, writing and removing all build the path here, so they agree on it: key "token" gives
// token.enc in the folder.
fs::path fallback_path(const fs::path& dir, std::string_view key) { return dir / (std::string(key) + ".enc"); }

Result<std::optional<std::string>> read_fallback_secret(const fs::path& dir, std::string_view key,
                                                        const FallbackKeySource& source) {
    const fs::path path = fallback_path(dir, key);
    auto fail_read = [&](Error e) {
        return std::unexpected(std::move(e).context("read fallback file: " + path.string()));
    };
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Nothing at the path (or no folder to hold it) is no secret; a path that cannot be
        // looked at may still hold one, and that is not the same as being signed out.
        if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>{};
        return fail_read(Error::from_errno(errno));
    }
    // Only a file can hold a secret: a folder in its place holds none, and a pipe would never end.
    if (!S_ISREG(st.st_mode)) return std::optional<std::string>{};
    auto content = io::read_file(path);
    if (!content) return fail_read(std::move(content).error());
    // A file of 11 bytes counts as no secret, with a warning. One of 12 to 27 bytes passes here
    // but is refused by decrypt, and so ends as an error.
    if (content->size() < kNonceLen) {
        TLOG_WARN(kTarget, "fallback file too short, ignoring", {"key", key});
        return std::optional<std::string>{};
    }
    std::optional<std::string> plain;
    {
        // The inner block ends the guard's life, and wipes the key, as soon as decryption is done.
        KeyGuard guard{derive_fallback_key(source)};
        plain = decrypt(guard.key, *content);
    }
    // A wrong key and an altered file look the same to the tag check, so the message can only
    // suggest a cause.
    if (!plain) return fail("AES-256-GCM decrypt failed (machine-id may have changed)");
    if (!text::is_valid_utf8(*plain)) {
        OPENSSL_cleanse(plain->data(), plain->size());
        return std::unexpected(Error("invalid UTF-8 sequence").context("fallback plaintext is not valid UTF-8"));
    }
    // Logs the name of the secret, never its value.
    TLOG_INFO(kTarget, "secret retrieved from encrypted file", {"key", key}, {"op", "retrieve_fallback"});
    return plain;
}

Result<void> write_fallback_secret(const fs::path& dir, std::string_view key, std::string_view value,
                                   const FallbackKeySource& source) {
    TRY(ensure_dir(dir));
    // Declared outside the block so that the result outlives the key.
    Result<std::string> content;
    {
        KeyGuard guard{derive_fallback_key(source)};
        content = encrypt(guard.key, value);
    }
    // Leaving here on a cipher failure keeps any earlier file as it was, since its path has not
    // been touched yet.
    if (!content) return std::unexpected(std::move(content).error());
    const fs::path path = fallback_path(dir, key);
    auto written = io::write_file_atomic(path, *content, 0600);
    if (!written) return std::unexpected(std::move(written).error().context("write fallback file: " + path.string()));
    return {};
}

Result<void> remove_fallback_secret(const fs::path& dir, std::string_view key) {
    const fs::path path = fallback_path(dir, key);
    auto failed = [&](int err) {
        Error e = Error::from_errno(err);
        TLOG_WARN(kTarget, "failed to cleanup fallback file", {"key", key}, {"error", e});
        return std::unexpected(std::move(e).context("failed to cleanup fallback file: " + path.string()));
    };
    struct stat st {};
    // lstat looks at a link itself, so a dangling link is still found and unlinked instead of
    // passing for an absent file.
    if (::lstat(path.c_str(), &st) != 0) {
        // Already absent counts as success, so removing twice is fine.
        if (errno == ENOENT || errno == ENOTDIR) return {};
        return failed(errno);
    }
    // A folder in the file's place holds no secret (the reader skips it) and is not ours to empty.
    if (S_ISDIR(st.st_mode)) return {};
    if (::unlink(path.c_str()) != 0) return failed(errno);
    return {};
}

}  // namespace tavik::secret
