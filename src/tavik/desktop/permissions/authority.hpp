#pragma once
// The check every page call of a module command passes before it reaches a module. Built once at
// start from the catalogue and the granted tables; the window patterns are compiled then, once
// for every distinct pattern, and the check itself allocates only its answer.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavik/desktop/permissions/catalogue.hpp"
#include "tavik/desktop/permissions/grants.hpp"
#include "tavik/error.hpp"

namespace tavik::desktop::permissions {

// A label pattern: "*" spans any run of characters, everything else matches itself, case counts.
class LabelPattern {
public:
    explicit LabelPattern(std::string_view pattern);
    bool matches(std::string_view label) const;

private:
    std::vector<std::string> pieces_;  // the texts between the stars
    bool leading_star_ = false;
    bool trailing_star_ = false;
};

// What an allowed call receives: the scopes of the grants that matched, in grant order, and its
// module's global scope entry when there is one.
struct CallScopes {
    std::vector<const ScopeGrant*> command;
    const ScopeGrant* global = nullptr;

    // Every allow (deny) entry: the command scopes' in order, then the global entry's.
    std::vector<std::string_view> allow_entries() const;
    std::vector<std::string_view> deny_entries() const;
};

// The origin of a page address: "tavik-app://localhost/en/chats" → "tavik-app://localhost".
std::string_view origin_of(std::string_view uri);

// "Command <key> not allowed".
std::string command_not_allowed(std::string_view key);

class PermissionAuthority {
public:
    // `local_origin`: the one origin that counts as the program's own content.
    PermissionAuthority(const PermissionCatalogue& catalogue, const GrantedAccess& access,
                        std::string_view local_origin);

    // A denial that matches the caller refuses first; then a matching allow grant admits.
    Result<CallScopes> authorize(std::string_view key, std::string_view label, std::string_view origin) const;

    const PermissionCatalogue& catalogue() const { return catalogue_; }
    const GrantedAccess& access() const { return access_; }

private:
    bool grant_matches(const CommandGrant& grant, std::string_view label) const;
    const LabelPattern& compiled(std::string_view pattern) const;

    const PermissionCatalogue& catalogue_;
    const GrantedAccess& access_;
    std::string local_origin_;
    std::vector<std::pair<std::string, LabelPattern>> patterns_;  // by pattern text, sorted
};

}  // namespace tavik::desktop::permissions
