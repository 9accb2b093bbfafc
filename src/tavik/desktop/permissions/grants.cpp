/*
 * Finds the grants for a command key and the scopes for an id or module by binary search over the
 * resolved tables. Each search relies on its list ascending by the field compared, and returns
 * null when nothing matches.
 */
#include "tavik/desktop/permissions/grants.hpp"

#include <algorithm>

namespace tavik::desktop::permissions {
namespace {

// Shared by the allowed and denied tables; the pointer leads into the list itself.
const CommandGrants* grants_by_key(std::span<const CommandGrants> list, std::string_view key) {
    auto it = std::lower_bound(list.begin(), list.end(), key,
                               [](const CommandGrants& g, std::string_view k) { return g.key < k; });
    return it != list.end() && it->key == key ? &*it : nullptr;
}

}  // namespace

const CommandGrants* GrantedAccess::allowed_for(std::string_view key) const { return grants_by_key(allowed, key); }
const CommandGrants* GrantedAccess::denied_for(std::string_view key) const { return grants_by_key(denied, key); }

// Ids are searched for, not used as positions, so gaps between them do no harm.
const ScopeGrant* GrantedAccess::command_scope(std::uint64_t id) const {
    auto it = std::lower_bound(command_scopes.begin(), command_scopes.end(), id,
                               [](const CommandScope& s, std::uint64_t i) { return s.id < i; });
    return it != command_scopes.end() && it->id == id ? &it->scope : nullptr;
}

// Takes the name without "core:", as it stands in command keys: "window", not "core:window".
const ScopeGrant* GrantedAccess::global_scope(std::string_view module) const {
    auto it = std::lower_bound(global_scopes.begin(), global_scopes.end(), module,
                               [](const ModuleScope& s, std::string_view m) { return s.module < m; });
    return it != global_scopes.end() && it->module == module ? &it->scope : nullptr;
}

}  // namespace tavik::desktop::permissions
