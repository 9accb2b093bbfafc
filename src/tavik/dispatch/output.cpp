/*
 * Writes flushed lines to stdout and stderr, and formats JSON to suit where stdout leads.
 */
#include "tavik/dispatch/output.hpp"

#include <cstdio>

#include "tavik/json/writer.hpp"
#include "tavik/term/out.hpp"

namespace tavik::dispatch {

namespace {
// Writes by length, so the view needs no terminating null.
void write_line(std::FILE* f, std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fputc('\n', f);
    std::fflush(f);
}
}  // namespace

void print_line(std::string_view line) { write_line(stdout, line); }
void print_error_line(std::string_view line) { write_line(stderr, line); }

std::string pretty_json(const json::Value& value) {
    std::string text = json::write_pretty(value);
    // Escaped only for a terminal; a pipe or file gets the JSON as written.
    return term::is_terminal(term::Stream::Out) ? json::terminal_escaped(text) : text;
}

}  // namespace tavik::dispatch
