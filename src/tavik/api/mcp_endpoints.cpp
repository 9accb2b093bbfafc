/*
 * Answers the two MCP server routes from the registry held in the application state. Adding reads
 * a launch entry out of the JSON body and hands it to the registry; listing turns the registry's
 * entries into JSON. Both reach the registry through `with` and do their work on it inside the
 * callback.
 */
#include "tavik/api/mcp_endpoints.hpp"

#include "tavik/api/common/error_reply.hpp"
#include "tavik/log/log.hpp"
#include "tavik/state/app_state.hpp"

namespace tavik::api {

namespace {

constexpr std::string_view kTarget = "tavik::http::mcp";

// The launch entry from a body: members of the wrong type fall back to empty values.
registry::McpServerConfig launch_entry(const json::Value& body) {
    registry::McpServerConfig cfg;
    cfg.name = json::json_get_string(body, "name");
    cfg.command = json::json_get_string(body, "command");
    // A body that is not an object, such as null or an array, ends here with args and env
    // untouched.
    if (!body.is_object()) return cfg;
    // Elements that are not strings are dropped one by one: ["-v", 3, "x"] gives the arguments -v
    // and x, in that order.
    if (auto args = body.find("args"); args != body.end() && args->is_array())
        for (const auto& a : *args)
            if (a.is_string()) cfg.args.push_back(a.get<std::string>());
    std::map<std::string, std::string> env;
    if (auto e = body.find("env"); e != body.end() && e->is_object())
        for (const auto& [k, v] : e->items())
            if (v.is_string()) env.emplace(k, v.get<std::string>());
    cfg.env = std::move(env);
    return cfg;
}

}  // namespace

boost::asio::awaitable<http::Response> mcp_list(StateRef state, http::Request&) {
    // The registry hands out pointers to its entries, so the JSON is built in full inside the
    // callback and only the finished array leaves it.
    json::Value servers = state->mcp_servers().with([](const registry::McpServerRegistry& reg) {
        json::Value list = json::Value::array();
        for (const registry::McpServerEntry* e : reg.list()) {
            json::Value item = json::Value::object();
            item["name"] = e->name;
            item["status"] = registry::mcp_status_text(e->status);
            item["tools_count"] = e->tools_count;
            list.push_back(std::move(item));
        }
        return list;
    });
    json::Value body = json::Value::object();
    body["servers"] = std::move(servers);
    co_return json_reply(200, body);
}

boost::asio::awaitable<http::Response> mcp_add(StateRef state, http::Request&, json::Value body) {
    registry::McpServerConfig cfg = launch_entry(body);
    TLOG_INFO(kTarget, "Adding MCP server", {"name", cfg.name}, {"command", cfg.command});
    // The name is copied first because cfg is moved into the registry on the next line and the
    // reply still needs it.
    std::string name = cfg.name;
    state->mcp_servers().with([&](registry::McpServerRegistry& reg) { reg.add(std::move(cfg)); });
    json::Value server = json::Value::object();
    server["name"] = std::move(name);
    server["status"] = "disconnected";
    json::Value reply = json::Value::object();
    reply["server"] = std::move(server);
    reply["success"] = true;
    co_return json_reply(200, reply);
}

}  // namespace tavik::api
