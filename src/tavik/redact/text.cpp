// Body and text rendering: masking of secret keys and cutting at the byte limit.

#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "tavik/redact/mask_keys.hpp"
#include "tavik/redact/redact.hpp"
#include "tavik/text/unicode.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::redact {

namespace {

constexpr std::size_t kDefaultMaxBytes = 8192;

unsigned char byte_at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// Length of the UTF-8 sequence announced by a lead byte; 0 for a continuation or invalid byte.
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// The index of the first character at or after `i` that is not Unicode white space.
std::size_t skip_white_space(std::string_view s, std::size_t i) {
    return s.size() - text::trim_white_space_start(s.substr(i)).size();
}

// One masking pass for one key. Returns false (and leaves `out` alone) when nothing matched, so
// that the common case of a text without the key costs one search and no copy.
bool mask_key_pass(std::string_view text, std::string_view key, std::string& out) {
    std::string pattern;
    pattern.reserve(key.size() + 2);
    pattern.push_back('"');
    pattern.append(key);
    pattern.push_back('"');

    const std::size_t n = text.size();
    std::size_t copied = 0;  // text[0, copied) is already in `out`
    std::size_t pos = 0;
    bool changed = false;
    while (true) {
        std::size_t hit = text.find(pattern, pos);
        if (hit == std::string_view::npos) break;
        std::size_t after = hit + pattern.size();
        std::size_t colon = skip_white_space(text, after);
        if (colon >= n || text[colon] != ':') {
            pos = after;
            continue;
        }
        std::size_t value = skip_white_space(text, colon + 1);
        if (value >= n || text[value] != '"') {
            // Numbers, literals, objects and arrays stay; an object or array is scanned further.
            pos = value;
            continue;
        }
        std::size_t close = value + 1;
        while (close < n && text[close] != '"') close += (text[close] == '\\') ? 2 : 1;
        if (!changed) {
            out.clear();
            out.reserve(n);
            changed = true;
        }
        out.append(text.substr(copied, value - copied));
        out.push_back('"');
        out.append(kMask);
        out.push_back('"');
        if (close >= n) {  // the string runs to the end of the text
            copied = n;
            break;
        }
        copied = pos = close + 1;
    }
    if (changed) out.append(text.substr(copied));
    return changed;
}

std::string truncated(std::string_view masked, std::size_t limit) {
    std::size_t cut = utf8_cut(masked, limit);
    if (cut >= masked.size()) return std::string(masked);
    return fmt::format("{}...truncated({} bytes)", masked.substr(0, cut), masked.size() - cut);
}

std::string binary(std::size_t size) { return fmt::format("<binary {} bytes>", size); }

bool is_text_content_type(std::string_view ct) {
    return ct.starts_with("text/") || ct.starts_with("application/json") ||
           ct.starts_with("application/x-www-form-urlencoded") || ct.find("xml") != std::string_view::npos ||
           ct.find("yaml") != std::string_view::npos || ct.find("toml") != std::string_view::npos;
}

}  // namespace

std::size_t log_max_bytes_from(const char* value) {
    if (value == nullptr) return kDefaultMaxBytes;
    std::string_view digits(value);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return kDefaultMaxBytes;
    std::size_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return kDefaultMaxBytes;
        const auto d = static_cast<std::size_t>(c - '0');
        if (n > (SIZE_MAX - d) / 10) return kDefaultMaxBytes;  // beyond 64 bits
        n = n * 10 + d;
    }
    return n > 0 ? n : kDefaultMaxBytes;
}

std::size_t http_log_max_bytes() {
    static const std::size_t value = log_max_bytes_from(std::getenv("TAVIK_HTTP_LOG_MAX_BYTES"));
    return value;
}

std::size_t utf8_cut(std::string_view text, std::size_t limit) {
    const std::size_t n = text.size();
    if (n <= limit) return n;
    std::size_t cut = limit;
    // Walk back over at most three continuation bytes to the lead byte of the last character.
    std::size_t i = cut;
    std::size_t steps = 0;
    while (i > 0 && steps < 4) {
        --i;
        ++steps;
        unsigned char b = byte_at(text, i);
        if ((b & 0xC0) != 0x80) {
            std::size_t len = sequence_length(b);
            if (len > 1 && i + len > cut) cut = i;
            break;
        }
    }
    return cut;
}

std::string mask_keys(std::string_view text, std::span<const std::string_view> keys) {
    std::string a(text), b;
    for (std::string_view key : keys)
        if (mask_key_pass(a, key, b)) a.swap(b);
    return a;
}

std::string redact_json_keys(std::string_view text) { return mask_keys(text, kSecretJsonKeys); }

std::string redact_secrets(std::string_view text, std::span<const std::string_view> paths) {
    if (paths.empty()) return redact_json_keys(text);
    return redact_json_keys(redact_json_paths(text, paths));
}

std::string redact_text(std::string_view text, const RedactOptions& options) {
    if (text.empty()) return "<empty>";
    return truncated(redact_secrets(text, options.secret_paths), options.max_bytes);
}

std::string redact_body(std::string_view body, std::optional<std::string_view> content_type,
                        const RedactOptions& options) {
    if (body.empty()) return "<empty>";
    if (content_type && !is_text_content_type(*content_type)) return binary(body.size());
    // Judge the bytes that could be shown before spending a masking pass on them.
    if (!text::is_valid_utf8(body.substr(0, utf8_cut(body, options.max_bytes)))) return binary(body.size());
    std::string masked = redact_secrets(body, options.secret_paths);
    // Masking shortens the text, which can bring bytes from beyond the first cut into view.
    if (!text::is_valid_utf8(std::string_view(masked).substr(0, utf8_cut(masked, options.max_bytes))))
        return binary(body.size());
    return truncated(masked, options.max_bytes);
}

bool is_streaming_or_binary(std::optional<std::string_view> content_type) {
    if (!content_type) return false;
    for (std::string_view prefix :
         {"text/event-stream", "multipart/", "application/octet-stream", "audio/", "video/", "image/"})
        if (content_type->starts_with(prefix)) return true;
    return false;
}

}  // namespace tavik::redact
