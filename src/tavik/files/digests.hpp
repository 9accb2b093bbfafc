#pragma once
// MD5 and SHA-256 of an upload's bytes, fed piece by piece, written as lower-case hexadecimal.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <openssl/evp.h>

namespace tavik::files {

class Digests {
public:
    Digests();
    void update(std::string_view bytes) {
        md5(bytes);
        sha256(bytes);
    }
    // The two halves of `update`, which may run on two threads at once.
    void md5(std::string_view bytes);
    void sha256(std::string_view bytes);
    // {MD5, SHA-256}; once only.
    std::pair<std::string, std::string> finish();

private:
    struct Free {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> md5_, sha_;
};

}  // namespace tavik::files
