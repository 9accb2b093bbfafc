#include "tavik/update/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavik/config/paths.hpp"
#include "tavik/log/env.hpp"

namespace tavik::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCacheName = "update-cache.json";

// Reads the one object of the cache: keeps the two known keys, skips the values of others,
// and refuses a key given twice at any depth.
class CacheReader : public nlohmann::json_sax<nlohmann::json> {
public:
    std::optional<std::string> latest;
    std::optional<std::uint64_t> checked;
    std::string error;

    bool null() override { return scalar("null"); }
    bool boolean(bool) override { return scalar("boolean"); }
    bool number_integer(number_integer_t v) override {
        return scalar(fmt::format("integer `{}`", v), v >= 0 ? std::optional<std::uint64_t>(v) : std::nullopt);
    }
    bool number_unsigned(number_unsigned_t v) override { return scalar(fmt::format("integer `{}`", v), v); }
    bool number_float(number_float_t v, const string_t& raw) override {
        return scalar(fmt::format("floating point `{}`", raw));
    }
    bool string(string_t& v) override {
        if (depth_ == 1 && key_ == "latest_version") {
            latest = v;
            return true;
        }
        return scalar("string");
    }
    bool binary(binary_t&) override { return scalar("binary"); }
    bool start_object(std::size_t) override {
        if (depth_ == 0 && !keys_.empty()) return false;
        if (depth_ == 1 && !expect_other("map")) return false;
        keys_.emplace_back();
        ++depth_;
        return true;
    }
    bool key(string_t& k) override {
        if (!keys_.back().insert(k).second) {
            if (depth_ == 1) error = fmt::format("duplicate field `{}`", k);
            else error = fmt::format("duplicate key `{}`", k);
            return false;
        }
        if (depth_ == 1) key_ = k;
        return true;
    }
    bool end_object() override {
        keys_.pop_back();
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        if (depth_ == 0) return fail_type("sequence");
        if (depth_ == 1 && !expect_other("sequence")) return false;
        keys_.emplace_back();  // arrays have no keys; keeps the depth bookkeeping in one place
        ++depth_;
        return true;
    }
    bool end_array() override { return end_object(); }
    bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) override {
        if (error.empty()) error = ex.what();
        return false;
    }

private:
    bool fail_type(std::string_view got) {
        error = fmt::format("invalid type: {}, expected struct UpdateCache", got);
        return false;
    }
    // A value of `got` kind at the top of the object: right only for keys we skip.
    bool expect_other(std::string_view got) {
        if (key_ == "latest_version") {
            error = fmt::format("invalid type: {}, expected a string", got);
            return false;
        }
        if (key_ == "checked_at") {
            error = fmt::format("invalid type: {}, expected u64", got);
            return false;
        }
        return true;
    }
    bool scalar(std::string got, std::optional<std::uint64_t> as_u64 = std::nullopt) {
        if (depth_ == 0) return fail_type(got);
        if (depth_ > 1) return true;
        if (key_ == "checked_at" && as_u64) {
            checked = *as_u64;
            return true;
        }
        return expect_other(got);
    }

    int depth_ = 0;
    std::string key_;
    std::vector<std::set<std::string>> keys_;
};

}  // namespace

std::string encode_update_cache(const UpdateCache& cache) {
    // The JSON library writes the string in standard escaping; the order is fixed by hand.
    return fmt::format("{{\"latest_version\":{},\"checked_at\":{}}}", nlohmann::json(cache.latest_version).dump(),
                       cache.checked_at);
}

Result<UpdateCache> decode_update_cache(std::string_view text) {
    CacheReader reader;
    bool ok = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true);
    if (!ok) return fail(reader.error.empty() ? std::string("invalid update cache") : reader.error);
    if (!reader.latest) return fail("missing field `latest_version`");
    if (!reader.checked) return fail("missing field `checked_at`");
    return UpdateCache{std::move(*reader.latest), *reader.checked};
}

Result<UpdateCache> read_update_cache_at(const fs::path& dir) {
    fs::path path = dir / kCacheName;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return fail("cache file not found");
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail_errno(errno);
    std::string text;
    char buf[4096];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return fail_errno(err);
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!log::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
    return decode_update_cache(text);
}

Result<UpdateCache> read_update_cache() {
    auto dir = TRY(config::data_dir());
    return read_update_cache_at(dir);
}

void write_update_cache_at(const fs::path& dir, std::string_view latest) {
    std::string text = encode_update_cache({std::string(latest), unix_now()});
    fs::path path = dir / kCacheName;
    fs::path tmp = dir / (std::string(kCacheName) + ".tmp");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return;
        }
        rest.remove_prefix(static_cast<size_t>(n));
    }
    if (::close(fd) != 0) return;
    (void)::rename(tmp.c_str(), path.c_str());
}

void write_update_cache(std::string_view latest) {
    auto dir = config::data_dir();
    if (!dir) return;
    write_update_cache_at(*dir, latest);
}

std::uint64_t unix_now() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

bool is_fresh(const UpdateCache& cache, std::uint64_t now) {
    // A clock before 1970 reads as 0 here; such a clock cannot judge age, so the cache is used.
    if (now == 0) return true;
    std::uint64_t age = now > cache.checked_at ? now - cache.checked_at : 0;
    return age < kCacheFreshSecs;
}

}  // namespace tavik::update
