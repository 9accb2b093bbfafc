/*
 * Maps a 32-bit code to 0–255, giving 0 for code 0 alone.
 */
#include "tavik/dispatch/exit_status.hpp"

namespace tavik::dispatch {

int exit_status_for_code(std::int32_t code) {
    if (code >= 0 && code <= 255) return code;
    // Unsigned, -1 is 0xFFFFFFFF, so its low byte is 255.
    const int low = static_cast<int>(static_cast<std::uint32_t>(code) & 0xFFu);
    return low == 0 ? 1 : low;
}

}  // namespace tavik::dispatch
