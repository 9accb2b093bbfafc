// The update cache reader: what it accepts is written out and read back unchanged.

#include "harness.hpp"
#include "tavik/update/cache.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto cache = tavik::update::decode_update_cache(tavik::fuzz::as_text(data, size));
    if (!cache) {
        FUZZ_CHECK(!cache.error().message().empty());
        return 0;
    }
    auto again = tavik::update::decode_update_cache(tavik::update::encode_update_cache(*cache));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *cache);
    return 0;
}
