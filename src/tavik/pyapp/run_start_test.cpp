#include "tavik/pyapp/run_start.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include <boost/asio/this_coro.hpp>

#include "tavik/async/task.hpp"
#include "tavik/pyapp/app_locks.hpp"
#include "tavik/pyapp/run_table.hpp"
#include "tavik/test_support/run_task.hpp"
#include "tavik/test_support/sleep.hpp"

namespace tavik::pyapp {
namespace {

namespace asio = boost::asio;

registry::PyAppEntry pending_entry(const std::string& app_id) {
    registry::PyAppEntry e;
    e.app_id = app_id;
    e.name = app_id;
    e.current_version_id = "1";
    e.manifest.standalone = true;
    e.manifest.hooks = {"handle"};
    e.env_path = "/nonexistent/tavik-run-start-test/venv";  // never built: the start must not get there
    e.status = registry::InstallPending{};
    return e;
}

// A start that waits for its app's lock, to install the environment, goes on with the entry as it
// is once it holds the lock, not with the copy it took before.
TEST(RunStart, ReadsTheEntryAgainOnceItHoldsTheAppLock) {
    struct Case {
        const char* app_id;
        std::function<void(registry::PyAppRegistry&, const std::string&)> meanwhile;
        RunStartStep step;
    };
    const Case cases[] = {
        {"run-start-removed", [](registry::PyAppRegistry& r, const std::string& id) { (void)r.remove(id); },
         RunStartStep::NotFound},
        {"run-start-replaced",
         [](registry::PyAppRegistry& r, const std::string& id) {
             registry::PyAppEntry newer = pending_entry(id);
             newer.current_version_id = "2";
             newer.manifest.standalone = false;
             newer.status = registry::InstallInstalled{};
             r.insert(std::move(newer));
         },
         RunStartStep::NotRunnable},
    };
    for (const Case& c : cases) {
        state::Guarded<registry::PyAppRegistry> registry;
        registry.with([&](registry::PyAppRegistry& r) { r.insert(pending_entry(c.app_id)); });
        RunTable runs;
        std::optional<std::expected<StartedRun, RunStartError>> outcome;
        test_support::run_task([&]() -> asio::awaitable<void> {
            auto locking = lock_app(c.app_id);
            std::optional<AppLockGuard> held(co_await std::move(locking));
            auto ex = co_await asio::this_coro::executor;
            auto start_one = [&]() -> asio::awaitable<void> {  // lives in this frame while its task runs
                RunStart start;
                start.app_id = c.app_id;
                auto started = start_run(registry, runs, std::move(start));
                outcome = co_await std::move(started);
            };
            async::TaskHandle starting = async::spawn(ex, "test", start_one());
            auto pausing = test_support::sleep_ms(50);  // the start is waiting for the lock by then
            co_await std::move(pausing);
            EXPECT_FALSE(outcome) << c.app_id;
            registry.with([&](registry::PyAppRegistry& r) { c.meanwhile(r, c.app_id); });
            held.reset();
            auto finishing = starting.wait();
            co_await std::move(finishing);
        }());
        ASSERT_TRUE(outcome) << c.app_id;
        ASSERT_FALSE(*outcome) << c.app_id;
        EXPECT_EQ(outcome->error().step, c.step) << c.app_id;
    }
}

}  // namespace
}  // namespace tavik::pyapp
