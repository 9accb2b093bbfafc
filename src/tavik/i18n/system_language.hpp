#pragma once
// The user's preferred UI language as the system states it. On Linux that is the locale
// environment, read the way gettext reads it for messages: the first of LANGUAGE, LC_ALL,
// LC_MESSAGES and LANG that is set decides, and the C or POSIX locale there means "no
// preference" (English) and ends the search, so `LC_ALL=C` beats a Chinese LANG. The UI language
// of a process and the device's Locale header both come from here.

#include <functional>
#include <optional>
#include <string>

namespace tavik::i18n {

// Reads one environment variable; nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The deciding variable's locale as a language tag ("zh_CN.UTF-8@latn" gives "zh-CN"); of the
// colon list in LANGUAGE its first non-empty entry. Empty variables count as unset. Nothing when
// no variable is set, or the deciding one names C or POSIX or is not valid UTF-8.
std::optional<std::string> system_ui_language(const EnvLookup& env);

// The same over the process environment.
std::optional<std::string> system_ui_language();

}  // namespace tavik::i18n
