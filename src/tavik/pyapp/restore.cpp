/*
 * Turns the app directories under "scripts" into registry entries in two stages.
 * read_installed_apps walks the directories, has recover_installed_app judge each one, and
 * collects entries and deferred log calls without touching a registry. put_installed_apps then
 * makes those log calls and inserts the entries. An unreadable app becomes one warning and doesn't
 * stop the others, while a directory without a complete app is passed over silently.
 */
#include "tavik/pyapp/restore.hpp"

#include "tavik/io/file.hpp"
#include "tavik/log/log.hpp"
#include "tavik/pyapp/layout.hpp"
#include "tavik/records/app_manifest.hpp"
#include "tavik/records/daemon_state.hpp"
#include "tavik/text/debug_quote.hpp"
#include "tavik/text/unicode.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::pyapp {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "tavik::pyapp";  // the restore's events

namespace {

// The error_code overload doesn't throw for a path that can't be examined; such a path counts as
// not being a file.
bool restore_is_regular_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool restore_is_directory(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

}  // namespace

// Checks the ids before building paths from them, then requires the version's two files, and only
// then reads the manifest. What is absent gives nothing; what is present but unusable gives an
// error.
Result<std::optional<registry::PyAppEntry>> recover_installed_app(const std::string& app_id, const fs::path& app_dir) {
    if (!is_single_path_component(app_id)) return failf("invalid app id {}", text::debug_quote(app_id));
    auto meta = TRY(read_script_meta_in(app_dir));
    if (!meta) return std::nullopt;
    // The version id names a directory: it must stay inside the app directory.
    if (!is_single_path_component(meta->current_version_id))
        return failf("invalid {} {}", records::kScriptMetaVersionKey, text::debug_quote(meta->current_version_id));

    // A version id "v1" leads to version_v1/main.py and version_v1/manifest.json.
    const fs::path version_dir = app_dir / ("version_" + meta->current_version_id);
    const fs::path script = version_dir / "main.py";
    const fs::path manifest_path = version_dir / "manifest.json";
    // A missing script or manifest means that no complete app is here, which isn't an error and
    // causes no warning. From here on the manifest exists, so failing to read or parse it is one.
    if (!restore_is_regular_file(script) || !restore_is_regular_file(manifest_path)) return std::nullopt;

    std::string bytes = TRY(
        with_context_fn(io::read_file(manifest_path), [&] { return "read " + manifest_path.string(); }));
    records::PyAppManifest manifest = TRY(
        with_context(records::parse_pyapp_manifest_bytes(bytes), "parse manifest.json"));

    // Has to come before the manifest is moved into the entry, which would take the dependencies
    // along.
    const bool current = venv_is_current(app_dir, manifest.dependencies);
    // The name falls back from the stored appName to the manifest's name to the app id. The id
    // can't be empty, as the check at the top refuses "", so the entry always has a name.
    std::string name = read_script_meta_from_dir(app_dir);
    if (name.empty()) name = manifest.name;
    if (name.empty()) name = app_id;

    registry::PyAppEntry entry;
    entry.app_id = app_id;
    entry.name = std::move(name);
    entry.current_version_id = meta->current_version_id;
    entry.manifest = std::move(manifest);
    entry.script_path = script;
    entry.env_path = app_dir / "venv";
    // A missing venv or a digest that doesn't match is no reason to drop the app: it is restored
    // as Pending. env_path is set in both cases, so it may name a directory that doesn't exist
    // yet.
    entry.status = current ? registry::InstallStatus{registry::InstallInstalled{}}
                           : registry::InstallStatus{registry::InstallPending{}};
    return entry;
}

InstalledApps read_installed_apps(const fs::path& pyapp_root) {
    InstalledApps found;
    const fs::path scripts = pyapp_root / "scripts";
    // A missing directory is the normal state before the first sync, so it gives an empty result
    // without a warning.
    if (!restore_is_directory(scripts)) return found;

    std::error_code ec;
    fs::directory_iterator it(scripts, ec);
    if (ec) {
        // The closure runs after this function has returned, so it captures the error and the path
        // by value.
        found.warnings.push_back([error = Error::from_error_code(ec), dir = scripts.string()] {
            TLOG_WARN(kTarget, "read scripts dir failed", {"error", error}, {"dir", dir});
        });
        return found;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;  // the listing itself failed part way
        const fs::directory_entry& dirent = *it;
        std::error_code type_ec;
        // Stray files are passed over. A symbolic link to a directory counts as one, because
        // is_directory follows links.
        if (!dirent.is_directory(type_ec) || type_ec) continue;
        std::string app_id = dirent.path().filename().string();
        if (!text::is_valid_utf8(app_id)) continue;

        auto recovered = recover_installed_app(app_id, dirent.path());
        if (!recovered) {
            found.warnings.push_back([app_id = std::move(app_id), error = std::move(recovered.error())] {
                TLOG_WARN(kTarget, "PyApp recover skip", {"app_id", app_id}, log::Field::with_causes("error", error));
            });
            continue;
        }
        // The outer level is success or error, the inner one tells whether there was a complete
        // app; an empty inner value is dropped without a word.
        if (*recovered) found.apps.push_back(std::move(**recovered));
    }
    return found;
}

InstalledApps read_installed_apps() {
    auto root = pyapp_root_dir();
    if (root) return read_installed_apps(*root);
    InstalledApps none;
    none.warnings.push_back([error = std::move(root.error())] {
        TLOG_WARN(kTarget, "resolve pyapp dir failed", log::Field::with_causes("error", error));
    });
    return none;
}

// The warnings are logged before the registry is locked. All entries then go in under one hold of
// the lock, so another user of the registry sees either none of them or the whole set.
std::size_t put_installed_apps(state::Guarded<registry::PyAppRegistry>& registry, InstalledApps installed) {
    for (const auto& warn : installed.warnings) warn();
    const std::size_t count = installed.apps.size();
    registry.with([&](registry::PyAppRegistry& r) {
        for (auto& entry : installed.apps) r.insert(std::move(entry));
    });
    return count;
}

std::size_t restore_registry_from_root(state::Guarded<registry::PyAppRegistry>& registry, const fs::path& pyapp_root) {
    return put_installed_apps(registry, read_installed_apps(pyapp_root));
}

}  // namespace tavik::pyapp
