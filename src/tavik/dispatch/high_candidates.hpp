#pragma once
// The daemon's answer to "how would this intent be routed?" as `tavik do` reads it, and the two
// ways of showing the apps that matched with a high score: the picker screen and the numbered
// list of a session without a terminal.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavik/json/value.hpp"

namespace tavik::dispatch {

struct HighCandidate {
    std::string app_id;
    std::string name;
    double score = 0;
    bool operator==(const HighCandidate&) const = default;
};

struct DoRouting {
    std::string tier;  // "high", "mid", "miss" or whatever the daemon said
    double score = 0;
    std::optional<std::string> matched_name;
    std::vector<HighCandidate> high_candidates;
};

// One entry of `highCandidates`; nothing unless its appId and name are strings. A score that is
// no number counts as 0.
std::optional<HighCandidate> high_candidate_fields(const json::Value& entry);
// The routing answer; nothing when `tier` is not a string. Entries without a string appId or
// name are left out, the others keep the reply's order.
std::optional<DoRouting> parse_high_candidates(const json::Value& routing);

// The picker screen, drawn whole: the header on the first row, one row per candidate (the
// selected one marked and coloured), the key hint below them.
std::string render_high_candidates(const std::vector<HighCandidate>& candidates, std::size_t selected);

// The header and the numbered lines, for standard output.
std::string numbered_candidates(const std::vector<HighCandidate>& candidates);
// The candidate an answer names: digits only (a leading "+" allowed), from 1 to `count`.
std::optional<std::size_t> parse_choice(std::string_view answer, std::size_t count);

}  // namespace tavik::dispatch
