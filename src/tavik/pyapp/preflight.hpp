#pragma once
// Before an intent run: bring the local apps up to date with the user's apps in the cloud.
// Lists the cloud's current version of every app, skips those whose `_meta.json` names the same
// version, and installs the others from their detail (one after the other), inserting each
// entry into the registry. Progress goes to the caller's bounded queue; nothing fails as a
// whole.
//
//     auto [tx, rx] = async::make_queue<PreflightProgress>(ex, 16);
//     async::spawn(ex, "tavik::preflight", forward(std::move(rx)));
//     PreflightOutcome done = co_await preflight_sync_apps(rest, registry, std::move(tx));

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tavik/async/queue.hpp"
#include "tavik/error.hpp"
#include "tavik/registry/registry.hpp"
#include "tavik/seed/rest_client.hpp"
#include "tavik/state/guarded.hpp"

namespace tavik::pyapp {

struct PreflightChecking {
    std::size_t total = 0;
    bool operator==(const PreflightChecking&) const = default;
};
struct PreflightSyncing {
    std::size_t index = 0;
    std::size_t total = 0;
    std::string name;
    bool operator==(const PreflightSyncing&) const = default;
};
struct PreflightSyncedOne {
    std::string app_id;
    std::string name;
    bool operator==(const PreflightSyncedOne&) const = default;
};
struct PreflightFailedOne {
    std::string app_id;
    std::string reason;
    bool operator==(const PreflightFailedOne&) const = default;
};
struct PreflightDone {
    std::size_t synced = 0, skipped = 0, failed = 0;
    bool operator==(const PreflightDone&) const = default;
};
using PreflightProgress =
    std::variant<PreflightChecking, PreflightSyncing, PreflightSyncedOne, PreflightFailedOne, PreflightDone>;

struct PreflightOutcome {
    std::vector<std::string> synced, skipped, failed;
};

// Installs one app version from its source; `sync_from_content` unless a test gives another.
using PreflightSyncFn = std::function<boost::asio::awaitable<Result<registry::PyAppEntry>>(
    std::string app_id, std::string name, std::string version_id, std::string content)>;

// Sends the value, waiting while the queue is full; a queue whose receiver is gone swallows it.
boost::asio::awaitable<void> emit_preflight_progress(const std::optional<async::QueueSender<PreflightProgress>>& tx,
                                                     PreflightProgress value);

// The registry outlives the call.
boost::asio::awaitable<PreflightOutcome> preflight_sync_apps(
    seed::SeedRestClient rest, state::Guarded<registry::PyAppRegistry>& registry,
    std::optional<async::QueueSender<PreflightProgress>> progress, PreflightSyncFn sync = {});

}  // namespace tavik::pyapp
