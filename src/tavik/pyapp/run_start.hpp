#pragma once
// Starting a run of an installed app, for every run starter (the run endpoint and the intent
// runs): the app's entry copied from the registry and checked, its environment installed under
// the app's lock when it is not yet (the entry read again once the lock is held, since a sync
// may have landed meanwhile), checked again, then the driver started and the run registered.
// The starter turns a refusal into its own reply.
//
//     RunStart start{.app_id = id, .headless = true, .daemon_base = base, .ctx = ctx};
//     auto started = co_await start_run(registry, runs, std::move(start));
//     if (!started && started.error().step == RunStartStep::NotFound) ...

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tavik/error.hpp"
#include "tavik/records/run_context.hpp"
#include "tavik/registry/registry.hpp"
#include "tavik/state/guarded.hpp"

namespace tavik::pyapp {

class PyAppRun;
class RunTable;

// Called with the new run id right before the driver starts (the intent streams announce the
// run there).
using BeforeSpawn = std::function<boost::asio::awaitable<void>(const std::string& run_id)>;

struct RunStart {
    std::string app_id;
    bool headless = true;
    std::string daemon_base;   // the daemon's base URL, without a trailing '/'
    records::CtxSnapshot ctx;  // the run's context; its task.run_id is set to the new run's id
    // The starter's own checks of the entry that is about to run, after its install: false
    // refuses the start (RunStartStep::Refused).
    std::function<bool(const registry::PyAppEntry&)> admit;
    BeforeSpawn before_spawn;
};

// The step at which a start stopped, in the order they come.
enum class RunStartStep {
    NotFound,      // no entry under the app id (or it went while the install waited for the lock)
    NotRunnable,   // the manifest does not let the app run by itself: `entry_check`
    EnsureFailed,  // the environment's install failed: `cause`
    NotInstalled,  // the install gave another state than installed: `status`
    Refused,       // the starter's `admit` said no
    SpawnFailed,   // the driver did not start: `cause`; nothing is registered
};

struct RunStartError {
    RunStartStep step = RunStartStep::NotFound;
    std::optional<Error> cause = {};
    registry::EntryCheckError entry_check = registry::EntryCheckError::NotStandalone;
    registry::InstallStatus status = {};
};

struct StartedRun {
    std::string run_id;
    std::string token;
    std::shared_ptr<PyAppRun> run;  // registered under `run_id` with `token`
};

// The registry and the run table outlive the call.
boost::asio::awaitable<std::expected<StartedRun, RunStartError>> start_run(
    state::Guarded<registry::PyAppRegistry>& registry, RunTable& runs, RunStart request);

// The last step of start_run alone (ids, context, driver, registration; `admit` is not asked),
// for an entry its starter has just installed itself. Fails only when the driver does not start.
boost::asio::awaitable<Result<StartedRun>> launch_run(RunTable& runs, registry::PyAppEntry entry, RunStart request);

}  // namespace tavik::pyapp
