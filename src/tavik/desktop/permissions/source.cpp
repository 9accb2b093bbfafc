/*
 * Turns TOML text into a permission catalogue or a window capability. For the catalogue, each
 * top-level table of each file becomes a draft holding its own strings; once all files are read,
 * the drafts' references are checked against each other, and only then are they copied into the
 * Store that the catalogue's views point into. A capability is read in one pass and owns its
 * strings. Both paths share the list and scope readers, and the first error ends the work with a
 * text naming the place.
 */
#include "tavik/desktop/permissions/source.hpp"

#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "tavik/config/toml_document.hpp"
#include "tavik/json/value.hpp"
#include "tavik/json/writer.hpp"

namespace tavik::desktop::permissions {
namespace {

// An optional scope list keeps "key absent" apart from "key present but empty"; the difference is
// carried through to the catalogue.
struct PermissionDraft {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    std::optional<std::vector<std::string>> scope_allow;
    std::optional<std::vector<std::string>> scope_deny;
};

// Everything known of one module before it is copied to the store. The sorted maps make the order
// of ids in the catalogue independent of their order in the data.
struct ModuleDraft {
    std::string file;
    // Unset when the module has no "default" key; an empty list still makes a default set, one
    // without members.
    std::optional<std::vector<std::string>> default_members;
    std::map<std::string, PermissionDraft> permissions;  // std::less on std::string is byte order
    std::map<std::string, std::vector<std::string>> sets;
};

// Error texts read name:line:column: description, for example "fs.toml:3:7: ...".
Result<toml::table> parse_toml(const std::string& name, std::string_view text) {
    auto parsed = config::parse_toml_document(text, name);
    if (!parsed) {
        const config::TomlParseError& e = parsed.error();
        return fail(fmt::format("{}:{}:{}: {}", name, e.line, e.column, e.description));
    }
    return std::move(*parsed);
}

// Converts a node and everything below it, giving up at the first value it can't express. Integers
// and floats stay distinct. TOML dates and times match none of the branches and reach the failure
// at the end.
Result<json::Value> to_json(const toml::node& node) {
    if (auto s = node.as_string()) return json::Value(s->get());
    if (auto i = node.as_integer()) return json::Value(i->get());
    if (auto b = node.as_boolean()) return json::Value(b->get());
    if (auto f = node.as_floating_point()) return json::Value(f->get());
    if (auto a = node.as_array()) {
        json::Value out = json::Value::array();
        for (const auto& item : *a) out.push_back(TRY(to_json(item)));
        return out;
    }
    if (auto t = node.as_table()) {
        json::Value out = json::Value::object();
        for (const auto& [k, v] : *t) out[std::string(k.str())] = TRY(to_json(v));
        return out;
    }
    return fail("a value of a kind JSON does not have");
}

// An absent key reads as an empty list, so optional keys need no check by the caller. A lone text
// is an error; it is not taken as a list of one.
Result<std::vector<std::string>> string_list(const toml::node* node, std::string_view what) {
    std::vector<std::string> out;
    if (!node) return out;
    const auto* array = node->as_array();
    if (!array) return fail(fmt::format("{} is not a list", what));
    for (const auto& item : *array) {
        const auto* s = item.as_string();
        if (!s) return fail(fmt::format("{} holds a value that is not a text", what));
        out.push_back(s->get());
    }
    return out;
}

// Scope objects as compact JSON texts; absent when the key is.
Result<std::optional<std::vector<std::string>>> scope_list(const toml::node* node, std::string_view what) {
    // Unlike string_list, this tells an absent key (no value) from "[]" (a value holding an empty
    // list).
    if (!node) return std::optional<std::vector<std::string>>{};
    const auto* array = node->as_array();
    if (!array) return fail(fmt::format("{} is not a list", what));
    std::vector<std::string> out;
    for (const auto& item : *array) {
        auto value = with_context(to_json(item), fmt::format("{}: ", what));
        if (!value) return std::unexpected(std::move(value.error()));
        // Items may be of any kind to_json accepts; they are not required to be tables.
        out.push_back(json::write_compact(*value));
    }
    return std::optional<std::vector<std::string>>(std::move(out));
}

// Builds {"path":"..."} through the JSON writer, so that quotes and backslashes in a pattern come
// out escaped.
std::string path_entry(const std::string& pattern) {
    json::Value v = json::Value::object();
    v["path"] = pattern;
    return json::write_compact(v);
}

Result<void> add_directories(ModuleDraft& m, const toml::table& words, std::string_view module) {
    for (const auto& [key, node] : words) {
        const std::string word(key.str());
        auto vars = TRY(string_list(&node, fmt::format("{}.directories.{}", module, word)));
        PermissionDraft flat, index, recursive;
        // These drafts list no commands, so resolving them adds their paths to the module's global
        // scope instead of taking a scope id. The lists are created up front so that a word
        // without paths still has a present, empty scope.
        flat.scope_allow.emplace();
        index.scope_allow.emplace();
        recursive.scope_allow.emplace();
        for (const auto& v : vars) {
            flat.scope_allow->push_back(path_entry(v));
            flat.scope_allow->push_back(path_entry(v + "/*"));
            index.scope_allow->push_back(path_entry(v));
            recursive.scope_allow->push_back(path_entry(v));
            recursive.scope_allow->push_back(path_entry(v + "/**"));
        }
        const std::string scope = "scope-" + word;
        m.permissions[scope] = std::move(flat);
        m.permissions[scope + "-index"] = std::move(index);
        m.permissions[scope + "-recursive"] = std::move(recursive);
        // The plain "-meta" set takes the directory itself; "-read" and "-write" take its entries too.
        const std::string allow = "allow-" + word;
        m.sets[allow + "-meta"] = {"read-meta", scope + "-index"};
        m.sets[allow + "-meta-recursive"] = {"read-meta", scope + "-recursive"};
        m.sets[allow + "-read"] = {"read-all", scope};
        m.sets[allow + "-read-recursive"] = {"read-all", scope + "-recursive"};
        m.sets[allow + "-write"] = {"write-all", scope};
        m.sets[allow + "-write-recursive"] = {"write-all", scope + "-recursive"};
    }
    return {};
}

// The order of the steps decides who wins on equal ids: command pairs first, then listed
// permissions, then the directory scopes; among sets, the directory ones first, then the listed
// ones.
Result<ModuleDraft> read_module(const std::string& file, std::string_view module, const toml::table& t) {
    ModuleDraft m;
    m.file = file;
    for (const auto& c : TRY(string_list(t.get("commands"), fmt::format("{}.commands", module)))) {
        // The id carries the hyphenated command, while the list keeps the command as the data
        // spells it, since that is the name a grant is made for.
        m.permissions["allow-" + hyphenated(c)] = PermissionDraft{{c}, {}, std::nullopt, std::nullopt};
        m.permissions["deny-" + hyphenated(c)] = PermissionDraft{{}, {c}, std::nullopt, std::nullopt};
    }
    if (const auto* d = t.get("default")) m.default_members = TRY(string_list(d, fmt::format("{}.default", module)));
    if (const auto* list = t.get_as<toml::array>("permission")) {
        for (const auto& node : *list) {
            const auto* p = node.as_table();
            // An item that is not a table ends in the same error as a table without an identifier.
            const auto* id = p ? p->get_as<std::string>("identifier") : nullptr;
            if (!id) return fail(fmt::format("{}: a permission of {} without identifier", file, module));
            const std::string where = fmt::format("{}.{}", module, id->get());
            PermissionDraft draft;
            draft.allow = TRY(string_list(p->get("allow"), where + ".allow"));
            draft.deny = TRY(string_list(p->get("deny"), where + ".deny"));
            draft.scope_allow = TRY(scope_list(p->get("scope_allow"), where + ".scope_allow"));
            draft.scope_deny = TRY(scope_list(p->get("scope_deny"), where + ".scope_deny"));
            // Assigned rather than inserted, so a listed permission replaces a command pair's
            // entry of the same id.
            m.permissions[id->get()] = std::move(draft);
        }
    }
    if (const auto* words = t.get_as<toml::table>("directories")) TRY(add_directories(m, *words, module));
    if (const auto* list = t.get_as<toml::array>("set")) {
        for (const auto& node : *list) {
            const auto* s = node.as_table();
            const auto* id = s ? s->get_as<std::string>("identifier") : nullptr;
            if (!id) return fail(fmt::format("{}: a set of {} without identifier", file, module));
            m.sets[id->get()] = TRY(string_list(s->get("permissions"), fmt::format("{}.{}", module, id->get())));
        }
    }
    // Permissions and sets share one space of ids, as a reference doesn't say which of the two it
    // means. Checked last, when the generated ids are in place too.
    for (const auto& [id, members] : m.sets)
        if (m.permissions.contains(id)) return fail(fmt::format("{}: {} is both a permission and a set", module, id));
    return m;
}

// Every member of every set names something: a typo in the data must not become a silent gap.
Result<void> check_references(const std::map<std::string, ModuleDraft>& modules) {
    // A member without a module belongs to the module of the set that lists it: "read-all" inside
    // fs means fs:read-all.
    auto names_something = [&](std::string_view own, std::string_view reference) {
        auto [module, id] = split_reference(reference);
        auto it = modules.find(std::string(module.empty() ? own : module));
        if (it == modules.end()) return false;
        const std::string key(id);
        // "default" counts as a name when the module has a default list, even if no permission or
        // set has that id.
        return (key == "default" && it->second.default_members) || it->second.permissions.contains(key) ||
               it->second.sets.contains(key);
    };
    for (const auto& [name, m] : modules) {
        // Pointers into the drafts, which stay unchanged here, so the default list and the sets go
        // through one loop without copies. Only existence is checked; a set that contains itself
        // passes and is refused by resolve().
        std::vector<const std::vector<std::string>*> lists;
        if (m.default_members) lists.push_back(&*m.default_members);
        for (const auto& [id, members] : m.sets) lists.push_back(&members);
        for (const auto* list : lists)
            for (const auto& member : *list)
                if (!names_something(name, member))
                    return fail(fmt::format("{}: {} names {}, which does not exist", m.file, name, member));
    }
    return {};
}

// An absent list stays absent, and an empty one becomes an empty view.
std::optional<ScopeEntries> keep_scope(Store& store, const std::optional<std::vector<std::string>>& list) {
    if (!list) return std::nullopt;
    return store.names(*list);
}

}  // namespace

Result<std::unique_ptr<OwnedCatalogue>> build_catalogue(const std::vector<SourceFile>& files) {
    std::map<std::string, ModuleDraft> modules;
    for (const auto& file : files) {
        auto table = TRY(parse_toml(file.name, file.text));
        for (const auto& [key, node] : table) {
            const std::string name(key.str());
            const auto* t = node.as_table();
            if (!t) return fail(fmt::format("{}: {} is not a table", file.name, name));
            // Looked up before the table is read, so that the error can name the file that
            // described the module first.
            if (auto it = modules.find(name); it != modules.end())
                return fail(fmt::format("{}: module {} is described in {} already", file.name, name, it->second.file));
            modules.emplace(name, TRY(read_module(file.name, name, *t)));
        }
    }
    // Has to wait for the last file, since a set may name a module that a later file describes.
    TRY(check_references(modules));

    // Store can't be copied or moved, so the pair lives on the heap, and the views share the
    // lifetime of the store they point into.
    auto owned = std::make_unique<OwnedCatalogue>();
    Store& store = owned->store;
    std::vector<ModulePermissions> entries;
    for (const auto& [name, m] : modules) {
        ModulePermissions entry;
        // From here on, each text goes through the store; a view into a draft would dangle once
        // this function returns.
        entry.name = store.text(name);
        if (m.default_members)
            entry.default_set = PermissionSet{store.text("default"), store.text(""), store.names(*m.default_members)};
        std::vector<Permission> permissions;
        for (const auto& [id, p] : m.permissions) {
            permissions.push_back(Permission{store.text(id), std::nullopt, store.names(p.allow), store.names(p.deny),
                                             keep_scope(store, p.scope_allow), keep_scope(store, p.scope_deny),
                                             std::nullopt, std::nullopt});
        }
        // Handed over only when complete: the span covers the items present at the time of the
        // call.
        entry.permissions = store.keep(std::move(permissions));
        std::vector<PermissionSet> sets;
        for (const auto& [id, members] : m.sets)
            sets.push_back(PermissionSet{store.text(id), store.text(""), store.names(members)});
        entry.permission_sets = store.keep(std::move(sets));
        entries.push_back(entry);
    }
    owned->catalogue.entries = store.keep(std::move(entries));
    return owned;
}

Result<Capability> read_capability(std::string_view text) {
    auto table = TRY(parse_toml("capability", text));
    Capability cap;
    cap.windows = TRY(string_list(table.get("windows"), "windows"));
    cap.webviews = TRY(string_list(table.get("webviews"), "webviews"));
    // A capability that leaves this out is local.
    cap.local = table["local"].value_or(true);
    const auto* list = table.get_as<toml::array>("permissions");
    // A missing list is an error, while an empty one is accepted and grants nothing.
    if (!list) return fail("the capability grants no permissions");
    for (const auto& node : *list) {
        CapabilityEntry entry;
        // A plain text is a bare reference; the table form adds scope objects to it.
        if (const auto* s = node.as_string()) {
            entry.reference = s->get();
        } else if (const auto* t = node.as_table()) {
            const auto* id = t->get_as<std::string>("identifier");
            if (!id) return fail("a permission entry without identifier");
            entry.reference = id->get();
            // An absent list and an empty one mean the same here, unlike in a permission, so the
            // optional is flattened.
            entry.allow =
                TRY(scope_list(t->get("allow"), entry.reference + ".allow")).value_or(std::vector<std::string>{});
            entry.deny =
                TRY(scope_list(t->get("deny"), entry.reference + ".deny")).value_or(std::vector<std::string>{});
        } else {
            return fail("a permission entry is neither a text nor a table");
        }
        // Order and repeats are kept, because scope ids are numbered in processing order.
        cap.permissions.push_back(std::move(entry));
    }
    return cap;
}

}  // namespace tavik::desktop::permissions
