/*
 * Compares resolved grants with tables written out by hand. The first test flattens kGranted into
 * full command keys, holds the built-in access against them, then looks at scope ids, command
 * scopes and the global scope. The second resolves capabilities of a single reference against the
 * built-in catalogue and compares the keys and the module's global entry, then tries references
 * that must be rejected. A change to what the windows are granted needs a matching change in the
 * first test's table and counts.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavik/desktop/permissions/builtin.hpp"
#include "tavik/desktop/permissions/resolver.hpp"

namespace tavik::desktop::permissions {
namespace {

// Copies the views into strings, since std::span has no equality operator, while a vector of
// strings compares with a literal list and prints when a check fails.
std::vector<std::string> granted_texts(std::span<const std::string_view> items) { return {items.begin(), items.end()}; }

// What the windows are granted, module by module (commands in key order).
const std::map<std::string, std::vector<std::string>> kGranted = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
      "tavik_shell_version", "version"}},
    {"autostart", {"disable", "enable", "is_enabled"}},
    {"clipboard-manager", {"read_text", "write_text"}},
    {"deep-link", {"get_current"}},
    {"dialog", {"open", "save"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"fs",
     {"exists", "mkdir", "open", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
      "read_text_file_lines_next", "scope-app-index", "scope-app-recursive", "write", "write_file"}},
    {"global-shortcut", {"register", "unregister"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"os", {"arch", "os_type", "version"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"process", {"exit", "restart"}},
    {"resources", {"close"}},
    {"shell", {"open"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window", {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
                "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
                "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
                "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
                "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
                "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
                "scale_factor",       "scene_identifier",   "theme",           "title"}},
};

// Lists the scope ids of one key's grants in processing order; nullopt stands for a grant without
// a command scope.
std::vector<std::optional<std::uint64_t>> scope_ids(const GrantedAccess& access, std::string_view key) {
    std::vector<std::optional<std::uint64_t>> out;
    // A key that is not allowed gives an empty list, which differs from a list holding one
    // nullopt, so a missing grant fails the comparison instead of passing for an unscoped one.
    if (const auto* g = access.allowed_for(key))
        for (const auto& grant : g->grants) out.push_back(grant.scope_id);
    return out;
}

TEST(GrantedAccess, TheWindowCapabilityResolvesToTheGrantedTables) {
    const GrantedAccess& access = builtin_access();
    std::vector<std::string> expected, got;
    for (const auto& [module, commands] : kGranted)
        for (const auto& c : commands) expected.push_back("plugin:" + module + "|" + c);
    // The map orders by module name alone, while the access orders whole keys, where "|" counts
    // too: a module "a" precedes "a-b" in the map, but "a|x" follows "a-b|x" in byte order.
    std::sort(expected.begin(), expected.end());
    std::size_t grants = 0;
    for (const auto& k : access.allowed) {
        got.emplace_back(k.key);
        grants += k.grants.size();
        for (const auto& g : k.grants) {
            // Both window patterns come from the one window capability, so each grant must carry
            // them, in this order.
            EXPECT_EQ(granted_texts(g.windows), (std::vector<std::string>{"main", "win-*"})) << k.key;
            EXPECT_TRUE(g.webviews.empty()) << k.key;
            EXPECT_EQ(g.context, GrantContext::Local);
        }
    }
    EXPECT_EQ(got, expected);  // key by key, in byte order
    EXPECT_EQ(got.size(), 126u);
    // One more grant than keys: plugin:fs|mkdir is granted twice, as the scope ids below show.
    EXPECT_EQ(grants, 127u);
    EXPECT_TRUE(access.denied.empty());
    EXPECT_FALSE(access.app_permissions);

    using Ids = std::vector<std::optional<std::uint64_t>>;
    // Two permissions allow mkdir, first one without scope objects, then one that took id 2. Both
    // grants stay, since they are not merged under the key.
    EXPECT_EQ(scope_ids(access, "plugin:fs|mkdir"), (Ids{std::nullopt, 2}));
    // One permission produced these three grants, so they share its id. Ids{3} is a list with the
    // single id 3, not a list of three empty elements.
    for (auto key : {"plugin:fs|open", "plugin:fs|write", "plugin:fs|write_file"})
        EXPECT_EQ(scope_ids(access, key), Ids{3}) << key;
    // Ids follow processing order, so reordering the capability's entries can change the numbers
    // expected here.
    EXPECT_EQ(scope_ids(access, "plugin:opener|open_url"), Ids{1});
    EXPECT_EQ(scope_ids(access, "plugin:fs|read_file"), Ids{std::nullopt});

    // Stops the test on a wrong count, because the lookups below dereference their result for ids
    // 1 to 3.
    ASSERT_EQ(access.command_scopes.size(), 3u);
    EXPECT_EQ(granted_texts(access.command_scope(1)->allow),
              (std::vector<std::string>{R"({"url":"https://*"})", R"({"url":"http://*"})"}));
    for (std::uint64_t id : {2, 3}) {
        EXPECT_EQ(granted_texts(access.command_scope(id)->allow), (std::vector<std::string>{R"({"path":"**"})"}));
        EXPECT_TRUE(access.command_scope(id)->deny.empty());
    }
    // The entry must exist even though both its lists are empty: a permission without commands
    // creates it with nothing to add. The assertion also guards the index below.
    ASSERT_EQ(access.global_scopes.size(), 1u);
    EXPECT_EQ(access.global_scopes[0].module, "fs");
    EXPECT_TRUE(access.global_scopes[0].scope.allow.empty() && access.global_scopes[0].scope.deny.empty());
}

// A local capability for the window "main" alone, with no webviews, so that a case varies only in
// its entries.
Capability capability_of(std::vector<CapabilityEntry> entries) {
    return Capability{{"main"}, {}, true, std::move(entries)};
}

// Keeps the table's own order, so comparing with a literal list checks the order of the keys as
// well.
std::vector<std::string> allowed_keys(const GrantedAccess& access) {
    std::vector<std::string> out;
    for (const auto& k : access.allowed) out.emplace_back(k.key);
    return out;
}

TEST(GrantedAccess, SetsAndScopesOfOtherGrants) {
    struct Case {
        std::string reference;
        std::vector<std::string> keys;
        std::vector<std::string> global;  // the module's global allow entries; "-" for no global entry
    };
    // The clipboard-manager and fs:deny-default rows both allow no keys, yet differ: the first
    // leaves no global entry at all ("-"), the second leaves one with an empty allow list ({}).
    const std::vector<Case> cases = {
        {"dialog:default", {"plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save"}, {"-"}},
        {"os:default",
         {"plugin:os|arch", "plugin:os|exe_extension", "plugin:os|family", "plugin:os|locale", "plugin:os|os_type",
          "plugin:os|platform", "plugin:os|version"},
         {"-"}},
        {"opener:default",
         {"plugin:opener|open_url", "plugin:opener|reveal_item_in_dir"},
         {R"({"url":"mailto:*"})", R"({"url":"tel:*"})", R"({"url":"http://*"})", R"({"url":"https://*"})"}},
        {"clipboard-manager:default", {}, {"-"}},
        {"fs:deny-default", {}, {}},
        {"fs:allow-appdata-meta-recursive",
         {"plugin:fs|exists", "plugin:fs|fstat", "plugin:fs|lstat", "plugin:fs|read_dir", "plugin:fs|size",
          "plugin:fs|stat"},
         {R"({"path":"$APPDATA"})", R"({"path":"$APPDATA/**"})"}},
    };
    for (const auto& c : cases) {
        // The entry adds no scope objects of its own, so whatever scope turns up comes from the
        // catalogue.
        auto resolved = resolve(builtin_catalogue(), capability_of({{c.reference, {}, {}}}));
        ASSERT_TRUE(resolved) << c.reference << ": " << resolved.error().message();
        const GrantedAccess& access = (*resolved)->access;
        EXPECT_EQ(allowed_keys(access), c.keys) << c.reference;
        // The scope objects in these cases sit on permissions without commands, so they land in
        // the global entry and no command scope id is handed out.
        EXPECT_TRUE(access.command_scopes.empty()) << c.reference;
        const auto module = split_reference(c.reference).first;
        const ScopeGrant* global = access.global_scope(module);
        if (c.global == std::vector<std::string>{"-"}) {
            EXPECT_EQ(global, nullptr) << c.reference;
            continue;
        }
        ASSERT_NE(global, nullptr) << c.reference;
        EXPECT_EQ(granted_texts(global->allow), c.global) << c.reference;
    }
    // Near misses that must fail rather than grant nothing: words in the wrong order (directory
    // sets are named like allow-appdata-read), a reference without a module, an underscore where
    // ids have a hyphen.
    for (std::string_view wrong : {"fs:allow-read-appdata", "single-instance:default", "allow-open", "os:allow_arch"})
        EXPECT_FALSE(resolve(builtin_catalogue(), capability_of({{std::string(wrong), {}, {}}}))) << wrong;
}

}  // namespace
}  // namespace tavik::desktop::permissions
