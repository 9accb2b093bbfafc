#pragma once
// Small pure helpers that other subsystems call: the random suffix of cloud-link request ids, the
// cutting of a PATH value into entries, and the keyword score of an intention against an app.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::http::api {

// Six random characters from "0123456789abcdefghijklmnopqrstuvwxyz", each drawn uniformly from a
// cryptographically strong per-thread generator seeded from the operating system.
std::string request_id_suffix();

// The separator of PATH entries.
inline constexpr char kPathSeparator = ':';

// The entries of a PATH value, in order: cut at every separator, trimmed of Unicode White_Space
// at both ends, empty pieces dropped. Quotes mean nothing; duplicates stay.
std::vector<std::string> split_path_entries(std::string_view path_value);

// The same cut, keeping only the entries for which `is_own_entry` answers true, as paths.
std::vector<std::filesystem::path> split_tavik_path_entries(
    std::string_view path_value, const std::function<bool(const std::filesystem::path&)>& is_own_entry);

// The display texts of paths, in order.
std::vector<std::string> path_entry_texts(const std::vector<std::filesystem::path>& paths);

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
        out.push_back(Scored{c.app_id, c.name, c.manifest, keyword_match_score_one(intent_lower, c.name, c.manifest.triggers)});
    return out;
}

}  // namespace tavik::http::api
