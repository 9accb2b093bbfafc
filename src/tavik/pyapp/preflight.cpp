/*
 * Walks the cloud's list of apps and installs those whose local version differs, one at a time.
 * Each app is compared with its metadata file, fetched in detail, installed under its app lock and
 * then put into the registry. A failure is logged and recorded for that app, and the loop goes on
 * to the next. Progress events are awaited along the way, so a full queue slows the pass down.
 */
#include "tavik/pyapp/preflight.hpp"

#include "tavik/log/log.hpp"
#include "tavik/pyapp/app_locks.hpp"
#include "tavik/pyapp/layout.hpp"
#include "tavik/pyapp/sync.hpp"
#include "tavik/records/cloud_app_detail.hpp"
#include "tavik/seed/app_calls.hpp"

namespace tavik::pyapp {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kPreflightLog = "tavik::preflight";

// data.items when there is such a member, else items; nothing unless it is an array.
const json::Value* snapshot_items(const json::Value& reply) {
    if (!reply.is_object()) return nullptr;
    const json::Value* items = nullptr;
    // A data.items member wins even when it is not an array: {"data":{"items":null},"items":[]}
    // gives nullptr. The top-level member is consulted when data is missing, is no object or has
    // no items.
    if (auto data = reply.find("data"); data != reply.end() && data->is_object())
        if (auto it = data->find("items"); it != data->end()) items = &*it;
    if (!items)
        if (auto it = reply.find("items"); it != reply.end()) items = &*it;
    return items && items->is_array() ? items : nullptr;
}

std::string string_member(const json::Value& v, const char* key) {
    if (!v.is_object()) return {};
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

asio::awaitable<Result<registry::PyAppEntry>> sync_locked(const PreflightSyncFn& sync, std::string app_id,
                                                          std::string name, std::string version, std::string source) {
    // Taken before `app_id` is moved from below, and held in this coroutine's frame until the
    // install has finished.
    auto lock = co_await lock_app(app_id);
    if (sync) co_return co_await sync(std::move(app_id), std::move(name), std::move(version), std::move(source));
    co_return co_await sync_from_content(std::move(app_id), std::move(name), std::move(version), std::move(source));
}

}  // namespace

asio::awaitable<void> emit_preflight_progress(const std::optional<async::QueueSender<PreflightProgress>>& tx,
                                              PreflightProgress value) {
    if (!tx) co_return;
    auto sent = tx->send(std::move(value));
    (void)co_await std::move(sent);  // false: the receiver is gone, and the pass goes on without it
}

asio::awaitable<PreflightOutcome> preflight_sync_apps(seed::SeedRestClient rest,
                                                      state::Guarded<registry::PyAppRegistry>& registry,
                                                      std::optional<async::QueueSender<PreflightProgress>> progress,
                                                      PreflightSyncFn sync) {
    PreflightOutcome outcome;
    auto listing = seed::list_version_snapshots(rest);
    auto reply = co_await std::move(listing);
    // This early return and the next one send no event and leave the outcome empty, so a receiver
    // must not count on seeing PreflightDone.
    if (!reply) {
        TLOG_WARN(kPreflightLog, "list_version_snapshots failed", {"error", reply.error().display()});
        co_return outcome;
    }
    // Points into `reply`, which therefore has to stay alive and unchanged until the loop has
    // ended.
    const json::Value* items = snapshot_items(*reply);
    if (!items) {
        TLOG_DEBUG(kPreflightLog, "no PYTHON apps returned from snapshots");
        co_return outcome;
    }
    const std::size_t total = items->size();
    {
        // The coroutine keeps a reference to the optional sender, so it must be given the named
        // `progress`, not a temporary.
        auto emitting = emit_preflight_progress(progress, PreflightChecking{total});
        co_await std::move(emitting);
    }
    TLOG_DEBUG(kPreflightLog, "preflight: got snapshots", {"total", total});

    // Counts started installs, not list positions: with five items of which three are current, the
    // events carry index 0 and 1 with total 5.
    std::size_t index = 0;
    for (const auto& item : *items) {
        std::string app_id = json_field_text(item, {"appId", "id"});
        std::string version = records::app_version_id(item, records::kPreflightVersion).value_or("");
        std::string name = string_member(item, "name");
        // Such an item enters none of the three lists, so their sizes can add up to less than
        // `total`.
        if (app_id.empty() || version.empty()) continue;

        auto reading = read_script_meta(app_id);
        auto meta = co_await std::move(reading);
        // Missing or unreadable metadata counts as out of date, so the app is fetched again
        // instead of being reported as failed.
        if (meta && *meta && (*meta)->current_version_id == version) {
            TLOG_DEBUG(kPreflightLog, "preflight: app up-to-date, skip", {"app_id", app_id}, {"version", version});
            outcome.skipped.push_back(std::move(app_id));
            continue;
        }

        {
            auto emitting = emit_preflight_progress(progress, PreflightSyncing{index, total, name});
            co_await std::move(emitting);
        }
        ++index;

        // `app_id` is passed without a move because the failure paths and the install below still
        // need it.
        auto fetching = seed::get_app_detail(rest, app_id);
        auto detail = co_await std::move(fetching);
        if (!detail) {
            std::string error = detail.error().display();
            TLOG_WARN(kPreflightLog, "preflight: get_app detail failed, skip", {"app_id", app_id}, {"error", error});
            {
                auto emitting = emit_preflight_progress(progress,
                                                        PreflightFailedOne{app_id, "get detail failed: " + error});
                co_await std::move(emitting);
            }
            outcome.failed.push_back(std::move(app_id));
            continue;
        }
        std::string source = records::app_content(*detail, records::ContentLookup::CurrentContent).value_or("");
        // Content and version come from the same reply, so if the cloud's version changes after
        // the listing, the source is still installed under the version delivered with it.
        std::string detail_version = records::app_version_id(*detail, records::kPreflightVersion).value_or("");
        std::string detail_name = string_member(*detail, "name");
        // The listed name replaces one that is missing or not a string. string_member gives "" for
        // those too, so the type is tested here, and a detail name that really is "" is kept.
        if (!detail->is_object() || !detail->contains("name") || !(*detail)["name"].is_string()) detail_name = name;
        // Recorded in the log and in `failed`, which PreflightDone counts; no event of its own is
        // sent.
        if (source.empty() || detail_version.empty()) {
            TLOG_WARN(kPreflightLog, "preflight: detail missing content or versionId, skip", {"app_id", app_id});
            outcome.failed.push_back(std::move(app_id));
            continue;
        }

        auto syncing = sync_locked(sync, app_id, detail_name, detail_version, std::move(source));
        auto entry = co_await std::move(syncing);
        if (!entry) {
            std::string error = entry.error().chain_text();
            TLOG_WARN(kPreflightLog, "preflight: sync_from_content failed", {"app_id", app_id}, {"error", error});
            {
                auto emitting = emit_preflight_progress(progress, PreflightFailedOne{app_id, "sync failed: " + error});
                co_await std::move(emitting);
            }
            outcome.failed.push_back(std::move(app_id));
            continue;
        }
        // The callback does not suspend, so access to the guarded registry ends before the next
        // co_await.
        registry.with([&](auto& reg) { reg.insert(std::move(*entry)); });
        TLOG_INFO(kPreflightLog, "preflight: synced", {"app_id", app_id}, {"version", detail_version});
        {
            auto emitting = emit_preflight_progress(progress, PreflightSyncedOne{app_id, detail_name});
            co_await std::move(emitting);
        }
        // Moved last, since the log line and the event above still read the id.
        outcome.synced.push_back(std::move(app_id));
    }

    {
        // Sent once after the loop, even when the list was empty and all three counts are zero.
        auto emitting = emit_preflight_progress(
            progress, PreflightDone{outcome.synced.size(), outcome.skipped.size(), outcome.failed.size()});
        co_await std::move(emitting);
    }
    TLOG_INFO(kPreflightLog, "preflight done", {"synced", outcome.synced.size()}, {"skipped", outcome.skipped.size()},
              {"failed", outcome.failed.size()});
    co_return outcome;
}

}  // namespace tavik::pyapp
