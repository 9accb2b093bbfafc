/*
 * Looks up modules, permissions and sets by name in the sorted spans of the catalogue, and
 * converts between references, command names and keys. Pointers and split parts lead into existing
 * data, so they last no longer than it does.
 */
#include "tavik/desktop/permissions/catalogue.hpp"

#include <algorithm>

namespace tavik::desktop::permissions {
namespace {

// Binary search: items must ascend by key, or a present one can be missed. lower_bound gives the
// first key not below wanted, hence the equality test; null means not found.
template <class T, class Key>
const T* find_by(std::span<const T> items, std::string_view wanted, Key key) {
    auto it = std::lower_bound(items.begin(), items.end(), wanted,
                               [&](const T& item, std::string_view w) { return key(item) < w; });
    return it != items.end() && key(*it) == wanted ? &*it : nullptr;
}

}  // namespace

const Permission* ModulePermissions::permission(std::string_view identifier) const {
    return find_by(permissions, identifier, [](const Permission& p) { return p.identifier; });
}

const PermissionSet* ModulePermissions::set(std::string_view identifier) const {
    // The default set is held outside the sorted list, so it is answered before the search.
    if (identifier == "default") return default_set ? &*default_set : nullptr;
    return find_by(permission_sets, identifier, [](const PermissionSet& s) { return s.identifier; });
}

const ModulePermissions* PermissionCatalogue::entry(std::string_view name) const {
    return find_by(entries, name, [](const ModulePermissions& m) { return m.name; });
}

std::pair<std::string_view, std::string_view> split_reference(std::string_view reference) {
    const auto colon = reference.rfind(':');
    if (colon == std::string_view::npos) return {{}, reference};
    return {reference.substr(0, colon), reference.substr(colon + 1)};
}

std::string command_key(std::string_view module, std::string_view command) {
    // "core:window" becomes "window"; plain "core" has no colon and stays whole.
    if (module.starts_with("core:")) module.remove_prefix(5);
    std::string key = "plugin:";
    key.append(module).append("|").append(command);
    return key;
}

std::string hyphenated(std::string_view command) {
    std::string out(command);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

}  // namespace tavik::desktop::permissions
