#pragma once
// Reading the permission data files (desktop/permissions/*.toml) and the window capability
// (desktop/capabilities/*.toml) into catalogue and capability values. Only the build tool and the
// tests read them; the shell links the generated tables.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavik/desktop/permissions/catalogue.hpp"
#include "tavik/desktop/permissions/store.hpp"
#include "tavik/error.hpp"

namespace tavik::desktop::permissions {

struct OwnedCatalogue {
    Store store;
    PermissionCatalogue catalogue;
};

struct SourceFile {
    std::string name;  // for error texts
    std::string text;
};

// Builds every entry the files describe: the command surface's pairs by the command rule, the
// listed permissions over them, the default set, further sets, and for each directory word its
// three path-scope permissions and six sets. A module in two files is an error.
Result<std::unique_ptr<OwnedCatalogue>> build_catalogue(const std::vector<SourceFile>& files);

// One granted reference, with the scope objects the capability adds to it (compact JSON texts).
struct CapabilityEntry {
    std::string reference;
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

struct Capability {
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    bool local = true;
    std::vector<CapabilityEntry> permissions;  // in processing order
};

Result<Capability> read_capability(std::string_view text);

}  // namespace tavik::desktop::permissions
