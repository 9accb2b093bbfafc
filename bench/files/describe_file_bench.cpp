// What describing a file for its upload costs (the MD5 and SHA-256 pass over the whole file
// before the grant request), per byte of a 64 MiB file that sits in the page cache:
//   - workers free: SHA-256 and the next read run on the blocking pool while MD5 runs on the
//     calling thread, as in the daemon;
//   - no workers: the pool never runs, so the calling thread does every piece of work itself,
//     one after the other (what a pool whose workers are all busy comes down to).
// MD5 alone over the same bytes is the floor that the first form can reach.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <openssl/evp.h>

#include "tavik/files/metadata.hpp"

namespace {

constexpr std::size_t kFileSize = 64u << 20;

const std::string& bench_file() {
    static const std::string path = [] {
        std::string p = "/tmp/tavik-describe-bench-XXXXXX";
        const int fd = ::mkstemp(p.data());
        if (fd < 0) std::abort();
        std::vector<char> block(1 << 20);
        unsigned x = 12345;
        for (auto& c : block) c = static_cast<char>(x = x * 1103515245u + 12345u);
        for (std::size_t done = 0; done < kFileSize; done += block.size())
            if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
        ::close(fd);
        std::atexit([] { ::unlink(bench_file().c_str()); });
        return p;
    }();
    return path;
}

void describe_with(benchmark::State& state, const boost::asio::any_io_executor& workers) {
    const std::string& path = bench_file();
    for (auto _ : state) {
        auto described = tavik::files::describe_upload_file(path, workers);
        if (!described) state.SkipWithError("describe failed");
        benchmark::DoNotOptimize(described);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_DescribeWorkersFree(benchmark::State& state) {
    boost::asio::thread_pool pool(4);
    describe_with(state, pool.get_executor());
}
BENCHMARK(BM_DescribeWorkersFree)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DescribeNoWorkers(benchmark::State& state) {
    boost::asio::io_context idle;  // never run: every job falls back to the calling thread
    describe_with(state, idle.get_executor());
}
BENCHMARK(BM_DescribeNoWorkers)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Md5Alone(benchmark::State& state) {
    std::vector<char> bytes(kFileSize, 'x');
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    for (auto _ : state) {
        EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_md5(), nullptr);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_Md5Alone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
