/*
 * Finds the shell's texts in an embedded table, parsed once on first use, and fills in their
 * placeholders. text takes the active locale, looks the key up through translate and returns the
 * key when that finds nothing.
 */
#include "tavik/desktop/texts.hpp"

#include <mutex>
#include <span>

#include "tavik/i18n/text_store.hpp"

namespace tavik::desktop {
namespace {

const i18n::TextStore& desktop_store() {
    // The embedded table is ours and checked by the unit tests; a broken one leaves keys as texts.
    static const i18n::TextStore store = [] {
        auto parsed = i18n::parse_text_table(detail::kDesktopTextTable);
        return parsed ? std::move(*parsed) : i18n::TextStore{};
    }();
    return store;
}

// Guards g_active_locale, which may be read and set from different threads.
std::mutex g_locale_mutex;
std::string g_active_locale = "en";

}  // namespace

std::optional<std::string_view> translate(std::string_view locale, std::string_view key) {
    return desktop_store().find_with_fallback(locale, key);
}

std::string text(std::string_view key, std::initializer_list<i18n::Arg> args) {
    const std::string locale = active_locale();
    auto found = translate(locale, key);
    if (!found) return std::string(key);
    return i18n::replace_placeholders(*found, std::span<const i18n::Arg>(args.begin(), args.size()));
}

void set_active_locale(std::string_view locale) {
    std::lock_guard lock(g_locale_mutex);
    g_active_locale = std::string(locale);
}

// Returns a copy made under the lock, since a reference could be read while set_active_locale
// replaces the string.
std::string active_locale() {
    std::lock_guard lock(g_locale_mutex);
    return g_active_locale;
}

}  // namespace tavik::desktop
