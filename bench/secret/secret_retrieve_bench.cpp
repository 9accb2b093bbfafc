// Latency of SecretStore::retrieve, which every chat and upload request pays. Run it through
// bench/secret/run.sh for the three settings that matter: no session bus, a bus without a
// Secret Service, and gnome-keyring. The store writes where it can (keyring or file) once,
// then the reads are measured.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "tavik/secret/libsecret_store.hpp"
#include "tavik/secret/secret_store.hpp"

namespace {

using tavik::secret::SecretSettings;
using tavik::secret::SecretStore;

SecretSettings bench_settings() {
    static const std::filesystem::path dir = [] {
        char tmpl[] = "/tmp/tavik-secret-bench-XXXXXX";
        return std::filesystem::path(::mkdtemp(tmpl)) / "secrets";
    }();
    SecretSettings s;
    s.fallback_dir = dir;
    return s;
}

void BM_RetrieveStored(benchmark::State& state) {
    if (!SecretStore::open(bench_settings()).store("bench_token", "eyJhbGciOiJIUzI1NiJ9.bench-token-value")) {
        state.SkipWithError("store failed");
        return;
    }
    for (auto _ : state) {
        auto r = SecretStore::open(bench_settings()).retrieve("bench_token");
        if (!r || !*r) state.SkipWithError("retrieve gave nothing");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_RetrieveStored)->Unit(benchmark::kMicrosecond);

void BM_RetrieveMissing(benchmark::State& state) {
    for (auto _ : state) {
        auto r = SecretStore::open(bench_settings()).retrieve("bench_missing");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_RetrieveMissing)->Unit(benchmark::kMicrosecond);

// The credential-store call alone, without the fallback file.
void BM_KeyringReadOnly(benchmark::State& state) {
    tavik::secret::LibsecretStore keyring(std::chrono::milliseconds(3000));
    for (auto _ : state) {
        auto r = keyring.read("tavik", "bench_token");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_KeyringReadOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
