// What the terminal client spends on a reply once its bytes have arrived: the event-stream line
// reader, the `text` of each STREAMING data line and the styled MarkdownStream (on a terminal, so
// the neutraliser runs too), over about 10 MB of event text, into a sink that drops the bytes.
// Beside it, a memchr scan for the line feeds of the same bytes, in the same pieces.
//
// Both run at several piece sizes, from 1 byte (a reader woken per byte) to 16 KiB. With the
// reader's buffer and the renderer's line erased once per piece, MB/s stays level across piece
// sizes apart from the cost of each call; a quadratic erase would fall off with the piece count.
//
//     build/bench/bench/bench_reply_render_bench --benchmark_counters_tabular=true

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "tavik/chat_client/markdown.hpp"
#include "tavik/chat_client/reply_stream.hpp"
#include "tavik/json/value.hpp"
#include "tavik/json/writer.hpp"
#include "tavik/term/out.hpp"
#include "tavik/text/sse_lines.hpp"

namespace {

using namespace tavik;

constexpr std::size_t kEventTextBytes = 10'000'000;

class NullSink final : public term::Sink {
public:
    Result<void> write(std::string_view bytes) override {
        benchmark::DoNotOptimize(bytes.data());
        written += bytes.size();
        return {};
    }
    bool terminal() const override { return true; }
    std::size_t written = 0;
};

// A reply the way a model writes one: headings, lists, quotes, inline code, links, tables and
// fenced code, cut into STREAMING events of a few dozen bytes of text each.
const std::string& event_text() {
    static const std::string text = [] {
        const std::string_view reply =
            "## Setting it up\n"
            "First install the tools, then run `make check` in the build folder.\n"
            "- the compiler, see https://example.test/docs/compilers) for versions\n"
            "- a recent `cmake` and **ninja**\n"
            "1. configure\n"
            "2. build 世界 and test\n"
            "> Note: the cache is shared between worktrees.\n"
            "| step | time |\n"
            "|------|------|\n"
            "| build | 3 min |\n"
            "```cpp\n"
            "int main() { return run(\"hello\\n\"); }\n"
            "// a comment in the fence\n"
            "```\n"
            "That is all; ask again if something is unclear.\n\n";
        std::string out;
        out.reserve(kEventTextBytes + 4096);
        std::size_t at = 0;
        std::int64_t id = 1;
        while (out.size() < kEventTextBytes) {
            const std::size_t n = 24 + (at % 40);
            std::string piece;
            for (std::size_t k = 0; k < n; ++k) piece += reply[(at + k) % reply.size()];
            at += n;
            json::Value data = {{"id", id}, {"text", piece}};
            out += "event: STREAMING\ndata: ";
            out += json::write_compact(data);
            out += "\n\n";
            if (id % 64 == 0) out += ": keep-alive\n\n";
            ++id;
        }
        return out;
    }();
    return text;
}

void BM_ReaderAndStyledMarkdown(benchmark::State& state) {
    const std::string& bytes = event_text();
    const auto piece = static_cast<std::size_t>(state.range(0));
    std::vector<text::SseData> events;
    for (auto _ : state) {
        NullSink sink;
        chat_client::MarkdownStream markdown(sink, true);
        text::SseLineReader reader(chat_client::kReplyLineCap);
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            events.clear();
            if (!reader.feed(std::string_view(bytes).substr(at, piece), events)) {
                state.SkipWithError("line reader failed");
                return;
            }
            for (const auto& e : events) {
                if (e.event != "STREAMING") continue;
                auto data = json::parse_value(e.data);
                if (!data || !data->is_object() || !data->contains("text")) continue;
                if (!markdown.push((*data)["text"].get_ref<const std::string&>())) {
                    state.SkipWithError("render failed");
                    return;
                }
            }
        }
        if (!markdown.finish()) state.SkipWithError("render failed");
        benchmark::DoNotOptimize(sink.written);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.counters["pieces"] = static_cast<double>((bytes.size() + piece - 1) / piece);
}

void BM_MemchrLineScan(benchmark::State& state) {
    const std::string& bytes = event_text();
    const auto piece = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        std::size_t lines = 0;
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            const char* p = bytes.data() + at;
            const char* end = p + std::min(piece, bytes.size() - at);
            while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))))
                ++p, ++lines;
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.counters["pieces"] = static_cast<double>((bytes.size() + piece - 1) / piece);
}

BENCHMARK(BM_ReaderAndStyledMarkdown)->Arg(1)->Arg(64)->Arg(1024)->Arg(16384)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemchrLineScan)->Arg(1)->Arg(64)->Arg(1024)->Arg(16384)->Unit(benchmark::kMillisecond);

}  // namespace
