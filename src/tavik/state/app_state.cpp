#include "tavik/state/app_state.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavik/async/loops.hpp"
#include "tavik/config/paths.hpp"
#include "tavik/json/writer.hpp"
#include "tavik/log/log.hpp"

namespace tavik::state {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "tavik::state";

// config.toml is written on a thread of its own, never on a loop thread: a save is a file write
// and a flush to disk. The thread belongs to the runtime's context, which joins it when it shuts
// down, so no save outlives the context it reports back to.
class SaveThread : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;
    explicit SaveThread(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
    asio::thread_pool& pool() { return pool_; }

private:
    void shutdown() override { pool_.join(); }
    asio::thread_pool pool_{1};
};

asio::awaitable<Result<void>> save_config(config::AppConfig cfg, std::filesystem::path path) {
    co_return cfg.save(path);
}

// Older configuration files carry a device_id; the device's identity comes from the hardware now.
void clear_legacy_device_id(config::AppConfig& cfg, const std::filesystem::path& path) {
    if (!cfg.device_id) return;
    const std::string& id = *cfg.device_id;
    if (id.size() >= 6 && id.starts_with("cloud-")) {
        TLOG_WARN(kTarget,
                  "Local config has reserved cloud-* device_id; ignoring (hardware fingerprint takes precedence)",
                  {"device_id", id});
    } else if (!id.empty()) {
        TLOG_DEBUG(kTarget, "Legacy config.device_id is ignored (replaced by hardware fingerprint)",
                   {"legacy_device_id", id});
    }
    cfg.device_id.reset();
    // The save edits the user's file in place, so keys owned by others survive. A failed save
    // changes nothing in memory; the next start clears it again.
    (void)cfg.save(path);
}

}  // namespace

Result<std::shared_ptr<AppState>> AppState::create(std::shared_ptr<const registry::ToolRegistry> tools) {
    std::filesystem::path path = TRY(config::config_path());
    config::AppConfig cfg = TRY(config::AppConfig::load(path));
    clear_legacy_device_id(cfg, path);

    std::shared_ptr<AppState> st(new AppState());
    st->tools_ = tools ? std::move(tools) : std::make_shared<const registry::ToolRegistry>();
    st->with_config([&](ConfigSlot& slot) { slot = {std::move(cfg), std::move(path)}; });
    // The client type is read now, so that a bad TAVIK_CLIENT_TYPE is reported at start.
    st->client_type_ = seed::client_type_name(seed::client_type_from_env(seed::ClientType::Cli));
    st->started_at_ = std::chrono::system_clock::now();
    return st;
}

const std::shared_ptr<const seed::DeviceContext>& AppState::device() const {
    std::call_once(device_once_, [this] { device_ = seed::DeviceContext::collect(client_type_); });
    return device_;
}

config::AppConfig AppState::config() const {
    return config_.read([](const ConfigSlot& slot) { return slot.config; });
}

std::filesystem::path AppState::config_path() const {
    return config_.read([](const ConfigSlot& slot) { return slot.path; });
}

asio::awaitable<Result<void>> AppState::update_config(std::function<void(config::AppConfig&)> change) {
    auto ex = co_await asio::this_coro::executor;
    SaveThread& saver = asio::use_service<SaveThread>(async::home_context(ex));
    auto writer = co_await config_.write();
    change(writer->config);
    writer.publish();
    // A cancelled request still waits for its save: the write side is released only once the file
    // is written, or a later change could reach the disk first.
    auto saving = asio::co_spawn(saver.pool(), save_config(writer->config, writer->path),
                                 asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    co_return co_await std::move(saving);
}

net::HttpClient AppState::chat_stream_http(const asio::any_io_executor& ex) {
    {
        std::lock_guard lock(chat_stream_http_mu_);
        if (chat_stream_http_) return chat_stream_http_;
    }
    // Read outside the client's lock: the configuration has a lock of its own.
    const config::SeedConfig cfg = config().seed;
    std::lock_guard lock(chat_stream_http_mu_);
    if (!chat_stream_http_) chat_stream_http_ = seed::SeedRestClient::make_http_client(ex, cfg);
    return chat_stream_http_;
}

std::string AppState::daemon_base_url() const {
    std::shared_lock lock(base_url_mu_);
    return daemon_base_url_;
}

void AppState::set_daemon_base_url(std::string url) {
    std::unique_lock lock(base_url_mu_);
    daemon_base_url_ = std::move(url);
}

void AppState::broadcast_auth_changed(bool logged_in, const json::Value& user) const {
    json::Value msg = json::Value::object();
    msg["type"] = "auth_changed";
    msg["logged_in"] = logged_in;
    msg["user"] = user;
    events_.send(json::write_compact(msg));
}

void AppState::install_rest_clients(const seed::SeedRestClient& client) {
    app_store_client_.set(client);
    intent_client_.set(client);
    model_client_.set(client);
    chat_extras_.set(seed::ChatExtrasClient(client));
    model_cache_.clear();
}

void AppState::clear_rest_clients() {
    app_store_client_.set(std::nullopt);
    intent_client_.set(std::nullopt);
    model_client_.set(std::nullopt);
    chat_extras_.set(std::nullopt);
    model_cache_.clear();
}

void AppState::register_chat_request(const std::string& request_id, ChatRequestContext context) {
    chat_requests_.with([&](auto& table) { table.insert_or_assign(request_id, std::move(context)); });
}

std::optional<ChatRequestContext> AppState::copy_chat_request(const std::string& request_id) const {
    return chat_requests_.with([&](const auto& table) -> std::optional<ChatRequestContext> {
        auto it = table.find(request_id);
        if (it == table.end()) return std::nullopt;
        return it->second;
    });
}

std::optional<TakenChatRequest> AppState::take_chat_request(const std::string& request_id) {
    return chat_requests_.with([&](auto& table) -> std::optional<TakenChatRequest> {
        auto node = table.extract(request_id);
        if (node.empty()) return std::nullopt;
        TakenChatRequest taken{std::move(node.mapped()), 0};
        for (const auto& [id, ctx] : table)
            if (ctx.node_id == taken.context.node_id) ++taken.remaining;
        return taken;
    });
}

std::vector<std::pair<std::string, ChatRequestContext>> AppState::node_chat_requests(std::uint64_t node_id) const {
    return chat_requests_.with([&](const auto& table) {
        std::vector<std::pair<std::string, ChatRequestContext>> out;
        for (const auto& [id, ctx] : table)
            if (ctx.node_id == node_id) out.emplace_back(id, ctx);
        return out;
    });
}

std::vector<std::pair<std::string, ChatRequestContext>> AppState::remove_node_chat_requests(std::uint64_t node_id) {
    return chat_requests_.with([&](auto& table) {
        std::vector<std::pair<std::string, ChatRequestContext>> out;
        for (auto it = table.begin(); it != table.end();) {
            if (it->second.node_id != node_id) {
                ++it;
                continue;
            }
            out.emplace_back(it->first, std::move(it->second));
            it = table.erase(it);
        }
        return out;
    });
}

std::optional<registry::PyAppEntry> find_pyapp_entry(const Guarded<registry::PyAppRegistry>& registry,
                                                     std::string_view app_id) {
    return registry.with([&](const registry::PyAppRegistry& r) -> std::optional<registry::PyAppEntry> {
        const registry::PyAppEntry* e = r.get(app_id);
        return e ? std::optional(*e) : std::nullopt;
    });
}

}  // namespace tavik::state
