// The managed runtime's install from a hand-placed archive, and an app's cold sync, each beside
// the same work done by standard tools from a shell in the same run; plus the fast path that every
// run and sync of an unchanged app takes.
//
//   build/bench/bench/bench_pyapp_install_bench
//
// The archive (~40 MB) is Debian's own Python standard library under `python/`, with a wrapper as
// `python/bin/python3`; no runtime is downloaded. bench/pyapp/run.sh prints the ratios.

#include <openssl/sha.h>
#include <stdlib.h>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>

#include "tavik/log/pipeline.hpp"
#include "tavik/pyapp/manifest_parser.hpp"
#include "tavik/pyapp/runtime_installer.hpp"
#include "tavik/pyapp/sync.hpp"
#include "tavik/pyapp/venv.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace tavik;

// Drives one coroutine to its end on the calling thread with a context of its own. `run()` returns
// once no work is left, so the `get()` after it finds the result ready, or rethrows what the task
// threw.
template <class T>
T run_bench_task(asio::awaitable<T> task) {
    asio::io_context io;
    auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    return fut.get();
}

struct BenchHome {
    fs::path root;
    fs::path archive;
    pyapp::RuntimeSpec spec;

    // HOME must point at the temporary root before a benchmark calls pyapp: the paths used below
    // under `.tavik/pyapp` are inside this root, not in the user's home.
    BenchHome() {
        std::string tmpl = (fs::temp_directory_path() / "tavik-pyapp-bench-XXXXXX").string();
        root = ::mkdtemp(tmpl.data());
        ::setenv("HOME", root.c_str(), 1);
        log::install({"tavik=warn", log::Console::Stderr, false, nullptr});
        // The archive: the machine's standard library as a runtime tree.
        const fs::path tree = root / "tree" / "python";
        fs::create_directories(tree / "bin");
        fs::create_directories(tree / "lib");
        // The temporary stream closes at the end of the statement, so the wrapper is completely
        // written before its mode is set and the tree is packed.
        std::ofstream(tree / "bin" / "python3") << "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n";
        fs::permissions(tree / "bin" / "python3", fs::perms::owner_all);
        archive = root / "runtime.tar.gz";
        // Debian's tree links a few files to /etc; a runtime archive may hold no absolute links.
        const std::string cmd = "cp -a /usr/lib/python3.11 " + (tree / "lib" / "python3.12").string() + " && find " +
                                tree.string() + " -type l -lname '/*' -delete && tar -czf " + archive.string() +
                                " -C " + (root / "tree").string() + " python";
        // The steps are joined with `&&`, so a failed copy, link clean-up or pack gives a non-zero
        // status. Without an archive there is nothing to measure, hence the abort.
        if (std::system(cmd.c_str()) != 0) std::abort();
        std::ifstream in(archive, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        unsigned char md[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
        spec = *pyapp::RuntimeSpec::current();
        // The spec's own digest belongs to another archive. It is replaced by the digest of the
        // one just built, which the install is checked against; the clear is needed because the
        // loop appends.
        spec.expected_sha256.clear();
        static constexpr char kHex[] = "0123456789abcdef";
        for (unsigned char b : md) {
            // High half first, then low: byte 0xAF gives index 10, 'a', then index 15, 'f'. The 32
            // bytes become 64 lowercase digits.
            spec.expected_sha256.push_back(kHex[b >> 4]);
            spec.expected_sha256.push_back(kHex[b & 0x0F]);
        }
    }
    ~BenchHome() { fs::remove_all(root); }
};

// Built on the first call and shared until the process exits. Benchmarks call it before their
// timed loop, so packing the archive is not measured, and what one leaves on disk is there for the
// next.
BenchHome& bench_home() {
    static BenchHome home;
    return home;
}

// Both the archive check and the unpacking are timed. From the second pass on, the unpacking
// targets the paths that the pass before used.
void BM_InstallFromArchive(benchmark::State& state) {
    auto& h = bench_home();
    const fs::path runtime = h.root / ".tavik" / "pyapp" / "runtime";
    fs::create_directories(runtime);
    for (auto _ : state) {
        auto found = pyapp::check_local_archive_now(h.archive, h.spec);
        if (!found || !*found) state.SkipWithError("archive not accepted");
        auto info = pyapp::unpack_runtime(h.archive, runtime / "python", runtime / "VERSION", h.spec);
        if (!info) state.SkipWithError(info.error().chain_text().c_str());
    }
    state.counters["archive_MB"] = static_cast<double>(fs::file_size(h.archive)) / 1e6;
}
BENCHMARK(BM_InstallFromArchive)->Unit(benchmark::kMillisecond)->UseRealTime();

// Shell counterpart: hash the archive, then unpack it. Removing the previous tree is part of the
// timed command, and gives each pass an empty folder.
void BM_ShellSha256AndTar(benchmark::State& state) {
    auto& h = bench_home();
    const fs::path out = h.root / "shell-untar";
    const std::string cmd = "rm -rf " + out.string() + " && mkdir -p " + out.string() + " && sha256sum " +
                            h.archive.string() + " >/dev/null && tar -xzf " + h.archive.string() + " -C " +
                            out.string();
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("shell failed");
}
// The work happens in child processes, which the CPU time of the waiting thread would miss; so
// wall time is used.
BENCHMARK(BM_ShellSha256AndTar)->Unit(benchmark::kMillisecond)->UseRealTime();

const char* kBenchApp = "import tavik\n@tavik.script(name='Bench')\nclass Bench:\n    def handle(self, ctx): pass\n";

void BM_SyncCold(benchmark::State& state) {
    auto& h = bench_home();
    int n = 0;
    pyapp::RuntimeResolver resolver;  // reuses the runtime that BM_InstallFromArchive left
    for (auto _ : state) {
        // A new id for each pass, bench-0 to bench-2, keeps every sync cold.
        auto entry = run_bench_task(
            pyapp::sync_from_content("bench-" + std::to_string(n++), "B", "v1", kBenchApp, resolver));
        if (!entry) state.SkipWithError(entry.error().chain_text().c_str());
    }
    (void)h;
}
// The fixed count avoids calibration calls, which would start `n` at 0 again and meet apps that
// are already synced.
BENCHMARK(BM_SyncCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ShellSync(benchmark::State& state) {
    auto& h = bench_home();
    const fs::path dir = h.root / "shell-sync";
    fs::create_directories(dir);
    std::ofstream(dir / "main.py") << kBenchApp;
    const std::string introspect = (dir / "introspect.py").string();
    std::ofstream(introspect) << pyapp::introspect_script_text();
    // Compiles, introspects with the script text pyapp supplies, then makes a venv. The old venv
    // goes first, so each pass creates one afresh.
    const std::string cmd = "cd " + dir.string() + " && rm -rf venv && python3 -m py_compile main.py && python3 " +
                            introspect + " main.py >/dev/null && python3 -m venv venv";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("shell failed");
}
BENCHMARK(BM_ShellSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Depends on `bench-0` from BM_SyncCold and on the installed runtime, so those benchmarks must run
// earlier in the same process.
void BM_VenvFastPath(benchmark::State& state) {
    auto& h = bench_home();
    const fs::path app = h.root / ".tavik" / "pyapp" / "scripts" / "bench-0";
    pyapp::RuntimeResolver resolver;
    asio::io_context io;
    for (auto _ : state) {
        auto fut = asio::co_spawn(io, pyapp::ensure_venv("bench-0", app, {}, resolver), asio::use_future);
        // A context whose `run()` ran out of work stays stopped. Without the restart the next
        // `run()` would return at once and `get()` would wait forever.
        io.restart();
        io.run();
        auto status = fut.get();
        if (!status || !std::holds_alternative<registry::InstallInstalled>(*status)) state.SkipWithError("not current");
    }
}
BENCHMARK(BM_VenvFastPath)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
