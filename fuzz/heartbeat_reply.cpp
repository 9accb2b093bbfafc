// The heartbeat reply reader: any body reads as a reply (its unreadable messages left out) or
// is refused with a cause.

#include "harness.hpp"
#include "tavik/seed/link_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto reply = tavik::seed::read_heartbeat_reply(tavik::fuzz::as_text(data, size));
    if (!reply) FUZZ_CHECK(!reply.error().display().empty());
    return 0;
}
