// Build tool: resolves the window capability against the permission data files and writes the
// shell's permission tables as constant C++ arrays.
//
//   tavik-permgen <output.cpp> <capability.toml> <permissions.toml>...
//
// The output defines builtin_catalogue() and builtin_access() (permissions/builtin.hpp). Every
// list keeps the order of the resolved values, which is byte-wise key order; absent optional
// lists stay std::nullopt, apart from empty ones.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tavik/desktop/permissions/resolver.hpp"
#include "tavik/desktop/permissions/source.hpp"

namespace {

using namespace tavik::desktop::permissions;

std::string read_text(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "tavik-permgen: cannot read %s\n", path);
        std::exit(1);
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    return std::move(ss).str();
}

std::string literal(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\')
            out += '\\', out += static_cast<char>(c);
        else if (c < 0x20 || c >= 0x7f)
            out += fmt::format("\\x{:02x}\"\"", c);
        else
            out += static_cast<char>(c);
    }
    return out + "\"sv";
}

// Pools of texts and records; a list is a span into its pool: "Names(kNames + 12, 3)".
class Emitter {
public:
    std::string names(std::span<const std::string_view> items) {
        if (items.empty()) return "Names()";
        const std::size_t at = names_.size();
        names_.insert(names_.end(), items.begin(), items.end());
        return fmt::format("Names(kNames + {}, {})", at, items.size());
    }
    std::string optional_names(const std::optional<std::span<const std::string_view>>& items) {
        return items ? fmt::format("std::optional<Names>({})", names(*items)) : "std::nullopt";
    }
    std::string optional_text(const std::optional<std::string_view>& s) { return s ? literal(*s) : "std::nullopt"; }

    std::string permissions(std::span<const Permission> items) {
        const std::size_t at = permissions_.size();
        for (const auto& p : items) {
            permissions_.push_back(
                fmt::format("{{{}, {}, {}, {}, {}, {}, {}, {}}}", literal(p.identifier), optional_text(p.description),
                            names(p.commands_allow), names(p.commands_deny), optional_names(p.scope_allow),
                            optional_names(p.scope_deny), optional_names(p.platforms),
                            p.version ? fmt::format("std::optional<std::uint64_t>({})", *p.version) : "std::nullopt"));
        }
        return span("kPermissions", at, items.size());
    }
    std::string set(const PermissionSet& s) {
        return fmt::format("PermissionSet{{{}, {}, {}}}", literal(s.identifier), literal(s.description),
                           names(s.permissions));
    }
    std::string sets(std::span<const PermissionSet> items) {
        const std::size_t at = sets_.size();
        for (const auto& s : items) sets_.push_back(set(s));
        return span("kSets", at, items.size());
    }
    std::string grants(std::span<const CommandGrant> items) {
        const std::size_t at = grants_.size();
        for (const auto& g : items)
            grants_.push_back(fmt::format(
                "{{GrantContext::Local, {}, {}, {}}}", names(g.windows), names(g.webviews),
                g.scope_id ? fmt::format("std::optional<std::uint64_t>({})", *g.scope_id) : "std::nullopt"));
        return span("kGrants", at, items.size());
    }

    std::string write(const PermissionCatalogue& catalogue, const GrantedAccess& access) {
        std::vector<std::string> entries;
        for (const auto& m : catalogue.entries) {
            entries.push_back(fmt::format(
                "{{{}, {}, {}, {}, {}}}", literal(m.name),
                m.default_set ? fmt::format("std::optional<PermissionSet>({})", set(*m.default_set)) : "std::nullopt",
                permissions(m.permissions), sets(m.permission_sets), optional_text(m.scope_schema)));
        }
        auto key_lists = [&](std::span<const CommandGrants> lists) {
            std::vector<std::string> out;
            for (const auto& k : lists) out.push_back(fmt::format("{{{}, {}}}", literal(k.key), grants(k.grants)));
            return out;
        };
        auto scope = [&](const ScopeGrant& s) {
            return fmt::format("ScopeGrant{{{}, {}}}", names(s.allow), names(s.deny));
        };
        const auto allowed = key_lists(access.allowed);
        const auto denied = key_lists(access.denied);
        std::vector<std::string> command_scopes, global_scopes;
        for (const auto& s : access.command_scopes)
            command_scopes.push_back(fmt::format("{{{}, {}}}", s.id, scope(s.scope)));
        for (const auto& s : access.global_scopes)
            global_scopes.push_back(fmt::format("{{{}, {}}}", literal(s.module), scope(s.scope)));

        std::string out =
            "// Generated by tavik-permgen from desktop/permissions/*.toml and desktop/capabilities/default.toml.\n"
            "// Do not edit.\n\n"
            "#include <cstdint>\n#include <optional>\n#include <string_view>\n\n"
            "#include \"tavik/desktop/app_info.hpp\"\n"
            "#include \"tavik/desktop/permissions/builtin.hpp\"\n\n"
            "namespace tavik::desktop::permissions {\nnamespace {\n\nusing namespace std::string_view_literals;\n\n";
        std::vector<std::string> quoted;
        for (auto n : names_) quoted.push_back(literal(n));
        out += array("std::string_view", "kNames", quoted);
        out += array("Permission", "kPermissions", permissions_);
        out += array("PermissionSet", "kSets", sets_);
        out += array("CommandGrant", "kGrants", grants_);
        out += array("ModulePermissions", "kEntries", entries);
        out += array("CommandGrants", "kAllowed", allowed);
        out += array("CommandGrants", "kDenied", denied);
        out += array("CommandScope", "kCommandScopes", command_scopes);
        out += array("ModuleScope", "kGlobalScopes", global_scopes);
        out += "constexpr PermissionCatalogue kCatalogue{" + whole("kEntries", entries.size()) + "};\n";
        out += fmt::format("constexpr GrantedAccess kAccess{{{}, {}, {}, {}, {}}};\n\n",
                           whole("kAllowed", allowed.size()), whole("kDenied", denied.size()),
                           whole("kCommandScopes", command_scopes.size()), whole("kGlobalScopes", global_scopes.size()),
                           access.app_permissions ? "true" : "false");
        out +=
            "}  // namespace\n\n"
            "const PermissionCatalogue& builtin_catalogue() { return kCatalogue; }\n"
            "const GrantedAccess& builtin_access() { return kAccess; }\n"
            "const PermissionAuthority& builtin_authority() {\n"
            "    static const PermissionAuthority authority(kCatalogue, kAccess, kPageOrigin);\n"
            "    return authority;\n"
            "}\n\n"
            "}  // namespace tavik::desktop::permissions\n";
        return out;
    }

private:
    static std::string span(std::string_view pool, std::size_t at, std::size_t count) {
        return count == 0 ? "{}" : fmt::format("{{{} + {}, {}}}", pool, at, count);
    }
    static std::string whole(std::string_view pool, std::size_t count) {
        return count == 0 ? "{}" : fmt::format("{{{}, {}}}", pool, count);
    }
    // An empty pool is left out: nothing refers to it.
    static std::string array(std::string_view type, std::string_view name, const std::vector<std::string>& items) {
        if (items.empty()) return {};
        std::string out = fmt::format("constexpr {} {}[] = {{\n", type, name);
        for (const auto& item : items) out += "    " + item + ",\n";
        return out + "};\n\n";
    }

    std::vector<std::string_view> names_;
    std::vector<std::string> permissions_, sets_, grants_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: tavik-permgen <output.cpp> <capability.toml> <permissions.toml>...\n");
        return 2;
    }
    std::vector<SourceFile> files;
    for (int i = 3; i < argc; ++i) files.push_back({argv[i], read_text(argv[i])});
    auto catalogue = build_catalogue(files);
    if (!catalogue) {
        std::fprintf(stderr, "tavik-permgen: %s\n", catalogue.error().message().c_str());
        return 1;
    }
    auto capability = read_capability(read_text(argv[2]));
    if (!capability) {
        std::fprintf(stderr, "tavik-permgen: %s: %s\n", argv[2], capability.error().message().c_str());
        return 1;
    }
    auto access = resolve((*catalogue)->catalogue, *capability);
    if (!access) {
        std::fprintf(stderr, "tavik-permgen: %s\n", access.error().message().c_str());
        return 1;
    }
    Emitter emitter;
    const std::string text = emitter.write((*catalogue)->catalogue, (*access)->access);
    // The table is rewritten only when it changes: the tool relinks with every edit of the core,
    // and an untouched table keeps the build from recompiling and relinking the desktop after it.
    if (std::ifstream previous(argv[1], std::ios::binary); previous) {
        std::ostringstream ss;
        ss << previous.rdbuf();
        if (ss.str() == text) return 0;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << text;
    return out ? 0 : 1;
}
