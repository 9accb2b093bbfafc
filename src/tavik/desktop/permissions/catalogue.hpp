#pragma once
// The permission catalogue: for every module a page can call, the named permissions that allow or
// deny its commands, its default set and its further sets. Plain views over constant data (the
// generated tables) or over a CatalogueStore (the build tool), so the same lookups serve both.
// Every list of records is kept in byte-wise order of its key; lookups compare byte for byte.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tavik::desktop::permissions {

using Names = std::span<const std::string_view>;
// Scope entries are JSON values kept as their compact text ({"path":"**"}).
using ScopeEntries = std::span<const std::string_view>;

struct Permission {
    std::string_view identifier;
    std::optional<std::string_view> description;
    Names commands_allow;
    Names commands_deny;
    std::optional<ScopeEntries> scope_allow;  // absent is not the same as empty
    std::optional<ScopeEntries> scope_deny;
    std::optional<Names> platforms;
    std::optional<std::uint64_t> version;
};

struct PermissionSet {
    std::string_view identifier;
    std::string_view description;
    Names permissions;  // bare identifiers of the set's module, or "module:identifier"; order kept
};

struct ModulePermissions {
    std::string_view name;
    std::optional<PermissionSet> default_set;
    std::span<const Permission> permissions;
    std::span<const PermissionSet> permission_sets;
    std::optional<std::string_view> scope_schema;

    const Permission* permission(std::string_view identifier) const;
    // A further set by identifier; "default" names the default set.
    const PermissionSet* set(std::string_view identifier) const;
};

struct PermissionCatalogue {
    std::span<const ModulePermissions> entries;

    const ModulePermissions* entry(std::string_view name) const;
};

// "core:path:default" → {"core:path", "default"}: module names hold ":" themselves, so the split
// is at the last one. A bare identifier gives an empty module.
std::pair<std::string_view, std::string_view> split_reference(std::string_view reference);

// The key a page names a command by: "plugin:" + module without its "core:" prefix + "|" + command.
std::string command_key(std::string_view module, std::string_view command);

// The command rule's identifier part: "set_title" → "set-title".
std::string hyphenated(std::string_view command);

}  // namespace tavik::desktop::permissions
