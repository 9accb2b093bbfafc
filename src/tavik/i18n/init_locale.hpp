#pragma once
// The UI language of a process, chosen at its very start (before the command line is parsed,
// so that even the parser's help is localised): TAVIK_LANG, then `lang` of config.toml, then
// the system's preferred languages, else English.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tavik/i18n/system_language.hpp"

namespace tavik::i18n {

// The first source that yields a value decides, normalised to "zh" or "en": TAVIK_LANG when
// valid UTF-8 and not blank, then `config_lang()` when not blank, then the system language.
std::string_view resolve_ui_language(const EnvLookup& env,
                                     const std::function<std::optional<std::string>()>& config_lang);

// Sets the current UI locale from the process environment and the user's config.toml.
// Never fails: an unreadable or broken configuration just moves on to the next source.
void init_locale();

}  // namespace tavik::i18n
