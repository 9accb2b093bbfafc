#pragma once
// The daemon's one shared state, built once at start and shared by pointer with every handler
// and background task. Each field has its own lock; no operation holds two at once, and only
// the fields that are held across a wait (gateway calls, the link client, a configuration change
// through its save) use an asynchronous lock. What only the cloud link keeps is link/'s own.
//
// Slots of things that other modules build (link client, agent gateway, ...) hold shared pointers to types declared
// here only by name; they are empty until their module fills them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavik/async/broadcast.hpp"
#include "tavik/async/mutex.hpp"
#include "tavik/config/app_config.hpp"
#include "tavik/error.hpp"
#include "tavik/json/value.hpp"
#include "tavik/memory/memory.hpp"
#include "tavik/registry/registry.hpp"
#include "tavik/seed/chat_extras.hpp"
#include "tavik/seed/device.hpp"
#include "tavik/seed/model_cache.hpp"
#include "tavik/seed/rest_client.hpp"
#include "tavik/state/guarded.hpp"

namespace tavik::seed {
class SeedClient;
}
namespace tavik::gateway {
class AgentGateway;
}

namespace tavik::state {

// The configuration together with the file it was loaded from (later saves go there).
struct ConfigSlot {
    config::AppConfig config;
    std::filesystem::path path;
};

template <class V>
using TextMap = std::unordered_map<std::string, V>;

// What the local chat registers under the request id of each chat request it sends over the
// link; the chat reply handling reads it for every chunk and takes it at the reply's end.
struct ChatRequestContext {
    std::string model_id;
    std::uint64_t session_id = 0;
    std::uint64_t branch_id = 0;
    std::uint64_t node_id = 0;
    memory::Uuid message_id;
};

// A context taken out of the table, and how many contexts of the same node are still in it.
struct TakenChatRequest {
    ChatRequestContext context;
    std::size_t remaining = 0;
};

class AppState {
public:
    // What the event broadcast keeps for each /ws client that has not taken it yet: well above
    // what loopback socket buffers absorb, so that a client that has stopped reading has filled
    // its buffers, and no longer sets the pace of a task's events, before a reader's queue is full.
    static constexpr std::size_t kEventQueueBytes = std::size_t{16} << 20;

    // Loads the configuration (clearing a legacy device_id) and builds every field. The tool
    // registry is the caller's (the server start fills it); none means an empty one.
    static Result<std::shared_ptr<AppState>> create(std::shared_ptr<const registry::ToolRegistry> tools = nullptr);

    // ---- conversation memory, registries, gateway ----
    Guarded<memory::ConversationMemory>& memory() { return memory_; }
    const std::shared_ptr<const registry::ToolRegistry>& tools() const { return tools_; }
    async::AsyncLocked<std::shared_ptr<gateway::AgentGateway>>& gateway() { return gateway_; }
    Guarded<registry::McpServerRegistry>& mcp_servers() { return mcp_servers_; }
    Guarded<registry::PyAppRegistry>& pyapp_registry() { return pyapp_registry_; }

    // ---- cloud link slots ----
    const std::shared_ptr<async::AsyncLocked<std::shared_ptr<seed::SeedClient>>>& seed_client() const {
        return seed_client_;
    }
    // Each REST client slot has its own lock, held only to copy or replace the client, never
    // across a call. Empty while nobody is signed in.
    template <class T>
    class ClientSlot {
    public:
        std::optional<T> get() const {
            std::shared_lock lock(mu_);
            return value_;
        }
        void set(std::optional<T> v) {
            std::unique_lock lock(mu_);
            value_ = std::move(v);
        }

    private:
        mutable std::shared_mutex mu_;
        std::optional<T> value_;
    };
    // One slot per group of local handlers that call the cloud, in the order link start fills
    // them and link stop empties them.
    ClientSlot<seed::SeedRestClient>& app_store_client() { return app_store_client_; }
    ClientSlot<seed::SeedRestClient>& intent_client() { return intent_client_; }
    ClientSlot<seed::SeedRestClient>& model_client() { return model_client_; }
    ClientSlot<seed::ChatExtrasClient>& chat_extras() { return chat_extras_; }
    seed::ModelListCache& model_cache() { return model_cache_; }
    // The one HTTP client of the chat stream calls (streams, active, stop), made on first use with
    // the [seed] time-outs (streams get only the connect time-out): every turn shares its
    // connection pool instead of paying a handshake of its own. Token and URL are not in it.
    net::HttpClient chat_stream_http(const boost::asio::any_io_executor& ex);
    // Fills every REST client slot from one client (sign-in) / empties them (sign-out); both
    // empty the model cache.
    void install_rest_clients(const seed::SeedRestClient& client);
    void clear_rest_clients();

    // ---- chat requests sent over the link ----
    void register_chat_request(const std::string& request_id, ChatRequestContext context);
    std::optional<ChatRequestContext> copy_chat_request(const std::string& request_id) const;
    // Removes the entry; `remaining` counts the entries left for the same node id.
    std::optional<TakenChatRequest> take_chat_request(const std::string& request_id);
    // The entries of one node (request id and context), as copies / taken out of the table.
    std::vector<std::pair<std::string, ChatRequestContext>> node_chat_requests(std::uint64_t node_id) const;
    std::vector<std::pair<std::string, ChatRequestContext>> remove_node_chat_requests(std::uint64_t node_id);

    // ---- configuration ----
    // The configuration as the last change left it; never waits for a save in progress.
    config::AppConfig config() const;
    std::filesystem::path config_path() const;
    // Applies `change` and saves the result to the configuration's file on a worker thread, the
    // write side held from the change through the save, so changes and saves stay in one order.
    // The change is kept in memory even when the save fails. `change` runs on the caller's
    // thread and must not wait.
    boost::asio::awaitable<Result<void>> update_config(std::function<void(config::AppConfig&)> change);
    // Changes the record (and path) in memory only, without a save and without waiting: set-up
    // before the daemon serves, such as tests pointing the server URLs at their fakes. False, and
    // nothing changed, while an update is in progress.
    template <class F>
    bool with_config(F&& f) {
        auto writer = config_.try_write();
        if (!writer) return false;
        std::forward<F>(f)(**writer);
        writer->publish();
        return true;
    }

    // ---- this device ----
    // Shared read-only device description, collected on the first call (its probes read files
    // of /etc and /sys) and the same from then on. The daemon asks for it right after its ready
    // line, off the loop, so that a request seldom finds it still being collected.
    const std::shared_ptr<const seed::DeviceContext>& device() const;
    const std::string& device_id() const { return device()->device_id; }
    std::chrono::system_clock::time_point started_at() const { return started_at_; }

    // ---- events to local WebSocket clients ----
    const async::BroadcastSender& events() const { return events_; }
    // {"logged_in":…,"type":"auth_changed","user":…}; null stands for no user.
    void broadcast_auth_changed(bool logged_in, const json::Value& user) const;

    // ---- the daemon's own base URL "http://127.0.0.1:<port>", empty until the daemon has bound ----
    std::string daemon_base_url() const;
    void set_daemon_base_url(std::string url);

private:
    AppState() : events_(async::BroadcastSender::bounded_in_bytes(kEventQueueBytes)) {}

    Guarded<memory::ConversationMemory> memory_;
    std::shared_ptr<const registry::ToolRegistry> tools_;
    async::AsyncLocked<std::shared_ptr<gateway::AgentGateway>> gateway_;
    Guarded<registry::McpServerRegistry> mcp_servers_;
    std::shared_ptr<async::AsyncLocked<std::shared_ptr<seed::SeedClient>>> seed_client_ =
        std::make_shared<async::AsyncLocked<std::shared_ptr<seed::SeedClient>>>();
    ClientSlot<seed::SeedRestClient> app_store_client_;
    ClientSlot<seed::SeedRestClient> intent_client_;
    ClientSlot<seed::SeedRestClient> model_client_;
    ClientSlot<seed::ChatExtrasClient> chat_extras_;
    seed::ModelListCache model_cache_;
    std::mutex chat_stream_http_mu_;
    net::HttpClient chat_stream_http_;
    AsyncShared<ConfigSlot> config_;
    std::string client_type_;
    mutable std::once_flag device_once_;
    mutable std::shared_ptr<const seed::DeviceContext> device_;
    std::chrono::system_clock::time_point started_at_;
    Guarded<TextMap<ChatRequestContext>> chat_requests_;
    async::BroadcastSender events_;
    Guarded<registry::PyAppRegistry> pyapp_registry_;
    mutable std::shared_mutex base_url_mu_;
    std::string daemon_base_url_;
};

// A copy of the app registered under `app_id`, taken under the registry's lock, so that it stays
// usable after the lock is let go whatever the registry does meanwhile.
std::optional<registry::PyAppEntry> find_pyapp_entry(const Guarded<registry::PyAppRegistry>& registry,
                                                     std::string_view app_id);

}  // namespace tavik::state
