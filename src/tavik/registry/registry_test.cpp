/*
 * Checks the registries and manifest helpers through their public functions, with no server,
 * script or tool actually run. The registry tests insert under the same key twice and look at what
 * survives, then probe missing keys and outdated versions. The manifest tests walk tables of
 * cases, one row per rule. ASSERT is used where the following lines would otherwise index or
 * dereference something absent.
 */
#include "tavik/registry/registry.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace tavik::registry {
namespace {

// A tool whose name can change after registration.
class FakeTool : public Tool {
public:
    FakeTool(std::shared_ptr<std::string> name, std::string description)
        : name_(std::move(name)), description_(std::move(description)) {}
    // Reads the shared name on each call, so a change made through the test's own pointer shows up
    // in the next definition.
    ToolDefinition definition() const override { return {*name_, description_, json::Value::object()}; }
    // co_return makes this a coroutine, as the return type requires; these tests never call it.
    boost::asio::awaitable<Result<json::Value>> execute(json::Value) const override { co_return json::Value(); }

private:
    // Shared because the registry takes sole ownership of the tool, and the test still needs a way
    // to rename it.
    std::shared_ptr<std::string> name_;
    std::string description_;
};

TEST(ToolRegistry, SameNameReplacesAndOldKeyStays) {
    ToolRegistry reg;
    auto name = std::make_shared<std::string>("file");
    reg.register_tool(std::make_unique<FakeTool>(std::make_shared<std::string>("file"), "first"));
    // Same name as the first tool but held in the test's pointer, so the survivor can be renamed
    // below.
    reg.register_tool(std::make_unique<FakeTool>(name, "second"));
    auto defs = reg.list();
    ASSERT_EQ(defs.size(), 1u);
    EXPECT_EQ(defs[0].description, "second");

    // Renamed after registration: still found under the old name, listed under the new one.
    *name = "renamed";
    ASSERT_NE(reg.find("file"), nullptr);
    EXPECT_EQ(reg.find("renamed"), nullptr);
    // Lookup is case-sensitive.
    EXPECT_EQ(reg.find("File"), nullptr);
    EXPECT_EQ(reg.list()[0].name, "renamed");
}

// Leaves the version id empty and the status at its default, InstallPending; tests that need a
// version set it themselves.
PyAppEntry entry(std::string id, std::string name) {
    PyAppEntry e;
    e.app_id = std::move(id);
    e.name = std::move(name);
    return e;
}

TEST(PyAppRegistry, InsertReplacesRemoveHandsOver) {
    PyAppRegistry reg;
    reg.insert(entry("a", "old"));
    reg.insert(entry("b", "other"));
    // Three inserts but two distinct ids, so the size stays 2 and "a" carries the later name.
    reg.insert(entry("a", "new"));
    EXPECT_EQ(reg.size(), 2u);
    ASSERT_NE(reg.get("a"), nullptr);
    EXPECT_EQ(reg.get("a")->name, "new");
    EXPECT_EQ(reg.list().size(), 2u);

    EXPECT_FALSE(reg.remove("missing"));
    EXPECT_EQ(reg.size(), 2u);
    auto removed = reg.remove("a");
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->name, "new");
    // A second removal finds nothing, which shows that the first took the entry out and did not
    // just copy it.
    EXPECT_FALSE(reg.remove("a"));
    EXPECT_EQ(reg.get("a"), nullptr);
}

TEST(PyAppRegistry, StatusIsStoredOnlyForTheSameVersion) {
    PyAppRegistry reg;
    auto a = entry("a", "A");
    a.current_version_id = "v2";
    reg.insert(a);
    // The entry holds v2, so a result for v1 is refused and the status stays pending.
    EXPECT_FALSE(reg.set_status_if_version("a", "v1", InstallInstalled{}));
    EXPECT_EQ(reg.get("a")->status, InstallStatus{InstallPending{}});
    EXPECT_FALSE(reg.set_status_if_version("missing", "v2", InstallInstalled{}));
    ASSERT_TRUE(reg.set_status_if_version("a", "v2", InstallFailed{"pip"}));
    EXPECT_EQ(reg.get("a")->status, InstallStatus{InstallFailed{"pip"}});
    // The name is untouched: a status update leaves the rest of the entry alone.
    EXPECT_EQ(reg.get("a")->name, "A");
}

TEST(McpServerRegistry, AddAgainResetsToDisconnected) {
    McpServerRegistry reg;
    reg.add({"fs", "npx", {"server-fs"}, std::nullopt});
    // Differs from the first entry in command, arguments and environment; only the name matches,
    // and that alone decides replacement.
    reg.add({"fs", "uvx", {}, std::map<std::string, std::string>{{"K", "V"}}});
    auto list = reg.list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->name, "fs");
    EXPECT_EQ(list[0]->config.command, "uvx");
    EXPECT_EQ(list[0]->status, McpServerStatus{McpDisconnected{}});
    EXPECT_EQ(list[0]->tools_count, 0u);
}

TEST(McpServerStatus, Texts) {
    EXPECT_EQ(mcp_status_text(McpConnecting{}), "Connecting");
    EXPECT_EQ(mcp_status_text(McpConnected{}), "Connected");
    EXPECT_EQ(mcp_status_text(McpDisconnected{}), "Disconnected");
    // Without the C++ escapes, the text bad "x" becomes Error("bad \"x\"").
    EXPECT_EQ(mcp_status_text(McpError{"bad \"x\""}), "Error(\"bad \\\"x\\\"\")");
}

TEST(ManifestChecks, Allows) {
    struct Case {
        std::vector<std::string> hosts;
        std::string host;
        bool allowed;
    };
    // An empty host list admits any host, even an empty one; otherwise one exact match anywhere in
    // the list is enough, and "Desktop" does not match "desktop".
    const Case cases[] = {
        {{}, "headless", true},          {{}, "", true},
        {{"desktop"}, "desktop", true},  {{"desktop"}, "headless", false},
        {{"desktop"}, "Desktop", false}, {{"cli", "headless"}, "headless", true},
    };
    for (const auto& k : cases) {
        records::PyAppManifest m;
        m.hosts = k.hosts;
        EXPECT_EQ(allows(m, k.host), k.allowed) << k.host;
    }
}

TEST(ManifestChecks, EntryKind) {
    struct Case {
        bool standalone;
        std::vector<std::string> hooks;
        // No value means the manifest must be accepted.
        std::optional<EntryCheckError> error;
    };
    // The first row has valid hooks and still fails, since the standalone flag is checked before
    // them. "estimate" beside "handle" shows that other hooks do no harm, and "On_open" that hook
    // names are case-sensitive.
    const Case cases[] = {
        {false, {"on_open", "handle"}, EntryCheckError::NotStandalone},
        {true, {"on_close"}, EntryCheckError::NoEntryHook},
        {true, {}, EntryCheckError::NoEntryHook},
        {true, {"estimate", "handle"}, std::nullopt},
        {true, {"on_input"}, std::nullopt},
        {true, {"On_open"}, EntryCheckError::NoEntryHook},
    };
    for (const auto& k : cases) {
        records::PyAppManifest m;
        m.standalone = k.standalone;
        m.hooks = k.hooks;
        auto r = entry_kind(m);
        if (k.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *k.error);
        } else {
            EXPECT_TRUE(r);
        }
    }
    EXPECT_EQ(entry_check_text(EntryCheckError::NotStandalone), "script is not standalone");
    EXPECT_EQ(entry_check_text(EntryCheckError::NoEntryHook), "no entry hook (need on_open/on_input/handle)");
}

TEST(FrontendToolResult, SuccessCopiesTheCall) {
    FrontendToolCall call{"geolocation", "{}", "call-1", 77};
    auto r = FrontendToolResult::success(call, json::Value{{"ok", true}});
    // Changing the call afterwards proves that the result holds its own copy of the id.
    call.call_id = "changed";
    EXPECT_EQ(r.call_id, "call-1");
    EXPECT_EQ(r.message_id, 77u);
    EXPECT_EQ(r.result["ok"], true);
}

}  // namespace
}  // namespace tavik::registry
