#include "tavik/pyapp/run_start.hpp"

#include <utility>
#include <variant>

#include "tavik/pyapp/app_locks.hpp"
#include "tavik/pyapp/run_table.hpp"
#include "tavik/pyapp/runner.hpp"
#include "tavik/pyapp/venv.hpp"
#include "tavik/state/app_state.hpp"
#include "tavik/text/uuid.hpp"

namespace tavik::pyapp {

namespace asio = boost::asio;

namespace {

bool is_installed(const registry::InstallStatus& status) {
    return std::holds_alternative<registry::InstallInstalled>(status);
}

std::optional<RunStartError> check_entry(const registry::PyAppEntry& entry) {
    auto kind = registry::entry_kind(entry.manifest);
    if (kind) return std::nullopt;
    return RunStartError{.step = RunStartStep::NotRunnable, .entry_check = kind.error()};
}

// Makes sure the app's environment is installed, under the app's lock. The environment is one
// per app, so it is built for the version registered once the lock is held (`entry` becomes
// that one): building it for the caller's copy would leave a newer version's entry "installed"
// over an environment made for older dependencies. Only the install state is stored back, and
// only into the version it was built for: a sync that landed meanwhile keeps its own entry.
asio::awaitable<std::optional<RunStartError>> ensure_installed(state::Guarded<registry::PyAppRegistry>& registry,
                                                               registry::PyAppEntry& entry) {
    if (is_installed(entry.status)) co_return std::nullopt;
    auto locking = lock_app(entry.app_id);
    AppLockGuard lock = co_await std::move(locking);
    std::optional<registry::PyAppEntry> current = state::find_pyapp_entry(registry, entry.app_id);
    if (!current) co_return RunStartError{.step = RunStartStep::NotFound};
    entry = std::move(*current);
    if (is_installed(entry.status)) co_return std::nullopt;

    auto ensuring = ensure_venv(entry.app_id, entry.env_path.parent_path(), entry.manifest.dependencies);
    Result<registry::InstallStatus> status = co_await std::move(ensuring);
    if (!status) co_return RunStartError{.step = RunStartStep::EnsureFailed, .cause = std::move(status.error())};
    entry.status = std::move(*status);
    registry.with([&](registry::PyAppRegistry& r) {
        (void)r.set_status_if_version(entry.app_id, entry.current_version_id, entry.status);  // false: a newer sync won
    });
    if (!is_installed(entry.status))
        co_return RunStartError{.step = RunStartStep::NotInstalled, .status = entry.status};
    co_return std::nullopt;
}

}  // namespace

asio::awaitable<std::expected<StartedRun, RunStartError>> start_run(state::Guarded<registry::PyAppRegistry>& registry,
                                                                    RunTable& runs, RunStart request) {
    std::optional<registry::PyAppEntry> found = state::find_pyapp_entry(registry, request.app_id);
    if (!found) co_return std::unexpected(RunStartError{.step = RunStartStep::NotFound});
    registry::PyAppEntry entry = std::move(*found);
    if (auto refused = check_entry(entry)) co_return std::unexpected(std::move(*refused));

    auto installing = ensure_installed(registry, entry);
    if (auto refused = co_await std::move(installing)) co_return std::unexpected(std::move(*refused));
    // The entry may now be a newer version that a sync installed meanwhile: check it again.
    if (auto refused = check_entry(entry)) co_return std::unexpected(std::move(*refused));
    if (request.admit && !request.admit(entry)) co_return std::unexpected(RunStartError{.step = RunStartStep::Refused});

    auto launching = launch_run(runs, std::move(entry), std::move(request));
    Result<StartedRun> started = co_await std::move(launching);
    if (!started)
        co_return std::unexpected(
            RunStartError{.step = RunStartStep::SpawnFailed, .cause = std::move(started.error())});
    co_return std::move(*started);
}

asio::awaitable<Result<StartedRun>> launch_run(RunTable& runs, registry::PyAppEntry entry, RunStart request) {
    DriverSpawnRequest spawn;
    spawn.run_id = text::uuid_v4();
    spawn.run_token = text::uuid_v4();
    spawn.ctx = std::move(request.ctx);
    spawn.ctx.task.run_id = spawn.run_id;
    spawn.ctx.task.app_id = entry.app_id;
    spawn.daemon_base = std::move(request.daemon_base);
    spawn.headless = request.headless;
    StartedRun started{spawn.run_id, spawn.run_token, nullptr};
    if (request.before_spawn) {
        auto announcing = request.before_spawn(started.run_id);
        co_await std::move(announcing);
    }
    auto spawning = spawn_driver(std::move(spawn), std::move(entry));
    CO_TRY_LET(started.run, co_await std::move(spawning));
    runs.register_run(started.run_id, started.token, started.run);
    co_return std::move(started);
}

}  // namespace tavik::pyapp
