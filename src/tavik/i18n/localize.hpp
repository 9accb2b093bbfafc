#pragma once
// User-facing texts: the message of an i18n key in the current UI locale ("en" or "zh"),
// with "%{name}" placeholders filled from named values.

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavik::i18n {

struct Arg {
    std::string_view name;
    std::string_view value;
};

// The message for `key` in the current UI locale with the placeholders filled; the key itself
// when no locale tried has it.
std::string localize(std::string_view key, std::initializer_list<Arg> args = {});

// The stored text for `key` under `locale` or its fallbacks: the tag, then the tag cut at each
// "-" from the right (dropping trailing "-x"), then "en". Never the key itself.
std::optional<std::string_view> translate(std::string_view locale, std::string_view key);

// `tmpl` with every "%{name}" replaced by the value of the first arg of that name, in one pass;
// unknown names stay as written and values are never scanned again.
std::string replace_placeholders(std::string_view tmpl, std::span<const Arg> args);

// The current UI locale. The view stays valid for the life of the process, so a caller may
// keep it as a snapshot across a later `set_ui_locale`. Reads take no lock.
std::string_view current_ui_locale();
// Replaces the current UI locale for every lookup that starts afterwards (any thread).
void set_ui_locale(std::string_view locale);

}  // namespace tavik::i18n
