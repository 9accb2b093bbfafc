#pragma once
// Resolving a window capability against the catalogue into the granted tables:
//   - a set contributes its members (sets may name sets), a reference is split at its last ":";
//   - every command a member permission allows gets one grant under its key, in processing order;
//   - a permission that allows or denies commands and carries scope objects (its own or the
//     capability's) takes the next scope id, counting from 1, set on the grants it produces;
//   - a permission without commands adds its scope objects (possibly none) to its module's
//     global scope entry;
//   - denied commands go to `denied` the same way.

#include <memory>

#include "tavik/desktop/permissions/catalogue.hpp"
#include "tavik/desktop/permissions/grants.hpp"
#include "tavik/desktop/permissions/source.hpp"
#include "tavik/desktop/permissions/store.hpp"
#include "tavik/error.hpp"

namespace tavik::desktop::permissions {

struct OwnedAccess {
    Store store;
    GrantedAccess access;
};

// Fails on a reference that names nothing in the catalogue, and on a set that contains itself.
Result<std::unique_ptr<OwnedAccess>> resolve(const PermissionCatalogue& catalogue, const Capability& capability);

}  // namespace tavik::desktop::permissions
