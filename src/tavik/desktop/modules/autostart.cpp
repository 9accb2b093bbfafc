/*
 * Writes, removes and reads back one desktop entry file, whose path autostart_entry derives for
 * all three operations. No state is kept in memory: the file is the setting, so a change made by
 * another program shows at the next autostart_enabled call. Enabling replaces the whole file,
 * which also drops a Hidden line added since.
 */
#include "tavik/desktop/modules/autostart.hpp"

#include <fmt/format.h>

#include "tavik/io/file.hpp"
#include "tavik/text/ascii.hpp"

namespace tavik::desktop::modules {
namespace {

// Blanks before, and blanks or a CR of a CRLF line end after.
std::string_view trimmed(std::string_view s) { return text::trim_end(text::trim_start(s, " \t"), " \t\r"); }

}  // namespace

std::string desktop_exec_quoted(std::string_view exe) {
    std::string quoted = "\"";
    for (char c : exe) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // The value is a string of the file first: its own escapes come on top.
    std::string out;
    // A dollar sign becomes \$ in the first pass and \\$ here, and a backslash ends up as four.
    // Swapping the passes would leave the quoting backslashes unescaped for the file's reader.
    for (char c : quoted) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

std::filesystem::path autostart_entry(const std::filesystem::path& config_home) {
    return config_home / "autostart" / "Tavik.desktop";
}

Result<void> enable_autostart(const std::filesystem::path& config_home, const std::filesystem::path& exe) {
    const auto entry = autostart_entry(config_home);
    std::error_code ec;
    std::filesystem::create_directories(entry.parent_path(), ec);
    if (ec) return fail(fmt::format("cannot create {}: {}", entry.parent_path().string(), ec.message()));
    const std::string text = fmt::format(
        "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Tavik\nExec={}\nStartupNotify=false\nTerminal=false\n",
        desktop_exec_quoted(exe.string()));
    return io::write_file_atomic(entry, text, 0644);
}

Result<void> disable_autostart(const std::filesystem::path& config_home) {
    std::error_code ec;
    std::filesystem::remove(autostart_entry(config_home), ec);
    if (ec) return fail(fmt::format("cannot remove {}: {}", autostart_entry(config_home).string(), ec.message()));
    return {};
}

bool autostart_enabled(const std::filesystem::path& config_home) {
    auto text = io::read_file(autostart_entry(config_home));
    // A file that can't be read counts as disabled, the same as a missing one.
    if (!text) return false;
    bool in_entry = false;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        const auto line = trimmed(rest.substr(0, nl));
        // A last line without a newline is still handled: rest becomes empty and the loop ends
        // after it.
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (line.starts_with('[')) {
            in_entry = line == "[Desktop Entry]";
            continue;
        }
        const auto eq = line.find('=');
        if (!in_entry || eq == std::string_view::npos) continue;
        // Keys outside the [Desktop Entry] group were skipped above, so Hidden=true in another
        // group has no effect. The comparison is exact: "True" or "1" leaves the entry enabled.
        if (trimmed(line.substr(0, eq)) == "Hidden" && trimmed(line.substr(eq + 1)) == "true") return false;
    }
    return true;
}

}  // namespace tavik::desktop::modules
