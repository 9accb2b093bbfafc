#pragma once
// Where the command handlers' lines go: results and notices on standard output; progress of a
// daemon start, warnings and per-item failures of a batch on standard error. Each line is flushed
// at once so that the two streams keep their order on a terminal.

#include <string_view>

#include "tavik/json/value.hpp"

namespace tavik::dispatch {

void print_line(std::string_view line);
void print_error_line(std::string_view line);

// A JSON value as the command line shows it: two-space indentation, object members by name; on a
// terminal with C1 controls and DEL escaped (piped, the writer's bytes as they are).
std::string pretty_json(const json::Value& value);

}  // namespace tavik::dispatch
