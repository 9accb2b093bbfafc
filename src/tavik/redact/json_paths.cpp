// Masking of secrets that only their place in a JSON document identifies.

#include <vector>

#include "tavik/json/value.hpp"
#include "tavik/json/writer.hpp"
#include "tavik/redact/mask_keys.hpp"
#include "tavik/redact/redact.hpp"

namespace tavik::redact {

namespace {

using json = tavik::json::Value;

std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> keys;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = path.find('.', start);
        keys.push_back(path.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return keys;
}

bool mask_at(json& doc, const std::vector<std::string_view>& keys) {
    json* node = &doc;
    for (std::string_view key : keys) {
        if (!node->is_object()) return false;
        auto it = node->find(key);
        if (it == node->end()) return false;
        node = &*it;
    }
    if (!node->is_string()) return false;
    *node = std::string(kMask);
    return true;
}

}  // namespace

std::string redact_json_paths(std::string_view text, std::span<const std::string_view> paths) {
    if (paths.empty()) return std::string(text);
    if (auto doc = tavik::json::parse_value(text)) {
        bool changed = false;
        for (std::string_view path : paths) changed |= mask_at(*doc, split_path(path));
        if (!changed) return std::string(text);
        // Built at run time, so written compactly with keys in ascending byte order.
        return tavik::json::write_compact(*doc);
    }
    // Not JSON (or cut short): mask the last key of every path wherever it stands.
    std::vector<std::string_view> last_keys;
    for (std::string_view path : paths) last_keys.push_back(split_path(path).back());
    return mask_keys(text, last_keys);
}

}  // namespace tavik::redact
