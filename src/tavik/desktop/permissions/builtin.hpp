#pragma once
// The shell's own tables, generated at build time by tavik-permgen from desktop/permissions/*.toml
// and desktop/capabilities/default.toml into constant arrays: nothing is parsed or read at start.

#include "tavik/desktop/permissions/authority.hpp"
#include "tavik/desktop/permissions/catalogue.hpp"
#include "tavik/desktop/permissions/grants.hpp"

namespace tavik::desktop::permissions {

const PermissionCatalogue& builtin_catalogue();
const GrantedAccess& builtin_access();
// Over the two above, for the page origin of the shell; built on first use.
const PermissionAuthority& builtin_authority();

}  // namespace tavik::desktop::permissions
