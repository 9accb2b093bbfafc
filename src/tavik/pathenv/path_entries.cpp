#include "tavik/pathenv/path_entries.hpp"

#include "tavik/text/unicode.hpp"

namespace tavik::pathenv {

namespace {
template <class F>
void for_each_entry(std::string_view value, F&& f) {
    while (true) {
        std::size_t sep = value.find(kPathSeparator);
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

}  // namespace tavik::pathenv
