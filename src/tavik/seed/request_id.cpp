#include "tavik/seed/request_id.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <chrono>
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
    std::string out;
    out.reserve(6);
    while (out.size() < 6) {
        std::uint8_t b = t_random.byte();
        if (b >= 252) continue;  // 252 = 7 * 36: rejecting the rest keeps every n in 0..35 equally likely
        const unsigned n = b % 36;
        // The cloud's ids are made this way: n below 20 folds onto the ten digits, the rest are
        // the letters a to p. Peers treat ids as opaque, so the bias is kept as it is.
        out.push_back(n < 20 ? static_cast<char>('0' + n % 10) : static_cast<char>('a' + (n - 20)));
    }
    return out;
}

std::string request_id_time_part(std::uint64_t unix_ms) {
    static constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string digits;
    do {
        digits.insert(digits.begin(), kDigits[unix_ms % 36]);
        unix_ms /= 36;
    } while (unix_ms != 0);
    if (digits.size() > 8) digits.erase(0, digits.size() - 8);
    if (digits.size() < 8) digits.insert(0, 8 - digits.size(), '0');
    return digits;
}

std::string new_request_id() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    return request_id_time_part(static_cast<std::uint64_t>(ms < 0 ? 0 : ms)) + "-" + request_id_suffix();
}

}  // namespace tavik::seed
