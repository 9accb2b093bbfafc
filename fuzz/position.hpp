#pragma once
// The check every text reader's error must pass: a position, where it has one, lies inside the
// input (line counted from 1, column the bytes of that line read so far).

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "harness.hpp"

namespace tavik::fuzz {

inline bool position_inside(std::string_view text, std::size_t line, std::size_t column) {
    if (line == 0) return column == 0;  // no position at all
    const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    if (line > lines) return false;
    std::size_t start = 0;
    for (std::size_t l = 1; l < line; ++l) start = text.find('\n', start) + 1;
    const std::size_t end = std::min(text.find('\n', start), text.size());
    return column <= end - start + 1;
}

}  // namespace tavik::fuzz
