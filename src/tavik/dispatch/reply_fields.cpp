#include "tavik/dispatch/reply_fields.hpp"

#include "tavik/daemon_client/client.hpp"
#include "tavik/json/writer.hpp"

namespace tavik::dispatch {

namespace {

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

const json::Value* find_member(const json::Value& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const json::Value& v, std::string_view key) {
    const json::Value* m = find_member(v, key);
    if (!m || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

std::string display_text(const json::Value& v) {
    if (v.is_string()) return v.get<std::string>();
    std::string text = json::write_compact(v);
    std::size_t first = text.find_first_not_of('"');
    if (first == std::string::npos) return {};
    std::size_t last = text.find_last_not_of('"');
    return text.substr(first, last - first + 1);
}

std::optional<std::string> id_text(const json::Value& v, std::initializer_list<std::string_view> keys) {
    for (std::string_view key : keys) {
        const json::Value* m = find_member(v, key);
        if (!m) continue;
        std::string text = display_text(*m);
        if (text.empty() || text == "null") return std::nullopt;
        return text;
    }
    return std::nullopt;
}

std::string id_target(std::string path, std::string key, std::string id) {
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.emplace_back(std::move(key), std::move(id));
    return daemon_client::with_query(std::move(path), pairs);
}

std::string pad_chars(std::string_view text, std::size_t width) {
    std::string out(text);
    std::size_t n = char_count(text);
    if (n < width) out.append(width - n, ' ');
    return out;
}

std::string pad_chars_left(std::string_view text, std::size_t width) {
    std::size_t n = char_count(text);
    return n < width ? std::string(width - n, ' ') + std::string(text) : std::string(text);
}

}  // namespace tavik::dispatch
