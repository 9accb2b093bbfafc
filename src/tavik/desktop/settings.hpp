#pragma once
// The shell's two settings, `lang` and `theme`, as top-level strings of the config.toml it shares
// with the daemon. A write keeps every other entry, goes through a temporary file renamed over the
// old one, and never replaces a file that does not parse.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tavik/error.hpp"
#include "tavik/i18n/system_language.hpp"

namespace tavik::desktop {

// Where the shell's diagnostic lines go ("[i18n] ...", "[theme] ..."); stderr in the program.
using DiagSink = std::function<void(const std::string& line)>;
void write_to_stderr(const std::string& line);

// `~/.tavik/config.toml`; nothing when the home folder cannot be determined. Creates nothing.
std::optional<std::filesystem::path> config_toml_path();

// The top-level `theme` when the file reads, parses and holds it as a string.
std::optional<std::string> read_config_theme(const std::optional<std::filesystem::path>& path);

// Sets the top-level `key` to the string `value` and rewrites the file, creating its folder
// (0700) when missing. The error text is what the page receives.
Result<void> write_config_key(const std::optional<std::filesystem::path>& path, std::string_view key,
                              std::string_view value);

Result<void> persist_theme(const std::optional<std::filesystem::path>& path, std::string_view theme,
                           const DiagSink& diag = write_to_stderr);
// Stores the tag reduced to "en" or "zh".
Result<void> persist_lang(const std::optional<std::filesystem::path>& path, std::string_view lang,
                          const DiagSink& diag = write_to_stderr);

// The UI locale at start: TAVIK_LANG, then `lang` of config.toml, then the system's preferred
// language, then "en"; each step says what it found on `diag`. The result is "en" or "zh".
std::string resolve_ui_locale(const i18n::EnvLookup& env, const std::optional<std::filesystem::path>& path,
                              const DiagSink& diag = write_to_stderr);

}  // namespace tavik::desktop
