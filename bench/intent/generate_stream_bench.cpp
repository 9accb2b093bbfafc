// The generation parser of the intent streams over a long cloud turn: 100,000 small STREAMING
// events, fed in 1-byte and in 16 KiB chunks, beside the least any reader must do with the same
// bytes (cut them at line feeds with memchr and decode each line with decode_utf8_lossy).
//
//   build/bench/bench/bench_generate_stream_bench

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstring>
#include <string>
#include <variant>

#include "tavik/api/do_endpoint/generate_stream.hpp"
#include "tavik/log/pipeline.hpp"
#include "tavik/text/utf8.hpp"

namespace {

namespace asio = boost::asio;
using namespace tavik;

// Both the number of STREAMING events in the body and the number of deltas a run has to yield.
constexpr int kEvents = 100000;

const std::string& turn_body() {
    static const std::string body = [] {
        std::string b;
        // The number in the token wraps at 1000, so it has one to three digits: i = 1234 gives
        // "tok234 ".
        for (int i = 0; i < kEvents; ++i)
            b += "event: STREAMING\ndata: {\"delta\":\"tok" + std::to_string(i % 1000) + " \"}\n\n";
        b += "event: COMPLETED\ndata: {\"status\":\"COMPLETED\"}\n\n";
        return b;
    }();
    return body;
}

// The body in pieces of `chunk` bytes, as the HTTP client would hand them over.
class SlicedBody final : public net::HttpStream {
public:
    // Keeps a reference to the body, not a copy, so the string must outlive the stream; the static
    // in turn_body() does.
    SlicedBody(const std::string& body, std::size_t chunk) : body_(body), chunk_(chunk) {}
    int status() const override { return 200; }
    const std::vector<net::HttpHeader>& headers() const override { return headers_; }
    asio::awaitable<Result<std::optional<std::string>>> next() override {
        // An empty optional marks the end of the body, and further calls give the same.
        if (at_ >= body_.size()) co_return std::optional<std::string>();
        // The last piece may be shorter: 10 bytes in chunks of 4 come out as 4, 4 and 2.
        const std::size_t n = std::min(chunk_, body_.size() - at_);
        std::optional<std::string> piece(std::in_place, body_.data() + at_, n);
        at_ += n;
        co_return piece;
    }
    void cancel() override {}

private:
    const std::string& body_;
    std::size_t chunk_;
    std::size_t at_ = 0;
    std::vector<net::HttpHeader> headers_;
};

asio::awaitable<std::size_t> parse_turn(std::size_t chunk) {
    api::do_endpoint::GenerateStream gen(std::make_unique<SlicedBody>(turn_body(), chunk));
    std::size_t deltas = 0;
    while (true) {
        auto reading = gen.next();
        auto item = co_await std::move(reading);
        // Ends on the first item that tests false, whatever the cause; a turn cut short shows up
        // in the caller's count of deltas.
        if (!item) break;
        if (std::holds_alternative<api::do_endpoint::GenDelta>(*item)) ++deltas;
    }
    co_return deltas;
}

void BM_GenerateStream(benchmark::State& state) {
    const auto chunk = static_cast<std::size_t>(state.range(0));
    log::install({"tavik=error", log::Console::Stderr, false, nullptr});
    for (auto _ : state) {
        // A fresh context for each iteration, so no restart() is needed.
        asio::io_context io;
        auto fut = asio::co_spawn(io, parse_turn(chunk), asio::use_future);
        io.run();
        // run() has returned, so the coroutine is finished and get() does not wait; an exception
        // thrown in it would surface here.
        const std::size_t deltas = fut.get();
        if (deltas != kEvents) state.SkipWithError("wrong number of deltas");
    }
    state.counters["events_per_s"] = benchmark::Counter(double(kEvents) * double(state.iterations()),
                                                        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GenerateStream)->Arg(1)->Arg(16 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same bytes in the same pieces, joined, cut at LF and decoded, nothing parsed.
void BM_MemchrLossySplit(benchmark::State& state) {
    const auto chunk = static_cast<std::size_t>(state.range(0));
    const std::string& body = turn_body();
    for (auto _ : state) {
        std::string buffer;
        std::size_t lines = 0, bytes = 0;
        for (std::size_t at = 0; at < body.size(); at += chunk) {
            // What is left from earlier pieces holds no line feed, so the search starts at the new
            // bytes. Otherwise 1-byte pieces would rescan the unfinished line on every byte.
            const std::size_t scanned = buffer.size();
            buffer.append(body, at, chunk);
            // `start` is where the current line begins, `from` where the search goes on. With
            // "data" left over and "x\n\ny" appended, the search begins at 4 and finds the feed at
            // 5: the line is "datax". The next feed, at 6, gives an empty line, and "y" stays for
            // the next piece.
            std::size_t start = 0, from = scanned;
            while (const void* lf = std::memchr(buffer.data() + from, '\n', buffer.size() - from)) {
                const auto end = static_cast<std::size_t>(static_cast<const char*>(lf) - buffer.data());
                const std::string line = text::decode_utf8_lossy(std::string_view(buffer).substr(start, end - start));
                bytes += line.size();
                ++lines;
                start = from = end + 1;
            }
            // Erased once per piece, after all its lines are cut; erasing after each line would
            // move the rest of the buffer every time.
            buffer.erase(0, start);
        }
        benchmark::DoNotOptimize(bytes);
        benchmark::DoNotOptimize(lines);
    }
    state.counters["events_per_s"] = benchmark::Counter(double(kEvents) * double(state.iterations()),
                                                        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MemchrLossySplit)->Arg(1)->Arg(16 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
