// Masking of secrets that only their place in a JSON document identifies.

#include <vector>

#include <nlohmann/json.hpp>

#include "tavik/redact/mask_keys.hpp"
#include "tavik/redact/redact.hpp"

namespace tavik::redact {

namespace {

using nlohmann::json;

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
    try {
        json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
        if (!doc.is_discarded()) {
            bool changed = false;
            for (std::string_view path : paths) changed |= mask_at(doc, split_path(path));
            if (!changed) return std::string(text);
            // nlohmann's objects are std::maps, so this is the compact form with keys in
            // ascending byte order at every depth.
            return doc.dump(-1, ' ', false, json::error_handler_t::replace);
        }
    } catch (const std::exception&) {
        // fall through to the textual form
    }
    // Not JSON (or cut short): mask the last key of every path wherever it stands.
    std::vector<std::string_view> last_keys;
    for (std::string_view path : paths) last_keys.push_back(split_path(path).back());
    return mask_keys(text, last_keys);
}

}  // namespace tavik::redact
