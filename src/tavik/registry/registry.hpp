#pragma once
// The daemon's in-memory catalogues, each a hash map keyed by a text: local tools by name,
// installed Python apps by app id and MCP server launch entries by name. Inserting under an
// existing key replaces (and destroys) the old entry; lists come out in no defined order, but
// for the Python apps, which list in app-id byte order.
// The registries lock nothing themselves: the shared state keeps the app and MCP registries
// behind their own locks, and the tool registry is read-only once the daemon is serving.
//
// Beside them: the two manifest checks that decide whether an app may run, and the result
// record of a frontend tool call.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavik/error.hpp"
#include "tavik/json/value.hpp"
#include "tavik/records/app_manifest.hpp"

namespace tavik::registry {

// ---- tools ----

struct ToolDefinition {
    std::string name;
    std::string description;
    json::Value parameters;  // JSON schema of the arguments

    bool operator==(const ToolDefinition&) const = default;
};

// A local tool an agent may call. Implementations keep no state between calls.
class Tool {
public:
    virtual ~Tool() = default;
    // The tool as it describes itself now; never fails, changes nothing.
    virtual ToolDefinition definition() const = 0;
    virtual boost::asio::awaitable<Result<json::Value>> execute(json::Value arguments) const = 0;
};

class ToolRegistry {
public:
    // Stored under the definition's name as it is now; a tool already under that name is replaced.
    void register_tool(std::unique_ptr<Tool> tool);
    // Fresh definitions, one per tool.
    std::vector<ToolDefinition> list() const;
    // The tool registered under exactly `name`.
    const Tool* find(std::string_view name) const;
    std::size_t size() const { return tools_.size(); }

private:
    std::unordered_map<std::string, std::unique_ptr<Tool>> tools_;
};

// ---- installed Python apps ----

struct InstallPending {
    bool operator==(const InstallPending&) const = default;
};
struct InstallInstalled {
    bool operator==(const InstallInstalled&) const = default;
};
struct InstallFailed {
    std::string reason;
    bool operator==(const InstallFailed&) const = default;
};
using InstallStatus = std::variant<InstallPending, InstallInstalled, InstallFailed>;

struct PyAppEntry {
    std::string app_id;
    std::string name;
    std::string current_version_id;
    records::PyAppManifest manifest;
    std::filesystem::path script_path;  // main.py of the current version
    std::filesystem::path env_path;     // the app's virtual environment
    InstallStatus status = InstallPending{};

    bool operator==(const PyAppEntry&) const = default;
};

class PyAppRegistry {
public:
    void insert(PyAppEntry entry);
    const PyAppEntry* get(std::string_view app_id) const;
    std::optional<PyAppEntry> remove(std::string_view app_id);
    // Stores only the install state, and only while the app still holds `version_id`: a copy
    // taken before a slow install never writes its stale rest back over a sync that landed in
    // between. False when the app is gone or now holds another version.
    bool set_status_if_version(std::string_view app_id, std::string_view version_id, InstallStatus status);
    // In app-id byte order. References stay valid until the registry is next changed.
    std::vector<const PyAppEntry*> list() const;
    std::size_t size() const { return apps_.size(); }

private:
    std::unordered_map<std::string, PyAppEntry> apps_;
};

// ---- MCP server launch entries ----

struct McpServerConfig {
    std::string name;
    std::string command;
    std::vector<std::string> args;
    std::optional<std::map<std::string, std::string>> env;

    bool operator==(const McpServerConfig&) const = default;
};

struct McpConnecting {
    bool operator==(const McpConnecting&) const = default;
};
struct McpConnected {
    bool operator==(const McpConnected&) const = default;
};
struct McpDisconnected {
    bool operator==(const McpDisconnected&) const = default;
};
struct McpError {
    std::string text;
    bool operator==(const McpError&) const = default;
};
using McpServerStatus = std::variant<McpConnecting, McpConnected, McpDisconnected, McpError>;

// "Connecting", "Connected", "Disconnected", or Error("text") with the text debug-quoted.
std::string mcp_status_text(const McpServerStatus& status);

struct McpServerEntry {
    std::string name;
    McpServerConfig config;
    McpServerStatus status = McpDisconnected{};
    std::uint64_t tools_count = 0;

    bool operator==(const McpServerEntry&) const = default;
};

class McpServerRegistry {
public:
    // Nothing starts the servers, so an added (or re-added) entry is Disconnected with no tools.
    void add(McpServerConfig config);
    std::vector<const McpServerEntry*> list() const;
    std::size_t size() const { return servers_.size(); }

private:
    std::unordered_map<std::string, McpServerEntry> servers_;
};

// ---- manifest entry checks ----

enum class EntryCheckError { NotStandalone, NoEntryHook };

// "script is not standalone" / "no entry hook (need on_open/on_input/handle)".
std::string_view entry_check_text(EntryCheckError e);

// True when the manifest names no hosts or names exactly `host` (case-sensitive).
bool allows(const records::PyAppManifest& manifest, std::string_view host);
// Success when the app may run by itself and defines one of on_open, on_input, handle.
std::expected<void, EntryCheckError> entry_kind(const records::PyAppManifest& manifest);

// ---- frontend tool results ----

struct FrontendToolCall {
    std::string tool_name;
    std::string arguments;
    std::string call_id;
    std::uint64_t message_id = 0;
};

struct FrontendToolResult {
    std::string call_id;
    json::Value result;
    std::uint64_t message_id = 0;

    static FrontendToolResult success(const FrontendToolCall& call, json::Value result);
};

}  // namespace tavik::registry
