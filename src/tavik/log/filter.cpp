/*
 * Turns a directive text into a list of target prefixes with levels, then answers whether an event
 * passes. Parsing skips items it cannot read, lets a later duplicate overwrite the earlier level,
 * and sorts by target length. The lookup depends on that order, since it stops at the first prefix
 * that matches; the stored maximum level lets it refuse too verbose events before scanning.
 */
#include "tavik/log/filter.hpp"

#include <algorithm>

#include "tavik/text/ascii.hpp"

namespace tavik::log {

namespace {

// Directives come from the environment and the command line, with blanks around items.
constexpr std::string_view kDirectiveSpace = " \t\n\r";

// Targets are module paths: letters, digits, '_', '-', '.' and "::".
bool valid_target(std::string_view t) {
    // Refusing an empty target makes "=info" an unreadable item rather than a default level.
    if (t.empty()) return false;
    return std::all_of(t.begin(), t.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.' || c == ':';
    });
}

}  // namespace

// `out` is written only on a match, so callers may read it only after true.
bool parse_level(std::string_view text, std::uint8_t& out) {
    static constexpr std::pair<std::string_view, std::uint8_t> kLevels[] = {{"off", 0},  {"error", 1}, {"warn", 2},
                                                                            {"info", 3}, {"debug", 4}, {"trace", 5}};
    for (const auto& [name, value] : kLevels) {
        if (text::iequals(text, name)) {
            out = value;
            return true;
        }
    }
    return false;
}

Filter Filter::parse(std::string_view directive) {
    Filter f;
    size_t start = 0;
    // The last item sets `start` to size() + 1, which ends the loop: for "a,b" it goes 0, 2, 4.
    while (start <= directive.size()) {
        size_t comma = directive.find(',', start);
        std::string_view item = text::trim(
            directive.substr(start, comma == std::string_view::npos ? comma : comma - start), kDirectiveSpace);
        start = comma == std::string_view::npos ? directive.size() + 1 : comma + 1;
        if (item.empty()) continue;

        Item parsed;
        size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            std::uint8_t level;
            // Levels are tried first, so a bare "debug" sets the default and cannot name a target.
            if (parse_level(item, level)) {
                parsed = Item{"", level};
            } else if (valid_target(item)) {
                parsed = Item{std::string(item), 5};
            } else {
                continue;
            }
        } else {
            std::string_view target = text::trim(item.substr(0, eq), kDirectiveSpace);
            std::uint8_t level;
            if (!valid_target(target) || !parse_level(text::trim(item.substr(eq + 1), kDirectiveSpace), level))
                continue;
            parsed = Item{std::string(target), level};
        }
        // A later item for the same target replaces an earlier one.
        auto same = std::find_if(f.items_.begin(), f.items_.end(),
                                 [&](const Item& i) { return i.target == parsed.target; });
        if (same != f.items_.end())
            same->level = parsed.level;
        else
            f.items_.push_back(std::move(parsed));
    }
    if (f.items_.empty()) f.items_.push_back(Item{"", 1});
    // The empty default target sorts last, so it applies only when no longer one matches.
    std::stable_sort(f.items_.begin(), f.items_.end(),
                     [](const Item& a, const Item& b) { return a.target.size() > b.target.size(); });
    for (const auto& i : f.items_) f.max_level_ = std::max(f.max_level_, i.level);
    return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
    auto lv = static_cast<std::uint8_t>(level);
    if (lv > max_level_) return false;
    for (const auto& i : items_) {
        // The first match decides even when it refuses: with "tavik=trace,tavik::update=off" an
        // error from tavik::update is stopped without trying the tavik item.
        if (target.starts_with(i.target)) return lv <= i.level;
    }
    return false;
}

}  // namespace tavik::log
