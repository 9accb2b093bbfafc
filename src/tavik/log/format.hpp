#pragma once
// The full line format: local RFC 3339 timestamp with offset, level, target, message, fields.
//   2025-03-07T10:15:30.123456789+08:00  INFO tavik::server: Bound to port port=3000

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

#include "tavik/log/log.hpp"

namespace tavik::log {

// Appends the local-time RFC 3339 form of `t` with its UTC offset and 0, 3, 6 or 9 fraction
// digits (as many as the value needs).
void append_rfc3339_local(std::string& out, std::chrono::system_clock::time_point t);

// Appends `text` with its control characters escaped: "\n", "\r", "\t", others as "\u{1b}"
// (C1 controls included). Messages and field values carry text from callers and peers; written
// raw, a line break in them would forge a log line and an escape sequence would drive the
// console. Printable text, non-ASCII included, is appended as it is.
void append_escaped(std::string& out, std::string_view text);

// The most bytes a field's value takes in a line, escapes included. Values come from callers and
// peers; whatever their size, a line stays a line: a longer one is cut there and followed by
// "… (N bytes)", N its whole size.
inline constexpr std::size_t kLogFieldBytes = 32 * 1024;

// Appends one whole line, '\n' included; `colour` adds ANSI styling; each field's value is
// escaped and cut to kLogFieldBytes.
void append_line(std::string& out, std::chrono::system_clock::time_point t, Level level, std::string_view target,
                 std::string_view message, std::initializer_list<Field> fields, bool colour);

}  // namespace tavik::log
