#pragma once
// One line of standard input for a synchronous question, taken from the process's stdin pump
// (term/stdin.hpp), so that lines read ahead there are not skipped.

#include <string>

#include "tavik/error.hpp"

namespace tavik::term {

// The line as typed, its line feed dropped; "" at the end of input. Blocks the calling thread.
Result<std::string> read_input_line();

}  // namespace tavik::term
