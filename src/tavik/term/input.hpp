#pragma once
// One line of standard input, read byte by byte so that nothing after the line is taken from a
// stream another reader may still use (the next prompt, a child, the shell after us).

#include <string>

#include "tavik/error.hpp"

namespace tavik::term {

// The line as typed, its line feed dropped; "" at the end of input. Blocks: callers on an event
// loop run it on a worker.
Result<std::string> read_input_line();

}  // namespace tavik::term
