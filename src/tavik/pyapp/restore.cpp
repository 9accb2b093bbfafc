#include "tavik/pyapp/restore.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavik/config/paths.hpp"
#include "tavik/io/file.hpp"
#include "tavik/log/log.hpp"
#include "tavik/pyapp/deps_hash.hpp"
#include "tavik/records/app_manifest.hpp"
#include "tavik/records/daemon_state.hpp"
#include "tavik/state/app_state.hpp"
#include "tavik/text/debug_quote.hpp"
#include "tavik/text/unicode.hpp"
#include "tavik/text/utf8.hpp"

namespace tavik::pyapp {

namespace fs = std::filesystem;
namespace asio = boost::asio;
constexpr std::string_view kTarget = "tavik::pyapp";

namespace {

Result<fs::path> pyapp_root_dir() {
    fs::path root = TRY(config::data_dir()) / "pyapp";
    // The app tree holds the user's code and environments: the owner's alone, whatever the umask.
    TRY(io::create_private_dirs(root));
    return root;
}

Result<std::string> read_bytes(const fs::path& path) {
    return with_context_fn(io::read_file(path), [&] { return "read " + path.string(); });
}

Result<std::string> read_text(const fs::path& path) {
    std::string bytes = TRY(read_bytes(path));
    if (!text::is_valid_utf8(bytes))
        return std::unexpected(Error("stream did not contain valid UTF-8").context("read " + path.string()));
    return bytes;
}

bool regular_file_at(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool directory_at(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// `_meta.json` of the app directory: nothing when there is none.
Result<std::optional<records::ScriptMeta>> read_script_meta(const fs::path& app_dir) {
    const fs::path path = app_dir / "_meta.json";
    if (!regular_file_at(path)) return std::nullopt;
    std::string text = TRY(read_text(path));
    return TRY(with_context(records::parse_script_meta(text), "parse _meta.json"));
}

// appName of `_meta.json`, or "" for any problem.
std::string read_script_meta_from_dir(const fs::path& app_dir) {
    auto text = read_text(app_dir / "_meta.json");
    if (!text) return {};
    auto meta = records::parse_script_meta(*text);
    return meta ? meta->app_name : std::string();
}

}  // namespace

bool is_single_path_component(std::string_view id) {
    if (id.empty() || id == "." || id == "..") return false;
    return id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

bool venv_is_current(const fs::path& app_dir, std::span<const std::string> dependencies) {
    const std::string expected = deps_hash_hex(dependencies);
    if (!directory_at(app_dir / "venv")) return false;
    auto text = read_text(app_dir / "deps_hash.txt");
    if (!text) return false;
    return text::trim_white_space(*text) == expected;
}

Result<std::optional<registry::PyAppEntry>> recover_installed_app(const std::string& app_id, const fs::path& app_dir) {
    if (!is_single_path_component(app_id)) return failf("invalid app id {}", text::debug_quote(app_id));
    auto meta = TRY(read_script_meta(app_dir));
    if (!meta) return std::nullopt;
    // The version id names a directory: it must stay inside the app directory.
    if (!is_single_path_component(meta->current_version_id))
        return failf("invalid currentVersionId {}", text::debug_quote(meta->current_version_id));

    const fs::path version_dir = app_dir / ("version_" + meta->current_version_id);
    const fs::path script = version_dir / "main.py";
    const fs::path manifest_path = version_dir / "manifest.json";
    if (!regular_file_at(script) || !regular_file_at(manifest_path)) return std::nullopt;

    std::string bytes = TRY(read_bytes(manifest_path));
    records::PyAppManifest manifest =
        TRY(with_context(records::parse_pyapp_manifest_bytes(bytes), "parse manifest.json"));

    const bool current = venv_is_current(app_dir, manifest.dependencies);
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
    entry.status = current ? registry::InstallStatus{registry::InstallInstalled{}} : registry::InstallStatus{registry::InstallPending{}};
    return entry;
}

std::size_t restore_registry_from_root(state::Guarded<registry::PyAppRegistry>& registry, const fs::path& pyapp_root) {
    const fs::path scripts = pyapp_root / "scripts";
    if (!directory_at(scripts)) return 0;

    std::error_code ec;
    fs::directory_iterator it(scripts, ec);
    if (ec) {
        TLOG_WARN(kTarget, "read scripts dir failed", {"error", Error::from_error_code(ec)}, {"dir", scripts.string()});
        return 0;
    }
    std::size_t count = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;  // the listing itself failed part way
        const fs::directory_entry& dirent = *it;
        std::error_code type_ec;
        if (!dirent.is_directory(type_ec) || type_ec) continue;
        std::string app_id = dirent.path().filename().string();
        if (!text::is_valid_utf8(app_id)) continue;

        auto recovered = recover_installed_app(app_id, dirent.path());
        if (!recovered) {
            TLOG_WARN(kTarget, "PyApp recover skip", {"app_id", app_id}, {"error", recovered.error()});
            continue;
        }
        if (!*recovered) continue;
        registry.with([&](registry::PyAppRegistry& r) { r.insert(std::move(**recovered)); });
        ++count;
    }
    return count;
}

asio::awaitable<std::size_t> restore_pyapp_registry(std::shared_ptr<state::AppState> state) {
    // The whole restore is file-system work: it runs on a worker of its own, off the event loop.
    asio::thread_pool pool(1);
    auto work = [state]() -> asio::awaitable<std::size_t> {
        auto root = pyapp_root_dir();
        if (!root) {
            TLOG_WARN(kTarget, "resolve pyapp dir failed", {"error", root.error()});
            co_return 0;
        }
        co_return restore_registry_from_root(state->pyapp_registry(), *root);
    };
    std::size_t count = co_await asio::co_spawn(pool, work(), asio::use_awaitable);
    pool.join();
    co_return count;
}

}  // namespace tavik::pyapp
