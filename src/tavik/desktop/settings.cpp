/*
 * Reads and updates the shell's config.toml and picks the interface language. Readers and writers
 * share one loader that tells a missing file from an unreadable one, and one TOML parser. A write
 * loads the whole table, sets one key and replaces the file atomically, so the other keys survive.
 * The path comes in as an optional: without it, writes fail, while reads find nothing. Language
 * resolution never fails; it reports each step to the diagnostic sink and ends at "en".
 */
#include "tavik/desktop/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "tavik/config/paths.hpp"
#include "tavik/config/toml_document.hpp"
#include "tavik/i18n/ui_language.hpp"
#include "tavik/io/file.hpp"
#include "tavik/text/debug_quote.hpp"
#include "tavik/text/unicode.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::desktop {
namespace fs = std::filesystem;
namespace {

// Missing and Failed must stay apart: a write may start a new file on the first, but on the second
// it would replace settings it could not read.
enum class ReadOutcome { Missing, Failed, Read };

// Sets error on Failed only. out is meaningful on Read alone, as it is already filled when the
// UTF-8 check fails.
ReadOutcome read_whole(const fs::path& path, std::string& out, std::string& error) {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        // A path that can't be examined, say for lack of permission on a folder, is Failed and not
        // Missing.
        if (ec && ec != std::errc::no_such_file_or_directory) {
            error = ec.message();
            return ReadOutcome::Failed;
        }
        return ReadOutcome::Missing;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = std::strerror(errno);
        return ReadOutcome::Failed;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    // Only the input stream is checked. For an empty file, inserting the buffer sets the fail bit
    // on ss, yet that is a valid read of an empty text.
    if (in.bad()) {
        error = std::strerror(errno);
        return ReadOutcome::Failed;
    }
    out = std::move(ss).str();
    if (!text::is_valid_utf8(out)) {
        error = "stream did not contain valid UTF-8";
        return ReadOutcome::Failed;
    }
    return ReadOutcome::Read;
}

std::optional<toml::table> parse_settings(const std::string& text, std::string& error) {
    auto parsed = config::parse_toml_document(text);
    if (!parsed) {
        const config::TomlParseError& e = parsed.error();
        error = fmt::format("{} at line {} column {}", e.description, e.line, e.column);
        return std::nullopt;
    }
    return std::move(*parsed);
}

std::string format_settings(const toml::table& table) {
    // Entries in key order, plain values before tables, strings always in double quotes, nested
    // tables not indented.
    constexpr auto flags = toml::format_flags::allow_unicode_strings | toml::format_flags::allow_binary_integers |
                           toml::format_flags::allow_octal_integers | toml::format_flags::allow_hexadecimal_integers;
    std::ostringstream ss;
    ss << toml::toml_formatter(table, flags);
    std::string out = std::move(ss).str();
    // An empty table stays an empty text; anything else ends with a newline.
    if (!out.empty() && out.back() != '\n') out += '\n';
    return out;
}

constexpr std::string_view kNoPath = "无法获取配置路径";

// Blank as normalize_lang sees it: Unicode White_Space only, in any script (U+3000, U+00A0).
bool is_blank(std::string_view s) { return text::trim_white_space(s).empty(); }

}  // namespace

void write_to_stderr(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

std::optional<fs::path> config_toml_path() {
    auto dir = config::data_dir_path();
    if (!dir) return std::nullopt;
    return *dir / "config.toml";
}

// Any obstacle gives nullopt without a message: no path, no file, bad TOML, no theme, or a theme
// that is not a text.
std::optional<std::string> read_config_theme(const std::optional<fs::path>& path) {
    if (!path) return std::nullopt;
    std::string text, error;
    if (read_whole(*path, text, error) != ReadOutcome::Read) return std::nullopt;
    auto table = parse_settings(text, error);
    if (!table) return std::nullopt;
    if (auto theme = (*table)["theme"].value<std::string>()) return theme;
    return std::nullopt;
}

// Rewrites the file from the parsed table, so values under other keys are kept, but comments and
// layout are not.
Result<void> write_config_key(const std::optional<fs::path>& path, std::string_view key, std::string_view value) {
    if (!path) return fail(std::string(kNoPath));
    std::error_code ec;
    const fs::path folder = path->parent_path();
    if (!fs::is_directory(folder, ec)) {
        // The mode is set only on a folder created here; one that exists already keeps its own.
        fs::create_directories(folder, ec);
        if (ec) return fail(ec.message());
        ::chmod(folder.c_str(), 0700);
    }
    toml::table table;
    std::string text, error;
    switch (read_whole(*path, text, error)) {
    case ReadOutcome::Failed:
        return fail(error);
    case ReadOutcome::Read: {
        auto parsed = parse_settings(text, error);
        // Nothing of the file could be carried over: leave it as it is rather than lose it.
        if (!parsed) return fail(fmt::format("config.toml is not valid TOML: {}", error));
        table = std::move(*parsed);
        break;
    }
    case ReadOutcome::Missing:
        break;
    }
    // A missing file arrives here with an empty table, so the new file holds just this key.
    table.insert_or_assign(std::string(key), std::string(value));
    // Keeps the mode of the file it replaces; a new file holds settings only its user reads.
    return io::write_file_atomic(*path, format_settings(table));
}

Result<void> persist_theme(const std::optional<fs::path>& path, std::string_view theme, const DiagSink& diag) {
    if (!path) return fail(std::string(kNoPath));
    TRY(write_config_key(path, "theme", theme));
    // Reported only after the write succeeded, since TRY returns early on an error.
    diag(fmt::format("[theme] persisted theme={} to {}", theme, path->string()));
    return {};
}

Result<void> persist_lang(const std::optional<fs::path>& path, std::string_view lang, const DiagSink& diag) {
    // The file gets the normalized language, not the caller's spelling; a theme, by contrast, is
    // stored as given.
    const std::string_view normalized = i18n::normalize_lang(lang);
    if (!path) return fail(std::string(kNoPath));
    TRY(write_config_key(path, "lang", normalized));
    diag(fmt::format("[i18n] persisted lang={} to {}", normalized, path->string()));
    return {};
}

// Tries TAVIK_LANG, then config.toml, then the system language, and falls back to "en". The
// messages show a value as it was found, the result is normalized.
std::string resolve_ui_locale(const i18n::EnvLookup& env, const std::optional<fs::path>& path, const DiagSink& diag) {
    // A variable that is blank or not valid UTF-8 counts as unset, so the search goes on.
    if (auto value = env("TAVIK_LANG"); value && text::is_valid_utf8(*value) && !is_blank(*value)) {
        diag("[i18n] resolved from TAVIK_LANG env: " + *value);
        return std::string(i18n::normalize_lang(*value));
    }
    if (path) {
        std::string content, error;
        switch (read_whole(*path, content, error)) {
        case ReadOutcome::Missing:
            diag("[i18n] config.toml not found at: " + path->string());
            break;
        case ReadOutcome::Failed:
            diag("[i18n] failed to read config.toml: " + error);
            break;
        case ReadOutcome::Read:
            // Broken TOML is only reported, and the system language is tried next.
            if (auto table = parse_settings(content, error); !table) {
                diag("[i18n] failed to parse config.toml: " + error);
            } else {
                std::optional<std::string> lang = (*table)["lang"].value<std::string>();
                diag("[i18n] read lang from config.toml: " + text::debug_option(lang));
                // A lang of just U+3000 spaces is blank, so it doesn't end the search.
                if (lang && !is_blank(*lang)) {
                    diag("[i18n] resolved from config.toml: " + *lang);
                    return std::string(i18n::normalize_lang(*lang));
                }
            }
            break;
        }
    }
    if (auto system = i18n::system_ui_language(env)) {
        diag("[i18n] resolved from OS locale: " + *system);
        return std::string(i18n::normalize_lang(*system));
    }
    diag("[i18n] fallback to default: en");
    return "en";
}

}  // namespace tavik::desktop
