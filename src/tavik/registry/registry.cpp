/*
 * Fills and queries three hash maps, then checks manifests and builds the record of a successful
 * frontend call. Each insert copies the key out of the value before the value is moved into the
 * map. Lookups build a std::string from the view and match it exactly; a miss is a null pointer or
 * an empty optional. The pointers handed out refer to entries the map owns, so callers should not
 * keep them across a change to the registry.
 */
#include "tavik/registry/registry.hpp"

#include <algorithm>
#include <array>

#include "tavik/text/debug_quote.hpp"

namespace tavik::registry {

void ToolRegistry::register_tool(std::unique_ptr<Tool> tool) {
    if (!tool) return;
    // The key is a snapshot. If the tool later reports another name, it is still found under this
    // one, while list() shows the new one.
    std::string name = tool->definition().name;
    tools_.insert_or_assign(std::move(name), std::move(tool));
}

std::vector<ToolDefinition> ToolRegistry::list() const {
    std::vector<ToolDefinition> out;
    out.reserve(tools_.size());
    for (const auto& [_, tool] : tools_) out.push_back(tool->definition());
    return out;
}

const Tool* ToolRegistry::find(std::string_view name) const {
    auto it = tools_.find(std::string(name));
    return it == tools_.end() ? nullptr : it->second.get();
}

void PyAppRegistry::insert(PyAppEntry entry) {
    std::string key = entry.app_id;
    apps_.insert_or_assign(std::move(key), std::move(entry));
}

const PyAppEntry* PyAppRegistry::get(std::string_view app_id) const {
    auto it = apps_.find(std::string(app_id));
    return it == apps_.end() ? nullptr : &it->second;
}

std::optional<PyAppEntry> PyAppRegistry::remove(std::string_view app_id) {
    // Extracting the node takes the entry out of the map whole, so it can be moved to the caller
    // instead of copied.
    auto node = apps_.extract(std::string(app_id));
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
}

bool PyAppRegistry::set_status_if_version(std::string_view app_id, std::string_view version_id, InstallStatus status) {
    auto it = apps_.find(std::string(app_id));
    // The caller's lock must cover the whole call, or the version could change between this test
    // and the store below.
    if (it == apps_.end() || it->second.current_version_id != version_id) return false;
    it->second.status = std::move(status);
    return true;
}

std::vector<const PyAppEntry*> PyAppRegistry::list() const {
    std::vector<const PyAppEntry*> out;
    out.reserve(apps_.size());
    // Only pointers are collected and sorted; the entries stay where they are.
    for (const auto& [_, e] : apps_) out.push_back(&e);
    // In app-id byte order: routing ties and every listing then come out the same each time.
    std::sort(out.begin(), out.end(), [](const PyAppEntry* a, const PyAppEntry* b) { return a->app_id < b->app_id; });
    return out;
}

std::string mcp_status_text(const McpServerStatus& status) {
    // One overload per alternative: a status type added to the variant will not compile until it
    // has a text here.
    struct Visit {
        std::string operator()(const McpConnecting&) const { return "Connecting"; }
        std::string operator()(const McpConnected&) const { return "Connected"; }
        std::string operator()(const McpDisconnected&) const { return "Disconnected"; }
        std::string operator()(const McpError& e) const { return "Error(" + text::debug_quote(e.text) + ")"; }
    };
    return std::visit(Visit{}, status);
}

void McpServerRegistry::add(McpServerConfig config) {
    std::string key = config.name;
    // Braced initializers run left to right, so the name is copied before config is moved from.
    McpServerEntry entry{config.name, std::move(config), McpDisconnected{}, 0};
    servers_.insert_or_assign(std::move(key), std::move(entry));
}

std::vector<const McpServerEntry*> McpServerRegistry::list() const {
    std::vector<const McpServerEntry*> out;
    out.reserve(servers_.size());
    for (const auto& [_, e] : servers_) out.push_back(&e);
    return out;
}

std::string_view entry_check_text(EntryCheckError e) {
    switch (e) {
    case EntryCheckError::NotStandalone:
        return "script is not standalone";
    case EntryCheckError::NoEntryHook:
        return "no entry hook (need on_open/on_input/handle)";
    }
    return "";
}

bool allows(const records::PyAppManifest& manifest, std::string_view host) {
    // Needed because any_of over an empty list is false, which would turn "no restriction" into
    // "no host".
    if (manifest.hosts.empty()) return true;
    return std::ranges::any_of(manifest.hosts, [&](const std::string& h) { return h == host; });
}

std::expected<void, EntryCheckError> entry_kind(const records::PyAppManifest& manifest) {
    // Tested first, so a manifest that fails both checks reports NotStandalone.
    if (!manifest.standalone) return std::unexpected(EntryCheckError::NotStandalone);
    static constexpr std::array<std::string_view, 3> kEntryHooks = {"on_open", "on_input", "handle"};
    for (const auto& hook : manifest.hooks)
        if (std::ranges::find(kEntryHooks, hook) != kEntryHooks.end()) return {};
    return std::unexpected(EntryCheckError::NoEntryHook);
}

FrontendToolResult FrontendToolResult::success(const FrontendToolCall& call, json::Value result) {
    // The ids are copied so that the result can be matched to its call after the call is gone.
    return FrontendToolResult{call.call_id, std::move(result), call.message_id};
}

}  // namespace tavik::registry
