/*
 * Decides whether a page's call of a command may go ahead and collects the scopes it then runs
 * under. authorize checks the origin first, then the denied table, then the allowed one, so a
 * matching denial wins over a matching grant. Labels are tested against patterns that the
 * constructor splits into pieces once and that are found again by their text. The authority keeps
 * references to the catalogue and the granted tables, and a CallScopes keeps pointers into those
 * tables, so the tables must outlive both.
 */
#include "tavik/desktop/permissions/authority.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tavik::desktop::permissions {

// Splits at the stars and keeps only the non-empty pieces: "a*b*c" gives a, b and c, while "win-*"
// gives just "win-" with trailing_star_ set. Stars in a row therefore act as one.
LabelPattern::LabelPattern(std::string_view pattern) {
    leading_star_ = pattern.starts_with('*');
    trailing_star_ = pattern.ends_with('*');
    std::size_t start = 0;
    // After a final star, start equals the size; substr then yields an empty piece, which is
    // skipped, and the loop ends.
    while (start <= pattern.size()) {
        const auto star = pattern.find('*', start);
        const auto piece = pattern.substr(start,
                                          star == std::string_view::npos ? std::string_view::npos : star - start);
        if (!piece.empty()) pieces_.emplace_back(piece);
        if (star == std::string_view::npos) break;
        start = star + 1;
    }
}

// Places the pieces from left to right, with at just past the last one placed. Taking the earliest
// hit for a middle piece leaves the most room for the rest, so no backtracking is needed.
bool LabelPattern::matches(std::string_view label) const {
    // Without pieces the pattern was either stars alone, which fit any label, or empty, which fits
    // just the empty label.
    if (pieces_.empty()) return leading_star_ || label.empty();
    std::size_t at = 0;
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        const std::string& piece = pieces_[i];
        const bool first = i == 0, last = i + 1 == pieces_.size();
        if (first && !leading_star_) {
            if (!label.starts_with(piece)) return false;
            at = piece.size();
            if (last && !trailing_star_) return at == label.size();
            continue;
        }
        // The length test keeps the last piece from reusing characters already matched: "ab*b"
        // refuses "ab", as 2 is less than 2 + 1.
        if (last && !trailing_star_) {
            // The last piece sits at the very end, after everything matched so far.
            return label.size() >= at + piece.size() && label.ends_with(piece);
        }
        const auto found = label.find(piece, at);
        if (found == std::string_view::npos) return false;
        at = found + piece.size();
    }
    return true;
}

std::vector<std::string_view> CallScopes::allow_entries() const {
    std::vector<std::string_view> out;
    for (const auto* s : command) out.insert(out.end(), s->allow.begin(), s->allow.end());
    if (global) out.insert(out.end(), global->allow.begin(), global->allow.end());
    return out;
}

std::vector<std::string_view> CallScopes::deny_entries() const {
    std::vector<std::string_view> out;
    for (const auto* s : command) out.insert(out.end(), s->deny.begin(), s->deny.end());
    if (global) out.insert(out.end(), global->deny.begin(), global->deny.end());
    return out;
}

std::string_view origin_of(std::string_view uri) {
    const auto scheme_end = uri.find("://");
    if (scheme_end == std::string_view::npos) return {};
    // Searching starts past "://", whose own slashes would otherwise end the origin; with no path,
    // query or fragment the whole text is returned.
    const auto path = uri.find_first_of("/?#", scheme_end + 3);
    return uri.substr(0, path);
}

std::string command_not_allowed(std::string_view key) { return fmt::format("Command {} not allowed", key); }

PermissionAuthority::PermissionAuthority(const PermissionCatalogue& catalogue, const GrantedAccess& access,
                                         std::string_view local_origin)
    : catalogue_(catalogue), access_(access), local_origin_(local_origin) {
    std::vector<std::string> texts;
    for (const auto lists : {access.allowed, access.denied})
        for (const auto& key : lists)
            for (const auto& grant : key.grants) {
                texts.insert(texts.end(), grant.windows.begin(), grant.windows.end());
                texts.insert(texts.end(), grant.webviews.begin(), grant.webviews.end());
            }
    // Sorted and free of duplicates, because compiled finds a pattern by binary search.
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    for (auto& t : texts) {
        // Compiled before the move below, which leaves t without its text.
        LabelPattern compiled(t);
        patterns_.emplace_back(std::move(t), std::move(compiled));
    }
}

const LabelPattern& PermissionAuthority::compiled(std::string_view pattern) const {
    auto it = std::lower_bound(patterns_.begin(), patterns_.end(), pattern,
                               [](const auto& p, std::string_view w) { return p.first < w; });
    return it->second;  // every pattern of the tables was compiled at construction
}

bool PermissionAuthority::grant_matches(const CommandGrant& grant, std::string_view label) const {
    // An empty windows list matches no label, unlike an empty webviews list.
    const bool window = std::any_of(grant.windows.begin(), grant.windows.end(),
                                    [&](std::string_view p) { return compiled(p).matches(label); });
    if (!window) return false;
    // The shell has one web view per window, labelled as its window.
    return grant.webviews.empty() || std::any_of(grant.webviews.begin(), grant.webviews.end(),
                                                 [&](std::string_view p) { return compiled(p).matches(label); });
}

Result<CallScopes> PermissionAuthority::authorize(std::string_view key, std::string_view label,
                                                  std::string_view origin) const {
    // Every grant is for local content, so a page of any other origin matches none.
    if (origin != local_origin_) return fail(command_not_allowed(key));
    if (const CommandGrants* denied = access_.denied_for(key)) {
        for (const auto& grant : denied->grants)
            if (grant_matches(grant, label)) return fail(command_not_allowed(key));
    }
    const CommandGrants* allowed = access_.allowed_for(key);
    if (!allowed) return fail(command_not_allowed(key));
    CallScopes scopes;
    bool any = false;
    for (const auto& grant : allowed->grants) {
        if (!grant_matches(grant, label)) continue;
        any = true;
        // A grant without a scope id still admits the call; it just adds no entries.
        if (grant.scope_id) {
            if (const ScopeGrant* s = access_.command_scope(*grant.scope_id)) scopes.command.push_back(s);
        }
    }
    if (!any) return fail(command_not_allowed(key));
    const auto bar = key.find('|');
    // Takes "fs" out of "plugin:fs|mkdir", the name global scopes are filed under. substr throws
    // if the key is shorter than the prefix, so keys in the allowed table must begin with
    // "plugin:".
    const auto module = key.substr(0, bar).substr(std::string_view("plugin:").size());
    scopes.global = access_.global_scope(module);
    return scopes;
}

}  // namespace tavik::desktop::permissions
