// The strict reader against nlohmann::json::parse on the same 2 MiB document of cloud-like
// records (an array of objects with 18 members), in the same run:
//   - into records through the descriptor tables (what replies are read into),
//   - into a free JSON value (what JSON-value bodies and members are read into),
//   - nlohmann::json::parse building its DOM.

#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tavik/json/record.hpp"

namespace {

using namespace tavik;

struct CloudRecord {
    std::string id;
    std::string chat_id;
    std::string branch_id;
    std::optional<std::string> name;
    std::optional<std::string> title;
    std::int64_t sequence = 0;
    std::optional<std::int64_t> created_at;
    std::optional<std::int64_t> updated_at;
    std::optional<bool> pinned;
    std::optional<bool> archived;
    std::vector<std::string> models;
    std::vector<std::string> tool_names;
    std::optional<std::string> status;
    std::optional<std::string> error_message;
    double credit = 0;
    std::uint32_t token_count = 0;
    std::optional<json::Value> extra;
    std::optional<std::string> folder_id;
};
constexpr auto json_record(json::tag<CloudRecord>) {
    using R = CloudRecord;
    return json::record<R>("CloudRecord", json::required<&R::id>("id"), json::required<&R::chat_id>("chatId"),
                           json::required<&R::branch_id>("branchId"), json::optional<&R::name>("name"),
                           json::optional<&R::title>("title"), json::required<&R::sequence>("sequence"),
                           json::optional<&R::created_at>("createdAt"), json::optional<&R::updated_at>("updatedAt"),
                           json::optional<&R::pinned>("pinned"), json::optional<&R::archived>("archived"),
                           json::defaulted<&R::models>("models"), json::defaulted<&R::tool_names>("toolNames"),
                           json::optional<&R::status>("status"), json::optional<&R::error_message>("errorMessage"),
                           json::defaulted<&R::credit>("credit"), json::defaulted<&R::token_count>("tokenCount"),
                           json::optional<&R::extra>("extra"), json::optional<&R::folder_id>("folderId"));
}

const std::string& document() {
    static const std::string doc = [] {
        std::string out = "[";
        for (int i = 0; out.size() < 2 * 1024 * 1024; ++i) {
            if (i) out += ",";
            out += fmt::format(
                R"({{"id":"msg-{0:08d}","chatId":"chat-{1:06d}","branchId":"br-{2:04d}","name":"Branch {2}",)"
                R"("title":"A conversation about topic number {0} with some \"quoted\" text","sequence":{0},)"
                R"("createdAt":{3},"updatedAt":{4},"pinned":{5},"archived":false,)"
                R"("models":["qwen-max","deepseek-r1"],"toolNames":["web_search","file_read","shell"],)"
                R"("status":"COMPLETED","errorMessage":null,"credit":{6},"tokenCount":{7},)"
                R"("extra":{{"lang":"zh","score":0.{0},"tags":["a","b"]}},"folderId":"fld-{1}"}})",
                i, i / 7, i % 13, 1714557630000LL + i, 1714557690000LL + i, i % 2 ? "true" : "false", i * 0.25,
                i * 31 % 4096);
        }
        out += "]";
        return out;
    }();
    return doc;
}

void BM_StrictReader_Records(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        auto r = json::read_detailed<std::vector<CloudRecord>>(doc);
        if (!r) state.SkipWithError(r.error().text().c_str());
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_StrictReader_Records)->Unit(benchmark::kMillisecond);

void BM_StrictReader_Value(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        auto r = json::parse_value_detailed(doc);
        if (!r) state.SkipWithError(r.error().text().c_str());
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_StrictReader_Value)->Unit(benchmark::kMillisecond);

void BM_Nlohmann_Parse(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        auto v = nlohmann::json::parse(doc);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_Nlohmann_Parse)->Unit(benchmark::kMillisecond);

}  // namespace
