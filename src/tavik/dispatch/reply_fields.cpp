/*
 * Reads daemon replies without assuming their shape and prepares the values for display or for a
 * request target. The readers go through find_member, which answers nullptr where a lookup would
 * not fit, so string_member and id_text need no object check of their own.
 */
#include "tavik/dispatch/reply_fields.hpp"

#include "tavik/daemon_client/client.hpp"
#include "tavik/json/writer.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::dispatch {

// The pointer leads into `v` and is good only while `v` lives unchanged.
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

std::optional<std::string> id_text(const json::Value& v, std::initializer_list<std::string_view> keys) {
    for (std::string_view key : keys) {
        const json::Value* m = find_member(v, key);
        if (!m) continue;
        std::string text = json::display_text(*m);
        // The first key present settles the matter: an unusable text ends the search, and later
        // keys are not tried.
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

// Counts code points, not bytes: "é" padded to 3 gets two spaces and is four bytes long in UTF-8.
std::string pad_chars(std::string_view text, std::size_t width) {
    std::string out(text);
    std::size_t n = text::code_point_count(text);
    // The comparison also guards the unsigned subtraction: 5 - 7 would wrap to a huge count.
    if (n < width) out.append(width - n, ' ');
    return out;
}

std::string pad_chars_left(std::string_view text, std::size_t width) {
    std::size_t n = text::code_point_count(text);
    return n < width ? std::string(width - n, ' ') + std::string(text) : std::string(text);
}

}  // namespace tavik::dispatch
