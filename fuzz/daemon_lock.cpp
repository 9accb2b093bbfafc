// The `daemon.lock` reader: what it accepts is written out and read back unchanged.

#include "harness.hpp"
#include "tavik/records/daemon_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto lock = tavik::records::parse_daemon_lock(tavik::fuzz::as_text(data, size));
    if (!lock) {
        FUZZ_CHECK(!lock.error().message().empty());
        return 0;
    }
    auto again = tavik::records::parse_daemon_lock(tavik::records::write_daemon_lock_pretty(*lock));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *lock);
    return 0;
}
