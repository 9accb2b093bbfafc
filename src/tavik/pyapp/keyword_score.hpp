#pragma once
// The keyword score of an intention against an installed app: the first, plain-substring pass of
// intent routing.

#include <string>
#include <string_view>
#include <vector>

namespace tavik::pyapp {

inline constexpr double kKeywordMatchScore = 0.85;

// 0.85 when the lower-cased, non-empty `name` occurs in `intent_lower`, or when a lower-cased,
// non-empty trigger contains the intention or occurs in it; else 0.0. Nothing is trimmed.
double keyword_match_score_one(std::string_view intent_lower, std::string_view name,
                               const std::vector<std::string>& triggers);

// One scored entry per candidate, in order. Candidate: {app_id, name, manifest.triggers};
// Scored: aggregate {app_id, name, manifest, score}.
template <class Scored, class Candidate>
std::vector<Scored> keyword_match_score(std::string_view intent_lower, const std::vector<Candidate>& candidates) {
    std::vector<Scored> out;
    out.reserve(candidates.size());
    for (const auto& c : candidates)
        out.push_back(
            Scored{c.app_id, c.name, c.manifest, keyword_match_score_one(intent_lower, c.name, c.manifest.triggers)});
    return out;
}

}  // namespace tavik::pyapp
