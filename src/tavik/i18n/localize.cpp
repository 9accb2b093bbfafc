#include "tavik/i18n/localize.hpp"

#include <atomic>
#include <deque>
#include <mutex>

#include "tavik/i18n/text_store.hpp"

namespace tavik::i18n {

namespace {

// The current locale is a pointer to an immutable name, so readers need only an atomic load.
// Names are interned and never freed: the two UI languages are constants, and any other tag
// is kept once however often it is set, so the memory is bounded by the distinct tags used.
struct LocaleName {
    std::string_view text;
};

constexpr LocaleName kEn{"en"};
constexpr LocaleName kZh{"zh"};

constinit std::atomic<const LocaleName*> g_current{&kEn};

const LocaleName* intern(std::string_view tag) {
    if (tag == kEn.text) return &kEn;
    if (tag == kZh.text) return &kZh;
    static std::mutex mutex;
    static std::deque<std::string> texts;  // deque: elements never move
    static std::deque<LocaleName> names;
    std::lock_guard lock(mutex);
    for (const auto& n : names)
        if (n.text == tag) return &n;
    texts.emplace_back(tag);
    names.push_back({texts.back()});
    return &names.back();
}

}  // namespace

const TextStore& text_store() {
    // A function-local static: built exactly once, concurrent first users wait for the build.
    static const TextStore store = TextStore::from_index(detail::kTextTable,
                                                         {detail::kTextIndexLocales, detail::kTextIndexLocaleCount},
                                                         {detail::kTextIndexRows, detail::kTextIndexRowCount});
    return store;
}

std::optional<std::string_view> translate(std::string_view locale, std::string_view key) {
    return text_store().find_with_fallback(locale, key);
}

std::string replace_placeholders(std::string_view tmpl, std::span<const Arg> args) {
    std::string out;
    out.reserve(tmpl.size() + 128);
    size_t done = 0;
    while (true) {
        size_t open = tmpl.find("%{", done);
        if (open == std::string_view::npos) break;
        size_t close = tmpl.find('}', open + 2);
        if (close == std::string_view::npos) break;  // not a placeholder: copied below as it stands
        std::string_view name = tmpl.substr(open + 2, close - open - 2);
        out.append(tmpl.substr(done, open - done));
        const Arg* match = nullptr;
        for (const Arg& a : args)
            if (a.name == name) {
                match = &a;
                break;
            }
        if (match)
            out.append(match->value);
        else
            out.append(tmpl.substr(open, close + 1 - open));
        done = close + 1;
    }
    out.append(tmpl.substr(done));
    return out;
}

std::string localize(std::string_view key, std::initializer_list<Arg> args) {
    std::string_view locale = current_ui_locale();
    std::string_view text = translate(locale, key).value_or(key);
    if (args.size() == 0) return std::string(text);
    return replace_placeholders(text, std::span<const Arg>(args.begin(), args.size()));
}

std::string_view current_ui_locale() { return g_current.load(std::memory_order_acquire)->text; }

void set_ui_locale(std::string_view locale) { g_current.store(intern(locale), std::memory_order_release); }

}  // namespace tavik::i18n
