#pragma once
// The level filter built from a directive text: comma-separated items `target=level`, a bare
// `level` (the default for every target) or a bare `target` (everything of that target).
// A target matches every event target that begins with it; the longest matching target wins.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tavik/log/log.hpp"

namespace tavik::log {

class Filter {
public:
    // Lenient: items that cannot be read are skipped. With no usable item at all only errors pass.
    static Filter parse(std::string_view directive);

    bool enabled(Level level, std::string_view target) const;
    // The most verbose level any item lets through (0 = nothing passes).
    std::uint8_t max_level() const { return max_level_; }

private:
    struct Item {
        std::string target;  // empty: the default for every target
        std::uint8_t level;  // 0 = off
    };
    std::vector<Item> items_;  // longest target first, so the first match is the most specific
    std::uint8_t max_level_ = 0;
};

// "trace".."error" and "off", any case; false for anything else.
bool parse_level(std::string_view text, std::uint8_t& out);

}  // namespace tavik::log
