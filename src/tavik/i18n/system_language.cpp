/*
 * Walks the locale variables in order of precedence, takes the first non-empty value and converts
 * that one into a tag. The lookup is passed in, so the same walk serves the process environment
 * and a test's map.
 */
#include "tavik/i18n/system_language.hpp"

#include <cstdlib>
#include <string_view>

#include "tavik/text/utf8.hpp"

namespace tavik::i18n {

namespace {

// A POSIX locale name ("zh_CN.UTF-8@latn") as a language tag ("zh-CN"); nothing for C/POSIX
// ("C.UTF-8" included).
std::optional<std::string> locale_to_tag(std::string_view name) {
    if (!text::is_valid_utf8(name)) return std::nullopt;
    // Cutting here first is what makes C.UTF-8 compare equal to C below; with neither mark present
    // the whole name is kept.
    name = name.substr(0, name.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
    std::string tag(name);
    for (char& c : tag)
        if (c == '_') c = '-';
    return tag;
}

// LANGUAGE is a preference list ("zh_CN:en_US"); empty entries are skipped as gettext does.
std::string_view first_entry(std::string_view list) {
    while (!list.empty()) {
        size_t colon = list.find(':');
        std::string_view entry = list.substr(0, colon);
        if (!entry.empty()) return entry;
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
    }
    return {};
}

}  // namespace

std::optional<std::string> system_ui_language(const EnvLookup& env) {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        auto value = env(name);
        if (!value) continue;
        std::string_view locale = *value;
        // The string_view makes this compare characters; two const char pointers would compare
        // addresses.
        if (name == std::string_view("LANGUAGE")) locale = first_entry(locale);
        if (locale.empty()) continue;
        // An empty result is returned too, so a C locale ends the search instead of passing it on
        // to LANG.
        return locale_to_tag(locale);
    }
    return std::nullopt;
}

std::optional<std::string> system_ui_language() {
    return system_ui_language([](const char* name) -> std::optional<std::string> {
        if (const char* v = std::getenv(name)) return std::string(v);
        return std::nullopt;
    });
}

}  // namespace tavik::i18n
