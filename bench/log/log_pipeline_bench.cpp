// Throughput of the logging layer: events per second with the console only and with the queued
// file output, the cost of an event the filter drops, and that a stalled file writer leaves the
// logging thread at full speed (lines are dropped instead).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>

#include "tavik/log/file_writer.hpp"
#include "tavik/log/log.hpp"
#include "tavik/log/pipeline.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavik::log;

fs::path temp_dir() {
    std::string tmpl = (fs::temp_directory_path() / "tavik-logbench-XXXXXX").string();
    return mkdtemp(tmpl.data());
}

// Console output goes to /dev/null so the terminal does not set the pace.
void quiet_console() {
    // Without /dev/null the console keeps its stream and the figures are paced by it.
    if (std::freopen("/dev/null", "w", stderr) == nullptr) return;
}

void BM_FilteredOut(benchmark::State& state) {
    install({"tavik=info,kelm_pc_core=info", Console::Stderr, true, nullptr});
    int i = 0;
    for (auto _ : state) {
        TLOG_DEBUG("tavik::server", "request", {"n", ++i}, {"path", "/api/status"});
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FilteredOut);

void BM_ConsoleOnly(benchmark::State& state) {
    quiet_console();
    install({"tavik=info", Console::Stderr, true, nullptr});
    int i = 0;
    for (auto _ : state) TLOG_INFO("tavik::server", "request", {"n", ++i}, {"path", "/api/status"});
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConsoleOnly)->Threads(1)->Threads(4);

void BM_ConsoleAndFile(benchmark::State& state) {
    static std::shared_ptr<QueuedWriter> writer;
    static fs::path dir;
    if (state.thread_index() == 0) {
        quiet_console();
        dir = temp_dir();
        writer = std::make_shared<QueuedWriter>(std::move(DailyFile::open(dir).value()));
        install({"tavik=info", Console::Stderr, true, writer});
    }
    int i = 0;
    for (auto _ : state) TLOG_INFO("tavik::server", "request", {"n", ++i}, {"path", "/api/status"});
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        state.counters["dropped"] = static_cast<double>(writer->dropped());
        writer->shutdown();
        install({"tavik=info", Console::Stderr, false, nullptr});
        writer.reset();
        fs::remove_all(dir);
    }
}
BENCHMARK(BM_ConsoleAndFile)->Threads(1)->Threads(4);

// A disk that stopped answering: the writer thread is stuck in its first write.
class StalledSink : public LineSink {
public:
    explicit StalledSink(std::shared_future<void> release) : release_(std::move(release)) {}
    void write(std::string_view) override { release_.wait(); }

private:
    std::shared_future<void> release_;
};

void BM_StalledFileWriter(benchmark::State& state) {
    std::promise<void> release;
    auto writer = std::make_shared<QueuedWriter>(std::make_unique<StalledSink>(release.get_future().share()));
    install({"tavik=info", Console::None, false, writer});
    int i = 0;
    for (auto _ : state) TLOG_INFO("tavik::server", "request", {"n", ++i});
    state.SetItemsProcessed(state.iterations());
    // Everything past the queue's 128,000 lines was dropped, and no call waited for the disk.
    state.counters["dropped"] = static_cast<double>(writer->dropped());
    release.set_value();
    writer->shutdown();
    install({"tavik=info", Console::Stderr, false, nullptr});
}
BENCHMARK(BM_StalledFileWriter)->Iterations(1'000'000);

}  // namespace
