/*
 * Builds the paths of the app tree from the data directory down, creating directories as they are
 * asked for, and reads the small files kept in it. The scripts, runtime and audit functions start
 * from the root function, and an id is checked before it is joined to a path. The metadata readers
 * share one UTF-8 reader and differ in what they do with a failure: pass it on with context, or
 * turn it into an empty name.
 */
#include "tavik/pyapp/layout.hpp"

#include "tavik/async/blocking.hpp"
#include "tavik/config/paths.hpp"
#include "tavik/io/file.hpp"
#include "tavik/json/writer.hpp"
#include "tavik/pyapp/deps_hash.hpp"
#include "tavik/text/debug_quote.hpp"
#include "tavik/text/unicode.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::pyapp {

namespace fs = std::filesystem;

namespace {

// Creates `dir` unless its metadata can be read (then whatever is there is taken as it is).
Result<fs::path> ensure_layout_dir(fs::path dir) {
    std::error_code ec;
    (void)fs::symlink_status(dir, ec);  // only whether the metadata can be read counts
    // A missing path sets `ec` as well, so the first call creates the directory; an existing file
    // or a dangling symlink does not, and is returned unchanged.
    if (ec) {
        // The app tree holds the user's code and environments: the owner's alone, whatever the umask.
        TRY(io::create_private_dirs(dir));
    }
    return dir;
}

// A missing or unreadable path gives false instead of an exception, and a symlink is judged by its
// target.
bool layout_is_regular_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

}  // namespace

bool is_single_path_component(std::string_view id) {
    if (id.empty() || id == "." || id == "..") return false;
    // The explicit length 4 keeps the NUL in the set; without it the view would end after ':'.
    return id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

Error invalid_component_error(std::string_view what, std::string_view id) {
    return Error(fmt::format("invalid {} {}: must be one path component", what, text::debug_quote(id)));
}

Result<fs::path> pyapp_root_dir() { return ensure_layout_dir(TRY(config::data_dir()) / "pyapp"); }

Result<fs::path> pyapp_scripts_dir(std::string_view app_id) {
    // Joining an absolute id such as "/x" with operator/ would discard the whole left side, so the
    // check must precede the join.
    if (!is_single_path_component(app_id)) return std::unexpected(invalid_component_error("app id", app_id));
    return ensure_layout_dir(TRY(pyapp_root_dir()) / "scripts" / std::string(app_id));
}

Result<fs::path> pyapp_runtime_dir() { return ensure_layout_dir(TRY(pyapp_root_dir()) / "runtime"); }

Result<fs::path> runtime_download_dir() { return ensure_layout_dir(TRY(pyapp_runtime_dir()) / "_download"); }

Result<fs::path> pyapp_audit_dir(std::string_view name) {
    if (!is_single_path_component(name)) return std::unexpected(invalid_component_error("script id", name));
    return ensure_layout_dir(TRY(pyapp_root_dir()) / "audit" / std::string(name));
}

bool filled_by_others(const fs::path& relative) {
    // The first components, enough to tell: a longer path is below such a tree, not one.
    std::string_view part[5];
    std::size_t count = 0;
    for (const fs::path& component : relative) {
        // A fifth component is still stored and then fails the exact counts below; a sixth ends
        // the loop before it could overrun the array.
        if (count == std::size(part)) return false;
        part[count++] = component.native();
    }
    if (count < 3 || part[0] != "pyapp") return false;
    // The counts are exact: "pyapp/scripts/venv" has three components where an app's venv needs
    // four.
    if (part[1] == "runtime") return count == 3 && (part[2] == "python" || part[2].starts_with("_staging_"));
    return part[1] == "scripts" && count == 4 && part[3] == "venv";
}

Result<std::string> read_utf8_file(const fs::path& path) {
    std::string bytes = TRY(with_context_fn(io::read_file(path), [&] { return "read " + path.string(); }));
    if (!text::is_valid_utf8(bytes))
        return std::unexpected(Error("stream did not contain valid UTF-8").context("read " + path.string()));
    return bytes;
}

Result<std::optional<records::ScriptMeta>> read_script_meta_in(const fs::path& app_dir) {
    const fs::path path = app_dir / "_meta.json";
    if (!layout_is_regular_file(path)) return std::nullopt;
    std::string text = TRY(read_utf8_file(path));
    return TRY(with_context(records::parse_script_meta(text), "parse _meta.json"));
}

boost::asio::awaitable<Result<std::optional<records::ScriptMeta>>> read_script_meta(std::string app_id) {
    // The job owns its copy of the id, and the directory lookup runs inside it because that
    // touches the disk too.
    return async::run_blocking<Result<std::optional<records::ScriptMeta>>>(
        [app_id = std::move(app_id)]() -> Result<std::optional<records::ScriptMeta>> {
            fs::path dir = TRY(pyapp_scripts_dir(app_id));
            return read_script_meta_in(dir);
        });
}

// Takes the directory as given and creates nothing.
std::string read_script_meta_from_dir(const fs::path& dir) {
    auto text = read_utf8_file(dir / "_meta.json");
    if (!text) return {};
    auto meta = records::parse_script_meta(*text);
    return meta ? meta->app_name : std::string();
}

Result<std::string> manifest_to_pretty_json(const records::PyAppManifest& manifest) {
    return records::write_pyapp_manifest_pretty(manifest);
}

std::string json_field_text(const json::Value& value, std::initializer_list<std::string_view> keys) {
    if (!value.is_object()) return {};
    for (std::string_view key : keys) {
        auto it = value.find(std::string(key));
        // Null moves on to the next key, but an empty string counts as present and ends the search
        // with "".
        if (it == value.end() || it->is_null()) continue;
        return json::display_text(*it);
    }
    return {};
}

bool venv_is_current(const fs::path& app_dir, std::span<const std::string> dependencies) {
    std::error_code ec;
    if (!fs::is_directory(app_dir / "venv", ec)) return false;
    auto text = read_utf8_file(app_dir / "deps_hash.txt");
    // An unreadable digest file counts as out of date, not as an error.
    if (!text) return false;
    return text::trim_white_space(*text) == deps_hash_hex(dependencies);
}

}  // namespace tavik::pyapp
