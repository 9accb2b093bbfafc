#pragma once
// The one float layout of the program, used by the JSON writer and by reading-error texts:
// the shortest digits that read back to the same double, laid out as "1.0", "0.001", "1e16",
// "1.8446744073709552e19", "-0.0". Non-finite values have no JSON form; the writer emits null.

#include <cstddef>
#include <string>

namespace tavik::json {

// Writes the layout of a finite `v` into `out` (at least 32 bytes); returns the length.
std::size_t format_f64(double v, char* out);
std::string format_f64(double v);

}  // namespace tavik::json
