#pragma once
// The desktop shell's own English/Chinese texts (tray, notifications), apart from the command
// line's table, and the one locale they are shown in for the life of the process.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "tavik/i18n/localize.hpp"

namespace tavik::desktop {

namespace detail {
extern const std::string_view kDesktopTextTable;
}  // namespace detail

// The stored text under `locale` or its fallbacks (the tag cut at each "-", then "en").
std::optional<std::string_view> translate(std::string_view locale, std::string_view key);
// The text of `key` in the active locale with its placeholders filled in one pass; the key itself
// when no locale has it.
std::string text(std::string_view key, std::initializer_list<i18n::Arg> args = {});

// Set once at start from the resolved UI locale; nothing changes it later in the process.
void set_active_locale(std::string_view locale);
std::string active_locale();

}  // namespace tavik::desktop
