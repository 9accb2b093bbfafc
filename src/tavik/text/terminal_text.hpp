#pragma once
// Text from outside (names and messages from the cloud, a peer's error text) made safe to print
// on a terminal: bytes that are not UTF-8 and every control character other than line feed and
// tab (the rest of C0, DEL and C1, ESC above all) become U+FFFD, so a peer cannot move the cursor,
// recolour or retitle the user's terminal. Our own styling is added after this.

#include <string>
#include <string_view>

namespace tavik::text {

std::string terminal_safe(std::string_view text);

}  // namespace tavik::text
