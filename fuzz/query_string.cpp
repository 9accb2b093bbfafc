// The query-string reader: every pair decodes to valid UTF-8, and a record read from a query
// either fits or is refused with a message.

#include <cstdint>
#include <optional>
#include <string>

#include "harness.hpp"
#include "tavik/json/query_string.hpp"
#include "tavik/json/record.hpp"
#include "tavik/text/utf8.hpp"

namespace {
using namespace tavik::json;

struct Query {
    std::optional<std::string> id;
    std::optional<std::uint32_t> page;
    std::optional<bool> free;
    std::optional<double> ratio;
    std::int64_t size = 0;
};
constexpr auto json_record(tag<Query>) {
    return record<Query>("Query", optional<&Query::id>("id"), optional<&Query::page>("page"),
                         optional<&Query::free>("free"), optional<&Query::ratio>("ratio"),
                         required<&Query::size>("size"));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = tavik::fuzz::as_text(data, size);
    for_each_query_pair(text, [](std::string_view key, std::string_view value) {
        FUZZ_CHECK(tavik::text::is_valid_utf8(key));
        FUZZ_CHECK(tavik::text::is_valid_utf8(value));
    });
    auto query = read_query<Query>(text);
    if (!query) FUZZ_CHECK(!query.error().message.empty());
    return 0;
}
