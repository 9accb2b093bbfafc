#pragma once
// What every harness shares: the input as text, and a check that stops the run loudly, so the
// engine (or the replay driver) reports the input that broke a property.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tavik::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void broken(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what);
    std::abort();
}

// A cut point inside the input, taken from its first byte, so that an incremental reader can be
// fed the same bytes in two pieces and compared with one piece.
inline std::size_t split_point(std::string_view text) {
    return text.empty() ? 0 : static_cast<unsigned char>(text[0]) % (text.size() + 1);
}

}  // namespace tavik::fuzz

#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::tavik::fuzz::broken(#cond, __FILE__, __LINE__))
