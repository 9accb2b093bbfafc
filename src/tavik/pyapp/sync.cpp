/*
 * Turns the source text of one app version into files on disk, a checked manifest, an environment
 * and a registry entry. The coroutine awaits one stage at a time and returns at the first error,
 * while its own file work is handed to async::run_blocking. The script must be on disk before it
 * can be compiled and introspected, and the manifest has to exist before its dependencies can be
 * installed. `_meta.json` is written last, so any earlier failure leaves the app on its previous
 * version, though files of the failed version may remain.
 */
#include "tavik/pyapp/sync.hpp"

#include <chrono>

#include "tavik/async/blocking.hpp"
#include "tavik/io/file.hpp"
#include "tavik/log/log.hpp"
#include "tavik/pyapp/layout.hpp"
#include "tavik/pyapp/manifest_parser.hpp"
#include "tavik/pyapp/venv.hpp"
#include "tavik/records/daemon_state.hpp"
#include "tavik/text/debug_quote.hpp"
#include "tavik/time/rfc3339.hpp"

namespace tavik::pyapp {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kSyncLog = "tavik::pyapp::sync";

// The file steps carry the code of a failed sync in front, so that a reply's code is never the
// step's path: "pyapp.sync_failed: write <path>" over the system's error.
constexpr std::string_view kSyncFailed = "pyapp.sync_failed: ";

// main.py, manifest.json and `_meta.json` all go through here, so a failed write of any of them
// carries the same code and names its path.
Result<void> write_app_file(const fs::path& path, const std::string& content) {
    // The owner's alone, whatever an older copy of the file was left with.
    return with_context_fn(io::write_file_atomic(path, content, mode_t{0600}),
                           [&] { return std::string(kSyncFailed) + "write " + path.string(); });
}

}  // namespace

// A status that is neither installed nor failed reads as "Pending". A failure reason is quoted,
// which keeps its end visible inside a log line.
std::string install_status_debug(const registry::InstallStatus& status) {
    if (std::holds_alternative<registry::InstallInstalled>(status)) return "Installed";
    if (const auto* failed = std::get_if<registry::InstallFailed>(&status))
        return "Failed(" + text::debug_quote(failed->reason) + ")";
    return "Pending";
}

// The texts are taken by value because the coroutine suspends and a caller's temporaries could be
// gone when it resumes. `runtime` is a reference and must outlive the whole sync.
asio::awaitable<Result<registry::PyAppEntry>> sync_from_content(std::string app_id, std::string name,
                                                                std::string version_id, std::string content,
                                                                RuntimeResolver& runtime) {
    // Both ids become parts of folder names, so values such as ".." or "a/b" are refused before
    // anything is created.
    if (!is_single_path_component(app_id)) co_return std::unexpected(invalid_component_error("app id", app_id));
    if (!is_single_path_component(version_id))
        co_return std::unexpected(invalid_component_error("version id", version_id));

    using Dirs = Result<std::pair<fs::path, fs::path>>;
    // Every awaitable is named before it is awaited (HACKING.md, coroutine rule 1).
    auto write_source = async::run_blocking<Dirs>([app_id, version_id, content]() -> Dirs {
        fs::path app_dir = TRY(pyapp_scripts_dir(app_id));
        fs::path version_dir = app_dir / ("version_" + version_id);
        std::error_code ec;
        // This has to be asked before the folder is made; afterwards a new folder and an old one
        // look alike.
        const bool existed = fs::exists(version_dir, ec);
        if (auto made = io::create_private_dirs(version_dir); !made)
            return std::unexpected(std::move(made).error().context(std::string(kSyncFailed) + "create version dir " +
                                                                   version_dir.string()));
        if (auto written = write_app_file(version_dir / "main.py", content); !written) {
            // fs::remove deletes a directory only when it is empty, and the error code overload
            // keeps a failed removal from hiding the write error.
            if (!existed) fs::remove(version_dir, ec);  // a failed sync leaves no empty version folder
            return std::unexpected(std::move(written).error());
        }
        return std::make_pair(std::move(app_dir), std::move(version_dir));
    });
    CO_TRY_LET(auto dirs, co_await std::move(write_source));
    const auto& [app_dir, version_dir] = dirs;
    const fs::path script = version_dir / "main.py";

    // Compiling comes first so that a syntax error is reported as a compile failure and not as a
    // failed introspection.
    auto compile = check_py_compile(script, runtime);
    CO_TRY_VOID(co_await std::move(compile));
    auto introspect = introspect_manifest(script, runtime);
    CO_TRY_LET(records::PyAppManifest manifest, co_await std::move(introspect));
    // A script without a usable entry stops here, before manifest.json is written; its main.py
    // stays.
    if (auto kind = registry::entry_kind(manifest); !kind)
        co_return std::unexpected(Error(std::string(registry::entry_check_text(kind.error()))));

    CO_TRY_LET(std::string manifest_text, with_context(manifest_to_pretty_json(manifest), "serialize manifest.json"));
    const fs::path manifest_path = version_dir / "manifest.json";
    // The lambda owns copies of the paths and the text, so it does not lean on this coroutine's
    // locals.
    auto write_manifest = async::run_blocking<Result<void>>(
        [manifest_path, manifest_text, dir = version_dir]() -> Result<void> {
            TRY(write_app_file(manifest_path, manifest_text));
            // The compile check's cache folder is the child's, made under the daemon's umask.
            (void)io::make_tree_private(dir);
            return {};
        });
    CO_TRY_VOID(co_await std::move(write_manifest));

    auto venv = ensure_venv(app_id, app_dir, manifest.dependencies, runtime);
    // An error ends the sync here. A failed install that comes back as a status does not: it is
    // stored in the entry and `_meta.json` is still written.
    CO_TRY_LET(registry::InstallStatus status, co_await std::move(venv));

    records::ScriptMeta meta{version_id, time::rfc3339_utc_millis(std::chrono::system_clock::now()), name};
    const std::string meta_text = records::write_script_meta_pretty(meta);
    const fs::path meta_path = app_dir / "_meta.json";
    auto write_meta = async::run_blocking<Result<void>>(
        [meta_path, meta_text] { return write_app_file(meta_path, meta_text); });
    // No step after this one can return an error, so a version that has become current also yields
    // its entry.
    CO_TRY_VOID(co_await std::move(write_meta));

    registry::PyAppEntry entry;
    // The ids are copied, not moved, because the log line below still reads them.
    entry.app_id = app_id;
    entry.name = std::move(name);
    entry.current_version_id = version_id;
    entry.manifest = std::move(manifest);
    entry.script_path = script;
    entry.env_path = app_dir / "venv";
    entry.status = std::move(status);
    TLOG_INFO(kSyncLog, "PyApp synced", {"app_id", app_id}, {"version_id", version_id},
              {"install_status", install_status_debug(entry.status)});
    co_return entry;
}

}  // namespace tavik::pyapp
