/*
 * Takes one line from the stdin pump, passing errors on and turning an absent line into "".
 */
#include "tavik/term/input.hpp"

#include "tavik/term/stdin.hpp"

namespace tavik::term {

Result<std::string> read_input_line() {
    auto line = stdin_pump().read_line_blocking();
    if (!line) return std::unexpected(std::move(line.error()));
    return line->value_or(std::string());
}

}  // namespace tavik::term
