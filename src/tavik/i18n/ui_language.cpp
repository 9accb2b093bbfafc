/*
 * Trims and lowercases a language tag, then picks the UI language from how it begins.
 */
#include "tavik/i18n/ui_language.hpp"

#include <string>

#include "tavik/text/unicode.hpp"

namespace tavik::i18n {

std::string_view normalize_lang(std::string_view tag) {
    std::string lower(text::trim_white_space(tag));
    if (lower.empty()) return "en";
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Prefixes alone decide, so "zhuang" gives "zh" too.
    if (lower.starts_with("zh") || lower.starts_with("cmn") || lower.starts_with("yue")) return "zh";
    return "en";
}

}  // namespace tavik::i18n
