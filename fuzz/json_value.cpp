// The strict JSON reader, free values: what it accepts is written out and read back to the same
// value; what it refuses is refused with a position inside the input.

#include "harness.hpp"
#include "position.hpp"
#include "tavik/json/value.hpp"
#include "tavik/json/writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = tavik::fuzz::as_text(data, size);
    auto value = tavik::json::parse_value_detailed(text, true);
    if (!value) {
        FUZZ_CHECK(tavik::fuzz::position_inside(text, value.error().line, value.error().column));
        FUZZ_CHECK(!value.error().message.empty());
        return 0;
    }
    const std::string written = tavik::json::write_compact(*value);
    auto again = tavik::json::parse_value_detailed(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *value);
    FUZZ_CHECK(tavik::json::write_compact(*again) == written);
    return 0;
}
