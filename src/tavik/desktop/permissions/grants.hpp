#pragma once
// What the program's windows are granted: the catalogue resolved against the window capability.
// Views like the catalogue's; keys and scope ids in ascending order.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "tavik/desktop/permissions/catalogue.hpp"

namespace tavik::desktop::permissions {

// Where the calling page must come from. The shell grants nothing to remote content.
enum class GrantContext : std::uint8_t { Local };

struct CommandGrant {
    GrantContext context = GrantContext::Local;
    Names windows;   // window-label patterns, "*" spanning any run
    Names webviews;  // web-view label patterns; empty adds no condition
    std::optional<std::uint64_t> scope_id;
};

struct CommandGrants {
    std::string_view key;  // "plugin:fs|mkdir"
    std::span<const CommandGrant> grants;
};

struct ScopeGrant {
    ScopeEntries allow;
    ScopeEntries deny;
};

struct CommandScope {
    std::uint64_t id;
    ScopeGrant scope;
};

struct ModuleScope {
    std::string_view module;  // as in the command keys: "fs", "window"
    ScopeGrant scope;
};

struct GrantedAccess {
    std::span<const CommandGrants> allowed;
    std::span<const CommandGrants> denied;
    std::span<const CommandScope> command_scopes;
    std::span<const ModuleScope> global_scopes;
    bool app_permissions = false;  // the program defines no permissions for its own commands

    const CommandGrants* allowed_for(std::string_view key) const;
    const CommandGrants* denied_for(std::string_view key) const;
    const ScopeGrant* command_scope(std::uint64_t id) const;
    const ScopeGrant* global_scope(std::string_view module) const;
};

}  // namespace tavik::desktop::permissions
