// App runs: how fast a run's output flows through the pumps into its history and out to its
// subscribers, and what a routing over installed apps costs, each beside plain process work done
// in the same run.
//
//   build/bench/bench/bench_app_runs_bench
//
// - BM_RunOutput/<subscribers>: a foreground app prints 100,000 short lines from on_open; the
//   time from the spawn to the last event, with 0, 1 and 5 subscribers draining the live channel.
//   BM_ShellWcL: the same child (driver and app) piped into `wc -l` by /bin/sh.
// - BM_SubprocessRouting/<apps>: SubprocessEstimator over 1, 10 and 50 installed apps with an
//   estimate hook. BM_SpawnPass/<n>: the same number of `venv/bin/python -c pass` at once.
//
// The apps share one venv made from /usr/bin/python3 (without pip). bench/pyapp/app_runs.sh
// prints the figures side by side.

#include <stdlib.h>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>

#include "tavik/async/queue.hpp"
#include "tavik/async/task.hpp"
#include "tavik/log/pipeline.hpp"
#include "tavik/proc/child.hpp"
#include "tavik/pyapp/router.hpp"
#include "tavik/pyapp/runner.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace tavik;

constexpr int kLines = 100000;

template <class T>
T run_bench_task(asio::io_context& io, asio::awaitable<T> task) {
    auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
    io.restart();
    io.run();
    return fut.get();
}

struct BenchApps {
    fs::path root;
    fs::path venv;

    BenchApps() {
        std::string tmpl = (fs::temp_directory_path() / "tavik-runs-bench-XXXXXX").string();
        root = ::mkdtemp(tmpl.data());
        ::setenv("HOME", root.c_str(), 1);
        log::install({"tavik=warn", log::Console::Stderr, false, nullptr});
        venv = root / "venv";
        const std::string cmd = "/usr/bin/python3 -m venv --without-pip " + venv.string();
        if (std::system(cmd.c_str()) != 0) std::abort();
    }
    ~BenchApps() { fs::remove_all(root); }

    registry::PyAppEntry app(const std::string& id, const std::string& source) const {
        const fs::path dir = root / ".tavik" / "pyapp" / "scripts" / id;
        fs::create_directories(dir / "version_1");
        std::ofstream(dir / "version_1" / "main.py") << source;
        if (!fs::exists(dir / "venv")) fs::create_directory_symlink(venv, dir / "venv");
        registry::PyAppEntry e;
        e.app_id = id;
        e.name = id;
        e.manifest.routable = true;
        e.manifest.standalone = true;
        e.manifest.triggers = {"weather"};
        e.script_path = dir / "version_1" / "main.py";
        e.env_path = dir / "venv";
        e.status = registry::InstallInstalled{};
        return e;
    }
};

BenchApps& apps() {
    static BenchApps a;
    return a;
}

const std::string kPrinter =
    "import sys\nclass App:\n    def on_open(self, ctx):\n        w = sys.stdout.write\n"
    "        for i in range(" +
    std::to_string(kLines) +
    "):\n            w('line %d\\n' % i)\n"
    "    def on_input(self, text): pass\n";

asio::awaitable<std::size_t> drain(pyapp::RunSubscription sub) {
    std::size_t n = sub.events.size();
    for (;;) {
        auto next = sub.live.recv();
        auto item = co_await std::move(next);
        if (std::holds_alternative<async::Closed>(item)) break;
        ++n;
    }
    co_return n;
}

// (Coroutines take what they need as parameters: a lambda's captures would die with the lambda.)
asio::awaitable<void> drain_and_report(pyapp::RunSubscription sub, async::QueueSender<std::size_t> tx) {
    auto counting = drain(std::move(sub));
    std::size_t n = co_await std::move(counting);
    auto sent = tx.send(n);
    (void)co_await std::move(sent);
}

asio::awaitable<void> one_run(const registry::PyAppEntry& entry, int subscribers, std::size_t* counted) {
    pyapp::DriverSpawnRequest req;
    req.run_id = "bench";
    req.headless = false;
    auto spawned = co_await pyapp::spawn_driver(req, entry);
    if (!spawned) std::abort();
    auto run = std::move(*spawned);
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = async::make_queue<std::size_t>(ex, 8);
    for (int i = 0; i < subscribers; ++i) asio::co_spawn(ex, drain_and_report(run->subscribe(), tx), asio::detached);
    tx = {};
    // A closing subscriber of our own tells when the pumps are done, also with no others.
    auto last = run->subscribe();
    auto closing = pyapp::wait_child_exit(run);
    (void)co_await std::move(closing);  // the app ends at the end of its input, after printing
    run.reset();
    auto all = drain(std::move(last));
    *counted = co_await std::move(all);
    for (int i = 0; i < subscribers; ++i) {
        auto got = rx.recv();
        (void)co_await std::move(got);
    }
}

void BM_RunOutput(benchmark::State& state) {
    const auto entry = apps().app("printer", kPrinter);
    asio::io_context io;
    std::size_t counted = 0;
    for (auto _ : state) run_bench_task(io, one_run(entry, static_cast<int>(state.range(0)), &counted));
    state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(kLines) * state.iterations(),
                                                        benchmark::Counter::kIsRate);
    state.counters["last_seen"] = static_cast<double>(counted);
}
BENCHMARK(BM_RunOutput)->Arg(0)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ShellWcL(benchmark::State& state) {
    const auto entry = apps().app("printer", kPrinter);
    auto driver = pyapp::create_temp_script("driver", "driver.py", pyapp::driver_script_text());
    if (!driver) std::abort();
    const std::string python = (entry.env_path / "bin" / "python").string();
    const std::string cmd = "TAVIK_MODE=desktop_foreground " + python + " " + driver->path().string() + " " +
                            entry.script_path.string() + " </dev/null | wc -l >/dev/null";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) std::abort();
    state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(kLines) * state.iterations(),
                                                       benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ShellWcL)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_SubprocessRouting(benchmark::State& state) {
    std::vector<registry::PyAppEntry> entries;
    for (int i = 0; i < state.range(0); ++i)
        entries.push_back(apps().app("app" + std::to_string(i),
                                     "class App:\n    def handle(self, ctx, text): pass\n"
                                     "    def estimate(self, text): return 0.5\n"));
    std::vector<const registry::PyAppEntry*> listed;
    for (const auto& e : entries) listed.push_back(&e);
    auto candidates = pyapp::headless_candidates(listed);
    asio::io_context io;
    std::size_t answered = 0;  // hooks that answered within the deadline (the others keep 0.85)
    for (auto _ : state) {
        auto est = pyapp::SubprocessEstimator::create(listed);
        if (!est) std::abort();
        pyapp::IntentRouter router(std::make_unique<pyapp::SubprocessEstimator>(std::move(*est)));
        auto r = run_bench_task(io, router.route("what is the weather", candidates));
        for (const auto& s : r.scored) answered += s.score == 0.5;
    }
    state.counters["answered_share"] = static_cast<double>(answered) /
                                       static_cast<double>(state.iterations() * state.range(0));
}
BENCHMARK(BM_SubprocessRouting)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

asio::awaitable<void> pass_once(std::string python, async::QueueSender<int> tx) {
    proc::ChildSpec spec;
    spec.exe = python;
    spec.args = {"-c", "pass"};
    auto running = proc::run_captured(spec);
    auto out = co_await std::move(running);
    auto sent = tx.send(out ? out->status : -1);
    (void)co_await std::move(sent);
}

asio::awaitable<void> spawn_pass(std::string python, int n) {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = async::make_queue<int>(ex, static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) asio::co_spawn(ex, pass_once(python, tx), asio::detached);
    tx = {};
    for (int i = 0; i < n; ++i) {
        auto got = rx.recv();
        (void)co_await std::move(got);
    }
}

void BM_SpawnPass(benchmark::State& state) {
    const std::string python = (apps().venv / "bin" / "python").string();
    asio::io_context io;
    for (auto _ : state) run_bench_task(io, spawn_pass(python, static_cast<int>(state.range(0))));
}
BENCHMARK(BM_SpawnPass)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
