#pragma once
// The daemon's one shared state, built once at start and shared by pointer with every handler
// and background task. Each field has its own lock; no operation holds two at once.

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "tavik/async/broadcast.hpp"
#include "tavik/async/task.hpp"
#include "tavik/config/app_config.hpp"
#include "tavik/error.hpp"
#include "tavik/seed/chat_extras.hpp"
#include "tavik/seed/device.hpp"
#include "tavik/seed/model_cache.hpp"
#include "tavik/seed/rest_client.hpp"

namespace tavik::state {

// The configuration together with the file it was loaded from (later saves go there).
struct ConfigSlot {
    config::AppConfig config;
    std::filesystem::path path;
};

class AppState {
public:
    static constexpr std::size_t kEventCapacity = 256;

    // Loads the configuration (clearing a legacy device_id) and builds every field.
    static Result<std::shared_ptr<AppState>> create();

    // Configuration: short read/write sections; nothing waits while holding the lock.
    config::AppConfig config() const;
    std::filesystem::path config_path() const;
    template <class F>
    auto with_config(F&& f) {
        std::unique_lock lock(config_mu_);
        return f(config_);
    }

    const std::string& device_id() const { return device_id_; }
    std::chrono::system_clock::time_point started_at() const { return started_at_; }

    // The daemon's own base URL "http://127.0.0.1:<port>", empty until the daemon has bound.
    std::string daemon_base_url() const;
    void set_daemon_base_url(std::string url);

    // Daemon events to local WebSocket clients.
    const async::BroadcastSender& events() const { return events_; }
    void broadcast_auth_changed(bool logged_in, const std::optional<std::string>& user_json) const;

    // The cloud link's initialisation task.
    void set_seed_task(async::TaskHandle handle);
    async::TaskHandle take_seed_task();

    // --- cloud REST clients of the signed-in account ------------------------------------------
    // Each slot has its own lock, held only to copy or replace the client, never across a call.
    // Empty while nobody is signed in.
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
    static constexpr std::size_t kRestClientSlots = 5;

    // Shared read-only device description (collected once at start).
    const std::shared_ptr<const seed::DeviceContext>& device() const { return device_; }

    ClientSlot<seed::SeedRestClient>& rest_client(std::size_t i) { return rest_clients_[i]; }
    ClientSlot<seed::SeedRestClient>& model_client() { return model_client_; }
    ClientSlot<seed::ChatExtrasClient>& chat_extras() { return chat_extras_; }
    ClientSlot<seed::SeedRestClient>& app_client() { return app_client_; }
    seed::ModelListCache& model_cache() { return model_cache_; }

    // Fills every REST client slot from one client (sign-in) / empties them and the model
    // cache (sign-out).
    void install_rest_clients(const seed::SeedRestClient& client);
    void clear_rest_clients();

private:
    AppState() : events_(kEventCapacity) {}

    mutable std::shared_mutex config_mu_;
    ConfigSlot config_;
    std::string device_id_;
    std::chrono::system_clock::time_point started_at_;
    async::BroadcastSender events_;
    mutable std::mutex seed_task_mu_;
    async::TaskHandle seed_task_;
    mutable std::shared_mutex base_url_mu_;
    std::string daemon_base_url_;

    // Cloud REST clients.
    std::shared_ptr<const seed::DeviceContext> device_;
    std::array<ClientSlot<seed::SeedRestClient>, kRestClientSlots> rest_clients_;
    ClientSlot<seed::SeedRestClient> model_client_;
    ClientSlot<seed::ChatExtrasClient> chat_extras_;
    ClientSlot<seed::SeedRestClient> app_client_;
    seed::ModelListCache model_cache_;
};

}  // namespace tavik::state
