#include "tavik/state/app_state.hpp"

#include "tavik/config/paths.hpp"
#include "tavik/log/log.hpp"

namespace tavik::state {

namespace {
constexpr std::string_view kTarget = "tavik::state";

// Older configuration files carry a device_id; the device's identity comes from the hardware now.
void clear_legacy_device_id(config::AppConfig& cfg, const std::filesystem::path& path) {
    if (!cfg.device_id) return;
    const std::string& id = *cfg.device_id;
    if (id.size() >= 6 && id.starts_with("cloud-")) {
        TLOG_WARN(kTarget, "Local config has reserved cloud-* device_id; ignoring (hardware fingerprint takes precedence)",
                  {"device_id", id});
    } else if (!id.empty()) {
        TLOG_DEBUG(kTarget, "Legacy config.device_id is ignored (replaced by hardware fingerprint)",
                   {"legacy_device_id", id});
    }
    cfg.device_id.reset();
    // A failed save changes nothing in memory; the next start clears it again.
    (void)cfg.save(path);
}
}  // namespace

Result<std::shared_ptr<AppState>> AppState::create() {
    std::filesystem::path path = TRY(config::data_dir()) / "config.toml";
    config::AppConfig cfg = TRY(config::AppConfig::load(path));
    clear_legacy_device_id(cfg, path);
    std::shared_ptr<AppState> st(new AppState());
    st->config_ = {std::move(cfg), std::move(path)};
    st->started_at_ = std::chrono::system_clock::now();
    st->device_ = seed::DeviceContext::collect(seed::client_type_name(seed::client_type_from_env(seed::ClientType::Cli)));
    st->device_id_ = st->device_->device_id;
    return st;
}

config::AppConfig AppState::config() const {
    std::shared_lock lock(config_mu_);
    return config_.config;
}

std::filesystem::path AppState::config_path() const {
    std::shared_lock lock(config_mu_);
    return config_.path;
}

std::string AppState::daemon_base_url() const {
    std::shared_lock lock(base_url_mu_);
    return daemon_base_url_;
}

void AppState::set_daemon_base_url(std::string url) {
    std::unique_lock lock(base_url_mu_);
    daemon_base_url_ = std::move(url);
}

void AppState::broadcast_auth_changed(bool logged_in, const std::optional<std::string>& user_json) const {
    // Keys in ascending byte order; `user_json` is already written compactly.
    events_.send(fmt::format("{{\"logged_in\":{},\"type\":\"auth_changed\",\"user\":{}}}", logged_in,
                             user_json ? *user_json : "null"));
}

void AppState::set_seed_task(async::TaskHandle handle) {
    std::lock_guard lock(seed_task_mu_);
    seed_task_ = std::move(handle);
}

async::TaskHandle AppState::take_seed_task() {
    std::lock_guard lock(seed_task_mu_);
    return std::exchange(seed_task_, {});
}

void AppState::install_rest_clients(const seed::SeedRestClient& client) {
    for (auto& slot : rest_clients_) slot.set(client);
    model_client_.set(client);
    chat_extras_.set(seed::ChatExtrasClient(client));
    app_client_.set(client);
    model_cache_.clear();
}

void AppState::clear_rest_clients() {
    for (auto& slot : rest_clients_) slot.set(std::nullopt);
    model_client_.set(std::nullopt);
    chat_extras_.set(std::nullopt);
    app_client_.set(std::nullopt);
    model_cache_.clear();
}

}  // namespace tavik::state
