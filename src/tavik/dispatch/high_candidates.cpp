/*
 * Turns a routing reply into a DoRouting, shows its candidates as a drawn screen or a numbered
 * list, and reads a typed number back into an index. Parsing drops unusable entries one by one
 * instead of failing the reply. Both displays follow the order of the vector, so an index from
 * parse_choice fits only the same list, unchanged since it was shown.
 */
#include "tavik/dispatch/high_candidates.hpp"

#include <charconv>

#include <fmt/format.h>

#include "tavik/dispatch/reply_fields.hpp"
#include "tavik/i18n/localize.hpp"
#include "tavik/text/terminal_text.hpp"
#include "tavik/text/unicode.hpp"

namespace tavik::dispatch {

namespace {

double candidate_number(const json::Value& v, std::string_view key) {
    const json::Value* m = find_member(v, key);
    return m && m->is_number() ? m->get<double>() : 0.0;
}

std::string score_text(double score) { return fmt::format("{:.2f}", score); }

// Row `row` (from 0) at its first column.
std::string move_to_row(std::size_t row) { return fmt::format("\x1b[{};1H", row + 1); }

}  // namespace

std::optional<HighCandidate> high_candidate_fields(const json::Value& entry) {
    auto app_id = string_member(entry, "appId");
    auto name = string_member(entry, "name");
    if (!app_id || !name) return std::nullopt;
    return HighCandidate{std::move(*app_id), std::move(*name), candidate_number(entry, "score")};
}

std::optional<DoRouting> parse_high_candidates(const json::Value& routing) {
    auto tier = string_member(routing, "tier");
    if (!tier) return std::nullopt;
    DoRouting r{std::move(*tier), candidate_number(routing, "score"), string_member(routing, "matchedName"), {}};
    // A missing or non-array list still gives a result, with no candidates; only a bad tier gives
    // nullopt.
    if (const json::Value* list = find_member(routing, "highCandidates"); list && list->is_array())
        for (const auto& entry : *list)
            if (auto c = high_candidate_fields(entry)) r.high_candidates.push_back(std::move(*c));
    return r;
}

std::string render_high_candidates(const std::vector<HighCandidate>& candidates, std::size_t selected) {
    // Erasing the screen leaves the cursor where it is, so the move to the first row also places
    // the header.
    std::string screen = move_to_row(0) + "\x1b[2J" + i18n::localize("cli.do.high_candidates_header");
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto& c = candidates[i];
        const bool chosen = i == selected;
        // Control characters in a name could move the cursor or change colours, so they are
        // replaced here, before the colour codes are added around the line.
        const std::string line = fmt::format(" {} {}  ({})", chosen ? "❯" : " ", text::terminal_safe(c.name),
                                             score_text(c.score));
        // Row 0 holds the header, so candidate 0 goes to row 1, which the terminal counts as 2.
        screen += move_to_row(i + 1);
        screen += chosen ? "\x1b[38;5;14m" + line + "\x1b[0m" : line;
    }
    screen += move_to_row(candidates.size() + 1);
    screen += "\x1b[38;5;8m" + i18n::localize("cli.do.high_candidates_hint") + "\x1b[0m";
    return screen;
}

std::string numbered_candidates(const std::vector<HighCandidate>& candidates) {
    std::string out = i18n::localize("cli.do.high_candidates_header") + "\n";
    for (std::size_t i = 0; i < candidates.size(); ++i)
        out += fmt::format("  {}. {}  ({})\n", i + 1, candidates[i].name, score_text(candidates[i].score));
    return out;
}

std::optional<std::size_t> parse_choice(std::string_view answer, std::size_t count) {
    std::string_view digits = text::trim_white_space(answer);
    // std::from_chars takes no plus sign. Just one is removed, so "++1" fails the digit check
    // below.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    std::size_t n = 0;
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The digits are known to be good by now, so an error here means a number too large for
    // std::size_t.
    if (err != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    // Refusing 0 keeps n - 1 from wrapping round; with a count of 0 every answer is refused.
    if (n < 1 || n > count) return std::nullopt;
    return n - 1;
}

}  // namespace tavik::dispatch
