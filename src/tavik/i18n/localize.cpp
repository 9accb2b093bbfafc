#include "tavik/i18n/localize.hpp"

#include <atomic>

namespace tavik::i18n {

// Stand-in until the text table exists: the key itself, as a missing key would give.

namespace {
std::atomic<bool> g_zh{false};
}

std::string localize(std::string_view key, std::initializer_list<Arg>) { return std::string(key); }

std::string_view current_ui_locale() { return g_zh.load(std::memory_order_relaxed) ? "zh" : "en"; }

void set_ui_locale(std::string_view locale) { g_zh.store(locale == "zh", std::memory_order_relaxed); }

}  // namespace tavik::i18n
