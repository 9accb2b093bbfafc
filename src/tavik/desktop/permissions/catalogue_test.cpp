/*
 * Pins down the built-in catalogue: how many records each group holds, that they are in the order
 * the lookups depend on, what selected records contain, and that names must match exactly. The
 * tests read the tables through the same entry, permission and set lookups that the resolver uses.
 * A change to the permission data that moves a total or alters a listed record has to be made here
 * as well.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavik/desktop/permissions/builtin.hpp"

namespace tavik::desktop::permissions {
namespace {

// Turns views into strings, so that whole lists compare in stored order.
std::vector<std::string> catalogue_texts(std::span<const std::string_view> items) {
    return {items.begin(), items.end()};
}

const ModulePermissions& entry(std::string_view name) {
    const ModulePermissions* m = builtin_catalogue().entry(name);
    EXPECT_NE(m, nullptr) << name;
    return *m;
}

// Totals over the picked modules. default_members counts the direct members of default sets, so a
// nested reference such as "core:path:default" counts as one, and scope_entries counts allow
// entries alone.
struct Counts {
    std::size_t entries = 0, permissions = 0, default_members = 0, sets = 0, scope_entries = 0;
};

template <class Pick>
Counts count(Pick pick) {
    Counts c;
    for (const auto& m : builtin_catalogue().entries) {
        if (!pick(m.name)) continue;
        ++c.entries;
        c.permissions += m.permissions.size();
        c.sets += m.permission_sets.size();
        if (m.default_set) c.default_members += m.default_set->permissions.size();
        // An absent allow scope adds nothing, just like an empty one.
        for (const auto& p : m.permissions) c.scope_entries += p.scope_allow ? p.scope_allow->size() : 0;
    }
    return c;
}

// "core" is an entry of its own without a colon, so the prefix test alone would leave it out.
bool is_core(std::string_view name) { return name == "core" || name.starts_with("core:"); }

// The size of each group of entries: a permission lost or added in the data files (or by the
// generator) changes what a capability can grant, and would otherwise pass unnoticed.
TEST(PermissionCatalogue, CoreFsAndPluginEntriesKeepTheirPermissionCounts) {
    const auto core = count(is_core);
    EXPECT_EQ(core.entries, 10u);
    EXPECT_EQ(core.permissions, 326u);  // two per command: 163 commands
    EXPECT_EQ(core.default_members, 101u);
    EXPECT_EQ(core.sets, 0u);
    const auto fs = count([](std::string_view n) { return n == "fs"; });
    EXPECT_EQ(fs.permissions, 140u);
    EXPECT_EQ(fs.scope_entries, 145u);
    EXPECT_EQ(fs.sets, 151u);
    // The three groups cover the catalogue without overlap: 10 core entries, fs and these 11 make
    // the 22 names listed in the next test.
    const auto plugins = count([](std::string_view n) { return !is_core(n) && n != "fs"; });
    EXPECT_EQ(plugins.entries, 11u);
    EXPECT_EQ(plugins.permissions, 123u);
    EXPECT_EQ(plugins.default_members, 40u);
    EXPECT_EQ(plugins.scope_entries, 4u);  // opener's default URLs, nothing else
}

// find_by searches by halving, so a single record out of place could make others impossible to
// find. The names are compared in full, and the records inside each module are checked pair by
// pair.
TEST(PermissionCatalogue, EveryMapIsInByteOrder) {
    std::vector<std::string> names;
    for (const auto& m : builtin_catalogue().entries) names.emplace_back(m.name);
    EXPECT_EQ(
        names,
        (std::vector<std::string>{
            "autostart", "clipboard-manager", "core",         "core:app",     "core:event",  "core:image", "core:menu",
            "core:path", "core:resources",    "core:tray",    "core:webview", "core:window", "deep-link",  "dialog",
            "fs",        "global-shortcut",   "notification", "opener",       "os",          "process",    "shell",
            "updater"}));
    // Looks for a neighbouring pair whose first key is not below the second. Equal keys are such a
    // pair too, so duplicates fail as well as wrong order.
    auto strictly = [](auto items, auto key) {
        return std::adjacent_find(items.begin(), items.end(),
                                  [&](const auto& a, const auto& b) { return !(key(a) < key(b)); }) == items.end();
    };
    for (const auto& m : builtin_catalogue().entries) {
        EXPECT_TRUE(strictly(m.permissions, [](const Permission& p) { return p.identifier; })) << m.name;
        EXPECT_TRUE(strictly(m.permission_sets, [](const PermissionSet& s) { return s.identifier; })) << m.name;
    }
    const auto& fs = entry("fs");
    EXPECT_EQ(fs.permissions.front().identifier, "allow-copy-file");
    EXPECT_EQ(fs.permissions.back().identifier, "write-files");
    EXPECT_EQ(fs.permission_sets.front().identifier, "allow-app-meta");
    EXPECT_EQ(fs.permission_sets.back().identifier, "deny-default");
    // A key that is a prefix of another sorts first.
    const auto& tray = entry("core:tray");
    // permission returns a pointer into this same span, so the difference is the record's index.
    auto at = [&](std::string_view id) { return tray.permission(id) - tray.permissions.data(); };
    EXPECT_LT(at("allow-set-icon"), at("allow-set-icon-as-template"));
}

// Spot checks of single records, covering command lists, scope entries, absent scopes and set
// members. Order is part of each list comparison, as the resolver passes members and entries on in
// the order stored.
TEST(PermissionCatalogue, RecordsAsStored) {
    const auto& fs = entry("fs");
    const Permission* write_file = fs.permission("allow-write-file");
    ASSERT_NE(write_file, nullptr);
    // Allowing and denying are not mirror images: this permission allows three commands, while its
    // deny counterpart covers write_file alone.
    EXPECT_EQ(catalogue_texts(write_file->commands_allow), (std::vector<std::string>{"write_file", "open", "write"}));
    EXPECT_EQ(catalogue_texts(fs.permission("deny-write-file")->commands_deny),
              (std::vector<std::string>{"write_file"}));
    EXPECT_EQ(catalogue_texts(fs.permission("allow-read-text-file-lines")->commands_allow),
              (std::vector<std::string>{"read_text_file_lines", "read_text_file_lines_next"}));

    const Permission* app = fs.permission("scope-app");
    ASSERT_TRUE(app->scope_allow.has_value());
    ASSERT_EQ(app->scope_allow->size(), 10u);
    EXPECT_EQ(app->scope_allow->front(), R"({"path":"$APPCONFIG"})");
    EXPECT_EQ(app->scope_allow->back(), R"({"path":"$APPLOG/*"})");
    EXPECT_EQ((*fs.permission("scope-app-index")->scope_allow)[2], R"({"path":"$APPLOCALDATA"})");
    EXPECT_EQ(catalogue_texts(*fs.permission("scope-log-recursive")->scope_allow),
              (std::vector<std::string>{R"({"path":"$LOG"})", R"({"path":"$LOG/**"})"}));

    // A permission with a scope and no commands: the resolver adds such entries to the module's
    // global scope instead of to any one command.
    const Permission* exe_index = fs.permission("scope-exe-index");
    EXPECT_EQ(catalogue_texts(*exe_index->scope_allow), (std::vector<std::string>{R"({"path":"$EXE"})"}));
    EXPECT_FALSE(exe_index->scope_deny.has_value());  // absent, not empty
    EXPECT_TRUE(exe_index->commands_allow.empty() && exe_index->commands_deny.empty());
    EXPECT_FALSE(fs.permission("allow-mkdir")->scope_allow.has_value());
    // These carry neither commands nor allow entries. Granting one still has an effect in the
    // resolver, which creates a global scope for the module even when there is nothing to put in
    // it.
    for (std::string_view nothing : {"scope", "deny-webview-data-linux", "deny-webview-data-windows"}) {
        const Permission* p = fs.permission(nothing);
        EXPECT_TRUE(p->commands_allow.empty() && p->commands_deny.empty() && !p->scope_allow) << nothing;
    }

    EXPECT_EQ(catalogue_texts(entry("opener").permission("allow-default-urls")->scope_allow.value()),
              (std::vector<std::string>{R"({"url":"mailto:*"})", R"({"url":"tel:*"})", R"({"url":"http://*"})",
                                        R"({"url":"https://*"})"}));
    // An identifier need not name its command: ask and confirm both stand for message. Since
    // denials work by command, deny-confirm also refuses what allow-ask allows.
    EXPECT_EQ(catalogue_texts(entry("dialog").permission("allow-ask")->commands_allow),
              (std::vector<std::string>{"message"}));
    EXPECT_EQ(catalogue_texts(entry("dialog").permission("deny-confirm")->commands_deny),
              (std::vector<std::string>{"message"}));

    const PermissionSet* read = fs.set("allow-appdata-read");
    EXPECT_EQ(catalogue_texts(read->permissions), (std::vector<std::string>{"read-all", "scope-appdata"}));
    EXPECT_EQ(catalogue_texts(fs.set("allow-exe-meta")->permissions),
              (std::vector<std::string>{"read-meta", "scope-exe-index"}));
    // "deny-default" is an ordinary set found by search, whereas "default" below is answered from
    // the separate default_set field.
    EXPECT_EQ(catalogue_texts(fs.set("deny-default")->permissions),
              (std::vector<std::string>{"deny-webview-data-linux", "deny-webview-data-windows"}));
    EXPECT_EQ(
        catalogue_texts(fs.set("default")->permissions),
        (std::vector<std::string>{"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"}));
    // A default set may refer to another module's default by its full reference; expanding it is
    // left to the resolver.
    EXPECT_EQ(catalogue_texts(entry("core").default_set->permissions).front(), "core:path:default");
    EXPECT_EQ(catalogue_texts(entry("core:app").default_set->permissions)[2], "allow-tavik-shell-version");
    EXPECT_EQ(entry("core:app").default_set->description, "");
}

// Near misses must give null: another case, an underscore for a hyphen, or the same words in
// another order, as in "allow-read-appdata" against the stored "allow-appdata-read".
TEST(PermissionCatalogue, LookupsCompareByteForByte) {
    const auto& catalogue = builtin_catalogue();
    EXPECT_EQ(catalogue.entry("single-instance"), nullptr);
    EXPECT_EQ(catalogue.entry("Fs"), nullptr);
    const auto& window = entry("core:window");
    EXPECT_NE(window.permission("allow-set-title"), nullptr);
    EXPECT_EQ(window.permission("allow-set_title"), nullptr);
    EXPECT_EQ(window.permission("Allow-set-title"), nullptr);
    // "default" is known to set only; permission searches just the permission records.
    EXPECT_EQ(window.permission("default"), nullptr);
    const auto& fs = entry("fs");
    EXPECT_EQ(fs.set("allow-read-appdata"), nullptr);
    EXPECT_EQ(fs.set("allow-appdata-index"), nullptr);
    EXPECT_EQ(fs.permission("allow-app-read"), nullptr);  // a set, not a permission
    EXPECT_EQ(split_reference("core:path:default"),
              (std::pair<std::string_view, std::string_view>{"core:path", "default"}));
    EXPECT_EQ(split_reference("read-all"), (std::pair<std::string_view, std::string_view>{"", "read-all"}));
    // The "core:" prefix goes, but the underscore in the command below stays: only identifiers are
    // hyphenated.
    EXPECT_EQ(command_key("core:window", "title"), "plugin:window|title");
    EXPECT_EQ(command_key("opener", "open_url"), "plugin:opener|open_url");
}

}  // namespace
}  // namespace tavik::desktop::permissions
