// The Python app operations driven from outside (tests/e2e/test_py_*.py): the real process-wide
// runtime of the data directory of $HOME, its built-in sources (the test mirror on loopback), and
// whatever pip finds offline. Each run does one operation, logs to standard error and prints one
// line "result: <json>". Skipped unless TAVIK_PYAPP_TEST_OP is set.

#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cstdio>

#include "tavik/json/value.hpp"
#include "tavik/json/writer.hpp"
#include "tavik/log/pipeline.hpp"
#include "tavik/pyapp/layout.hpp"
#include "tavik/pyapp/restore.hpp"
#include "tavik/pyapp/sync.hpp"
#include "tavik/pyapp/venv.hpp"
#include "tavik/test_support/temp_dir.hpp"

namespace tavik::pyapp {
namespace {

namespace asio = boost::asio;

// An unset variable and an empty one both come back as "", so callers can't tell them apart. The
// null check is needed because a std::string can't be built from a null pointer.
std::string driven_env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The failure form of the result line. The causes start as an explicit array, so an error without
// causes prints [] and the reader can iterate it either way.
json::Value error_json(const Error& e) {
    json::Value causes = json::Value::array();
    for (const auto& c : e.causes()) causes.push_back(c);
    return {{"ok", false}, {"message", e.message()}, {"causes", causes}};
}

// Here "ok" means that the operation returned a status, not that the install worked: InstallFailed
// also gives ok true, with its reason added.
json::Value status_json(const registry::InstallStatus& status) {
    json::Value out = {{"ok", true}, {"status", install_status_debug(status)}};
    if (const auto* failed = std::get_if<registry::InstallFailed>(&status)) out["reason"] = failed->reason;
    return out;
}

asio::awaitable<json::Value> driven_ensure_twice() {
    auto ex = co_await asio::this_coro::executor;
    // Two first callers at once: one installs, the other waits for the lock and finds the slot.
    auto first = asio::co_spawn(ex, ensure_runtime(), asio::use_awaitable);
    auto second = asio::co_spawn(ex, ensure_runtime(), asio::use_awaitable);
    auto a = co_await std::move(first);
    auto b = co_await std::move(second);
    // An error of the first call is reported ahead of one of the second, since the result line has
    // room for one.
    if (!a) co_return error_json(a.error());
    if (!b) co_return error_json(b.error());
    // "same" compares what the two calls returned; the other fields are read from the first, which
    // stands for both when "same" is true.
    co_return json::Value{{"ok", true},
                          {"same", *a == *b},
                          {"home", (*a)->home.string()},
                          {"python", (*a)->python_exe.string()},
                          {"version", (*a)->version}};
}

// The source variable holds the path of a file, whose text is what gets synced; app, name and
// version are passed on as they are. An error of the sync gives ok false, while a returned entry
// gives ok true with whatever status it carries.
asio::awaitable<json::Value> driven_sync() {
    const std::string content = test_support::slurp(driven_env("TAVIK_PYAPP_TEST_SOURCE"));
    auto sync = sync_from_content(driven_env("TAVIK_PYAPP_TEST_APP"), driven_env("TAVIK_PYAPP_TEST_NAME"),
                                  driven_env("TAVIK_PYAPP_TEST_VERSION"), content);
    auto entry = co_await std::move(sync);
    if (!entry) co_return error_json(entry.error());
    co_return status_json(entry->status);
}

// The dependencies arrive as a JSON array of strings, for example ["a","b"]. The scripts directory
// is resolved first, since ensure_venv takes it as an argument and its lookup can fail on its own.
asio::awaitable<json::Value> driven_venv() {
    const std::string app_id = driven_env("TAVIK_PYAPP_TEST_APP");
    std::vector<std::string> deps =
        json::Value::parse(driven_env("TAVIK_PYAPP_TEST_DEPS")).get<std::vector<std::string>>();
    auto dir = pyapp_scripts_dir(app_id);
    if (!dir) co_return error_json(dir.error());
    auto venv = ensure_venv(app_id, *dir, std::move(deps));
    auto status = co_await std::move(venv);
    if (!status) co_return error_json(status.error());
    co_return status_json(*status);
}

// The single-call form of the ensure operation: it has no "same" to report and leaves out the
// interpreter path.
asio::awaitable<json::Value> driven_ensure_once() {
    auto r = co_await ensure_runtime();
    if (!r) co_return error_json(r.error());
    co_return json::Value{{"ok", true}, {"home", (*r)->home.string()}, {"version", (*r)->version}};
}

// Plain blocking code, not a coroutine. It fills a local registry that starts empty, so the apps
// reported are exactly those found on disk, each id mapped to the text of its status.
json::Value driven_restore() {
    state::Guarded<registry::PyAppRegistry> restored;
    auto root = pyapp_root_dir();
    if (!root) return error_json(root.error());
    const std::size_t count = restore_registry_from_root(restored, *root);
    // An explicit object, so a restore that finds nothing prints {}.
    json::Value apps = json::Value::object();
    restored.with([&](const registry::PyAppRegistry& r) {
        for (const auto* e : r.list()) apps[e->app_id] = install_status_debug(e->status);
    });
    return {{"ok", true}, {"count", count}, {"apps", apps}};
}

// Picks the operation by name and prints its result. No assertion looks at that result, so an ok
// false, including the one for an unknown operation, leaves the test itself passing; the verdict
// belongs to whoever reads the line.
TEST(PyAppDriven, OperationFromEnvironment) {
    const std::string op = driven_env("TAVIK_PYAPP_TEST_OP");
    if (op.empty()) GTEST_SKIP() << "driven by tests/e2e/test_py_*.py";
    log::install({"tavik=info", log::Console::Stderr, false, nullptr});
    asio::io_context io;
    // The coroutine reads op through the lambda's captures, so the lambda must outlive it. It
    // does: it is a local of the test, and io.run() returns before the test ends.
    auto task = [&]() -> asio::awaitable<json::Value> {
        if (op == "ensure") co_return co_await driven_ensure_twice();
        if (op == "ensure_once") co_return co_await driven_ensure_once();
        if (op == "sync") co_return co_await driven_sync();
        if (op == "venv") co_return co_await driven_venv();
        if (op == "restore") co_return driven_restore();
        co_return json::Value{{"ok", false}, {"message", "unknown operation " + op}};
    };
    // The future is only filled while io.run() works, so get() has to come after it; before it,
    // this single thread would block forever. An exception that leaves the operation is rethrown
    // by get().
    auto fut = asio::co_spawn(io, task(), asio::use_future);
    io.run();
    std::printf("result: %s\n", json::write_compact(fut.get()).c_str());
    std::fflush(stdout);
}

}  // namespace
}  // namespace tavik::pyapp
