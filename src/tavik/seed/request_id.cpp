#include "tavik/seed/request_id.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include <openssl/rand.h>

namespace tavik::seed {

namespace {

// A per-thread pool of random bytes from the operating system, refilled when used up.
class ThreadRandom {
public:
    std::uint8_t byte() {
        if (pos_ == pool_.size()) refill();
        return pool_[pos_++];
    }

private:
    void refill() {
        std::size_t got = 0;
        while (got < pool_.size()) {
            ssize_t n = getrandom(pool_.data() + got, pool_.size() - got, 0);
            if (n > 0) {
                got += static_cast<std::size_t>(n);
            } else if (n < 0 && errno != EINTR) {
                // No getrandom: OpenSSL's generator, itself seeded from the system.
                RAND_bytes(pool_.data(), static_cast<int>(pool_.size()));
                break;
            }
        }
        pos_ = 0;
    }
    std::array<std::uint8_t, 256> pool_{};
    std::size_t pos_ = pool_.size();
};

thread_local ThreadRandom t_random;

}  // namespace

std::string request_id_suffix() {
    static constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string out;
    out.reserve(6);
    while (out.size() < 6) {
        std::uint8_t b = t_random.byte();
        if (b >= 252) continue;  // 252 = 7 * 36: rejecting the rest keeps every character equally likely
        out.push_back(kAlphabet[b % 36]);
    }
    return out;
}

}  // namespace tavik::seed
