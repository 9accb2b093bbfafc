/*
 * Works out the UI language from a chain of sources and makes it the current one. The decision
 * takes its environment and configuration lookups as callables, so tests can feed it without
 * touching the process, while `init_locale` plugs in the real ones. A source that is absent or
 * fails yields nullopt, which passes the question on to the next.
 */
#include "tavik/i18n/init_locale.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "tavik/config/app_config.hpp"
#include "tavik/config/paths.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/i18n/ui_language.hpp"

namespace tavik::i18n {

namespace {

// Whether `s` is valid UTF-8 holding something other than White_Space.
bool is_usable(std::string_view s) {
    // The scan goes on after content is found: "zh\xff" sets this at 'z', yet the bad byte behind
    // it must still reject the whole value.
    bool content = false;
    int32_t i = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    const auto len = static_cast<int32_t>(s.size());
    while (i < len) {
        UChar32 c;
        U8_NEXT(bytes, i, len, c);
        if (c < 0) return false;
        if (!u_isUWhiteSpace(c)) content = true;
    }
    return content;
}

std::optional<std::string> process_env(const char* name) {
    if (const char* v = std::getenv(name)) return std::string(v);
    return std::nullopt;
}

std::optional<std::string> config_lang() {
    auto path = config::config_path();
    if (!path) return std::nullopt;
    std::error_code ec;
    // No metadata (missing file, no access): the configuration has nothing to say.
    auto st = std::filesystem::status(*path, ec);
    if (ec || !std::filesystem::exists(st)) return std::nullopt;
    auto cfg = config::AppConfig::load(*path);
    if (!cfg) return std::nullopt;
    return cfg->lang;
}

}  // namespace

std::string_view resolve_ui_language(const EnvLookup& env,
                                     const std::function<std::optional<std::string>()>& config_lang) {
    // An unsupported language still decides: TAVIK_LANG=fr gives "en" even when the configuration
    // says zh.
    if (auto v = env("TAVIK_LANG"); v && is_usable(*v)) return i18n::normalize_lang(*v);
    if (auto v = config_lang(); v && is_usable(*v)) return i18n::normalize_lang(*v);
    if (auto v = system_ui_language(env)) return i18n::normalize_lang(*v);
    return "en";
}

void init_locale() { set_ui_locale(resolve_ui_language(process_env, config_lang)); }

}  // namespace tavik::i18n
