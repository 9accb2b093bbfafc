// Per request of the page scheme: the shell's lookup and brotli decode of the largest embedded
// blob, against a bare BrotliDecoderDecompress of the same blob.
#include <benchmark/benchmark.h>
#include <brotli/decode.h>

#include <string>

#include "tavik/desktop/assets.hpp"

namespace {

using tavik::desktop::AssetBlob;
using tavik::desktop::embedded_assets;

// The path of the largest blob (by decompressed size).
std::string largest_path() {
    const auto& table = embedded_assets();
    std::string best;
    std::size_t size = 0;
    for (const auto& e : table.entries) {
        if (table.blobs[e.blob].raw_size > size) {
            size = table.blobs[e.blob].raw_size;
            best = std::string(e.path);
        }
    }
    return best;
}

void BM_SchemeLookupAndDecode(benchmark::State& state) {
    const std::string path = largest_path();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto found = tavik::desktop::resolve_asset(embedded_assets(), path);
        auto body = tavik::desktop::decompress_asset(*found->blob);
        bytes = body->size();
        benchmark::DoNotOptimize(body->data());
    }
    state.SetLabel(path);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_SchemeLookupAndDecode);

void BM_BareBrotliDecode(benchmark::State& state) {
    const auto& table = embedded_assets();
    const AssetBlob* blob = table.find(largest_path());
    std::string out(blob->raw_size, '\0');
    for (auto _ : state) {
        std::size_t size = out.size();
        BrotliDecoderDecompress(blob->size, blob->data, &size, reinterpret_cast<std::uint8_t*>(out.data()));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blob->raw_size));
}
BENCHMARK(BM_BareBrotliDecode);

}  // namespace
