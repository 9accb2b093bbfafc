// The link's frame reader: a received text message reads as a frame or is refused with a cause.

#include "harness.hpp"
#include "tavik/seed/frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto frame = tavik::seed::deserialize_outbound(tavik::fuzz::as_text(data, size));
    if (!frame) FUZZ_CHECK(!frame.error().message().empty());
    return 0;
}
