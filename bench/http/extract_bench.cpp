// Per-request cost of taking a small JSON body: content-type check, body read and the strict
// record reader, against reading the same bytes as a free JSON value and with nlohmann's parser.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "tavik/api/common/extract.hpp"
#include "tavik/api/py_app/run_start.hpp"

namespace {

using namespace tavik::http;
namespace api = tavik::api;

const std::string kBody = R"({"appId":"app-123","mode":"run","input":{"text":"hello","n":3},"host":"cli"})";

// Hands over the body without any I/O: the size limit passed to read_all is ignored, and the
// coroutine returns a copy of kBody without suspending.
class Bytes final : public BodySource {
public:
    boost::asio::awaitable<std::expected<std::string, BodyError>> read_all(std::size_t) override { co_return kBody; }
};

Request make() {
    Request r;
    r.method = "POST";
    r.target = r.path = "/api/py-app/run";
    // content-length is computed from kBody, so the header stays right when the body is edited.
    r.headers = {
        {"host", "127.0.0.1"}, {"content-type", "application/json"}, {"content-length", std::to_string(kBody.size())}};
    r.body_source = std::make_shared<Bytes>();
    return r;
}

// The result goes out through `ok`, which must outlive the coroutine; the caller keeps it on its
// stack and runs the context until the coroutine is done.
boost::asio::awaitable<void> extract_once(bool* ok) {
    // The request is built inside the timed work, so its strings, headers and body source count
    // towards BM_ExtractRunBody.
    Request req = make();
    auto body = co_await api::json_body<api::py_app::RunBody>(req);
    *ok = body.has_value();
}

void BM_ExtractRunBody(benchmark::State& state) {
    boost::asio::io_context io;
    bool ok = false;
    for (auto _ : state) {
        boost::asio::co_spawn(io, extract_once(&ok), boost::asio::detached);
        io.run();
        // run() leaves the context stopped once it is out of work; without restart() the next
        // iteration's run() would return at once and extract nothing.
        io.restart();
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_ExtractRunBody);

void BM_ParseRecordOnly(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(api::parse_json_body<api::py_app::RunBody>(kBody));
}
BENCHMARK(BM_ParseRecordOnly);

void BM_ParseFreeValue(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(api::parse_json_body<tavik::json::Value>(kBody));
}
BENCHMARK(BM_ParseFreeValue);

void BM_NlohmannParse(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(kBody));
}
BENCHMARK(BM_NlohmannParse);

}  // namespace
