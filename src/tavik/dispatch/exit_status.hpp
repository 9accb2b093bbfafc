#pragma once
// The process exit status for a script's exit code as the daemon reports it.

#include <cstdint>

namespace tavik::dispatch {

// 0–255 pass unchanged (runs ended by a signal already arrive as 128+N). Any other code keeps
// its low 8 bits, or becomes 1 when those are 0: a shell sees only 8 bits, and a failure such
// as 256 must not read as success.
int exit_status_for_code(std::int32_t code);

}  // namespace tavik::dispatch
