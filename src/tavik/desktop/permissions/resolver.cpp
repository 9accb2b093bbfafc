/*
 * Turns a capability, a list of references with optional scopes, into the tables the authority
 * searches. resolve expands each reference to single permissions and hands them to grant, which
 * files them as drafts by command key, scope id or module. freeze then copies the drafts into an
 * OwnedAccess. The drafts sit in ordered maps, which gives the tables the ascending order that the
 * lookups in GrantedAccess need.
 */
#include "tavik/desktop/permissions/resolver.hpp"

#include <map>
#include <vector>

#include <fmt/format.h>

namespace tavik::desktop::permissions {
namespace {

struct Granted {
    const ModulePermissions* module;
    const Permission* permission;
};

// Owned copies, because entries of the permission and of the capability are joined here.
struct ScopeDraft {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

struct GrantDraft {
    std::optional<std::uint64_t> scope_id;
};

class Resolution {
public:
    explicit Resolution(const PermissionCatalogue& catalogue) : catalogue_(catalogue) {}

    // The permissions `reference` stands for, in member order; `own` is the module of the set
    // that holds a bare reference.
    Result<void> expand(std::string_view reference, std::string_view own, std::vector<Granted>& out, int depth = 0) {
        // Top-level references start at depth 0 and each nested set adds one, so a set that leads
        // back to itself is stopped at 17 instead of recursing without end.
        if (depth > 16) return fail(fmt::format("permission set {} contains itself", reference));
        auto [module_name, id] = split_reference(reference);
        // A top-level reference has no own module, so a bare one there keeps an empty name and
        // normally fails at the lookup below.
        if (module_name.empty()) module_name = own;
        const ModulePermissions* module = catalogue_.entry(module_name);
        if (!module) return fail(fmt::format("no permission module {} (in {})", module_name, reference));
        // Permissions are tried first, so one would hide a set with the same identifier.
        if (const Permission* p = module->permission(id)) {
            out.push_back({module, p});
            return {};
        }
        const PermissionSet* set = module->set(id);
        if (!set) return fail(fmt::format("module {} has no permission or set {}", module->name, id));
        // Bare members belong to the module of this set, not to the one that referred to it.
        // Nothing removes duplicates: a permission reached twice is granted twice.
        for (std::string_view member : set->permissions) TRY(expand(member, module->name, out, depth + 1));
        return {};
    }

    // Files one permission under its commands, or under its module if it has none. The entry's own
    // scope entries follow the permission's, and they go to each permission the reference expanded
    // to.
    void grant(const Granted& g, const CapabilityEntry& entry) {
        ScopeDraft scope;
        if (g.permission->scope_allow)
            scope.allow.assign(g.permission->scope_allow->begin(), g.permission->scope_allow->end());
        if (g.permission->scope_deny)
            scope.deny.assign(g.permission->scope_deny->begin(), g.permission->scope_deny->end());
        scope.allow.insert(scope.allow.end(), entry.allow.begin(), entry.allow.end());
        scope.deny.insert(scope.deny.end(), entry.deny.begin(), entry.deny.end());
        const bool has_commands = !g.permission->commands_allow.empty() || !g.permission->commands_deny.empty();
        std::string module(g.module->name);
        if (module.starts_with("core:")) module.erase(0, 5);
        if (!has_commands) {
            // operator[] creates the module's scope even when both lists are empty, so the
            // authority may report a global scope without entries.
            auto& global = globals_[module];
            global.allow.insert(global.allow.end(), scope.allow.begin(), scope.allow.end());
            global.deny.insert(global.deny.end(), scope.deny.begin(), scope.deny.end());
            return;
        }
        GrantDraft draft;
        if (!scope.allow.empty() || !scope.deny.empty()) {
            // One id serves all commands of the permission: "allow-write-file" with a scope gives
            // write_file, open and write the same id. Without scope entries no id is used up.
            draft.scope_id = next_scope_++;
            scopes_[*draft.scope_id] = std::move(scope);
        }
        for (std::string_view c : g.permission->commands_allow)
            allowed_[command_key(g.module->name, c)].push_back(draft);
        for (std::string_view c : g.permission->commands_deny) denied_[command_key(g.module->name, c)].push_back(draft);
    }

    // Builds the final tables. The drafts go away with this Resolution, so texts and lists pass
    // through the store that is returned alongside the views.
    std::unique_ptr<OwnedAccess> freeze(const Capability& capability) {
        auto owned = std::make_unique<OwnedAccess>();
        Store& store = owned->store;
        // There is one capability, so every grant shares these two pattern lists.
        const Names windows = store.names(capability.windows);
        const Names webviews = store.names(capability.webviews);
        auto lists = [&](const std::map<std::string, std::vector<GrantDraft>>& drafts) {
            std::vector<CommandGrants> out;
            for (const auto& [key, grants] : drafts) {
                std::vector<CommandGrant> list;
                for (const auto& d : grants)
                    list.push_back(CommandGrant{GrantContext::Local, windows, webviews, d.scope_id});
                out.push_back(CommandGrants{store.text(key), store.keep(std::move(list))});
            }
            return store.keep(std::move(out));
        };
        auto scope = [&](const ScopeDraft& d) { return ScopeGrant{store.names(d.allow), store.names(d.deny)}; };
        owned->access.allowed = lists(allowed_);
        owned->access.denied = lists(denied_);
        std::vector<CommandScope> command_scopes;
        // Ids were handed out upwards and the map keeps them so, as command_scope requires.
        for (const auto& [id, d] : scopes_) command_scopes.push_back(CommandScope{id, scope(d)});
        owned->access.command_scopes = store.keep(std::move(command_scopes));
        std::vector<ModuleScope> globals;
        for (const auto& [module, d] : globals_) globals.push_back(ModuleScope{store.text(module), scope(d)});
        owned->access.global_scopes = store.keep(std::move(globals));
        owned->access.app_permissions = false;
        return owned;
    }

private:
    const PermissionCatalogue& catalogue_;
    std::map<std::string, std::vector<GrantDraft>> allowed_;
    std::map<std::string, std::vector<GrantDraft>> denied_;
    std::map<std::uint64_t, ScopeDraft> scopes_;
    std::map<std::string, ScopeDraft> globals_;
    std::uint64_t next_scope_ = 1;
};

}  // namespace

Result<std::unique_ptr<OwnedAccess>> resolve(const PermissionCatalogue& catalogue, const Capability& capability) {
    // Refused before any work, since freeze marks each grant as Local.
    if (!capability.local) return fail("the shell grants nothing to remote content");
    Resolution r(catalogue);
    for (const auto& entry : capability.permissions) {
        std::vector<Granted> granted;
        // The first reference that fails ends the whole resolution, so no partly filled tables are
        // returned; the error is prefixed with the reference as the capability wrote it.
        TRY(with_context(r.expand(entry.reference, {}, granted), fmt::format("{}: ", entry.reference)));
        for (const auto& g : granted) r.grant(g, entry);
    }
    return r.freeze(capability);
}

}  // namespace tavik::desktop::permissions
