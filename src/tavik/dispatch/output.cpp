#include "tavik/dispatch/output.hpp"

#include <cstdio>

#include "tavik/json/writer.hpp"

namespace tavik::dispatch {

namespace {
void write_line(std::FILE* f, std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fputc('\n', f);
    std::fflush(f);
}
}  // namespace

void print_line(std::string_view line) { write_line(stdout, line); }
void print_error_line(std::string_view line) { write_line(stderr, line); }

std::string pretty_json(const json::Value& value) { return json::write_pretty(value); }

}  // namespace tavik::dispatch
