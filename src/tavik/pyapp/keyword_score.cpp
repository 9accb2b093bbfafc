/*
 * Lower-cases the name and the triggers, then returns one fixed score at the first substring hit,
 * or zero.
 */
#include "tavik/pyapp/keyword_score.hpp"

#include "tavik/text/unicode.hpp"

namespace tavik::pyapp {

double keyword_match_score_one(std::string_view intent_lower, std::string_view name,
                               const std::vector<std::string>& triggers) {
    std::string lname = text::to_lower(name);
    if (!lname.empty() && intent_lower.find(lname) != std::string_view::npos) return kKeywordMatchScore;
    for (const auto& t : triggers) {
        std::string lt = text::to_lower(t);
        // An empty trigger would be found in every intention, so it has to be skipped before the
        // searches.
        if (lt.empty()) continue;
        if (std::string_view(lt).find(intent_lower) != std::string_view::npos ||
            intent_lower.find(lt) != std::string_view::npos)
            return kKeywordMatchScore;
    }
    return 0.0;
}

}  // namespace tavik::pyapp
