#include "tavik/api/status.hpp"

#include "tavik/api/common/error_reply.hpp"
#include "tavik/build_info.hpp"
#include "tavik/state/app_state.hpp"

namespace tavik::api {

std::int64_t uptime_secs(std::chrono::system_clock::time_point start, std::chrono::system_clock::time_point now) {
    // duration_cast truncates toward zero, also for negative differences.
    return std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
}

namespace {
// Whether the cloud link client slot holds a client; the slot is looked at and released at once.
boost::asio::awaitable<bool> seed_link_present(const StateRef& state) {
    auto slot = co_await state->seed_client()->lock();
    co_return static_cast<bool>(*slot);
}
}  // namespace

boost::asio::awaitable<http::Response> status(StateRef state, http::Request&) {
    json::Value connections = json::Value::object();
    connections["seed_ws"] = co_await seed_link_present(state);
    json::Value body = json::Value::object();
    body["status"] = "running";
    body["version"] = std::string(build::kVersion);
    body["build_profile"] = std::string(build::kProfile);
    body["uptime_secs"] = uptime_secs(state->started_at(), std::chrono::system_clock::now());
    body["device_id"] = state->device_id();
    body["connections"] = std::move(connections);
    co_return json_reply(200, body);
}

}  // namespace tavik::api
