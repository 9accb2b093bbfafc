/*
 * Draws random request-id suffixes, cuts PATH values into entries and scores an intention against
 * an app's name and triggers. The suffix takes its bytes from a per-thread pool, so drawing one
 * needs no lock. Both PATH functions share one cutting loop and differ only in what they keep of
 * the pieces.
 */
#include "tavik/http/api/shared_helpers.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include <openssl/rand.h>

#include "tavik/text/unicode.hpp"

namespace tavik::http::api {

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
            // May deliver fewer bytes than asked or be interrupted by a signal, hence the loop: a
            // short read continues at `got`, and EINTR simply tries again.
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
    // Starting at the end marks the pool as used up, so the first byte() refills it before the
    // zeroed array can be read.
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
        // A byte of 251 gives 251 % 36 = 35, the last character 'z'; 36 wraps round to '0'.
        out.push_back(kAlphabet[b % 36]);
    }
    return out;
}

namespace {
// The pieces passed to `f` are views into `value`, so a callback that keeps one must copy it.
// "/a::/b" yields "/a" and "/b".
template <class F>
void for_each_entry(std::string_view value, F&& f) {
    while (true) {
        std::size_t sep = value.find(kPathSeparator);
        // Without a further separator `sep` is npos and substr takes the whole rest, so the last
        // piece is handled before the loop ends.
        std::string_view piece = text::trim_white_space(value.substr(0, sep));
        if (!piece.empty()) f(piece);
        if (sep == std::string_view::npos) break;
        value.remove_prefix(sep + 1);
    }
}
}  // namespace

std::vector<std::string> split_path_entries(std::string_view path_value) {
    std::vector<std::string> out;
    for_each_entry(path_value, [&](std::string_view e) { out.emplace_back(e); });
    return out;
}

std::vector<std::filesystem::path> split_tavik_path_entries(
    std::string_view path_value, const std::function<bool(const std::filesystem::path&)>& is_own_entry) {
    std::vector<std::filesystem::path> out;
    for_each_entry(path_value, [&](std::string_view e) {
        std::filesystem::path p{std::string(e)};
        if (is_own_entry(p)) out.push_back(std::move(p));
    });
    return out;
}

std::vector<std::string> path_entry_texts(const std::vector<std::filesystem::path>& paths) {
    std::vector<std::string> out;
    out.reserve(paths.size());
    for (const auto& p : paths) out.push_back(p.string());
    return out;
}

// `intent_lower` must arrive lower-cased, since only name and triggers are folded here.
double keyword_match_score_one(std::string_view intent_lower, std::string_view name,
                               const std::vector<std::string>& triggers) {
    std::string lname = text::to_lower(name);
    // An empty name would be found in every intention, hence the guard.
    if (!lname.empty() && intent_lower.find(lname) != std::string_view::npos) return kKeywordMatchScore;
    for (const auto& t : triggers) {
        std::string lt = text::to_lower(t);
        if (lt.empty()) continue;
        // Triggers match in both directions, unlike the name. An empty intention is therefore
        // contained in any non-empty trigger and scores 0.85.
        if (std::string_view(lt).find(intent_lower) != std::string_view::npos ||
            intent_lower.find(lt) != std::string_view::npos)
            return kKeywordMatchScore;
    }
    return 0.0;
}

}  // namespace tavik::http::api
