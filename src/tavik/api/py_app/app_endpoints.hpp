#pragma once
// The installed-app endpoints of /api/py-app: sync, manifest preview, list, get and uninstall.
//
//   POST   /api/py-app/sync              {appId,name,versionId,content} -> {"entry":…,"success":true}
//   POST   /api/py-app/manifest/preview  {code} -> {"errors":[…],"manifest":…|null,"success":…}
//   GET    /api/py-app/list              -> {"entries":[…],"success":true}
//   GET    /api/py-app/get/{app_id}      -> {"entry":…,"success":true}
//   DELETE /api/py-app/uninstall         {appId} -> {"appId":<trimmed>,"success":true}
//
// Sync and uninstall hold the app's own lock (pyapp/app_locks.hpp) across their file work, so two
// of them on one app never interleave their writes; the registry's lock is held for memory work
// only.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tavik/api/common/extract.hpp"
#include "tavik/json/record.hpp"

namespace tavik::api::py_app {

// The query strings and JSON bodies of these routes, read by the adapters of extract.hpp: keys
// are camelCase and matched exactly, unknown keys skipped; "integer" fields are signed 64-bit,
// "count" fields unsigned 32-bit.

struct ManifestPreviewBody {
    std::string code;
};
constexpr auto json_record(json::tag<ManifestPreviewBody>) {
    return json::record<ManifestPreviewBody>("ManifestPreviewBody", json::required<&ManifestPreviewBody::code>("code"));
}

struct SyncBody {
    std::string app_id;
    std::string name;
    std::string version_id;
    std::string content;
};
constexpr auto json_record(json::tag<SyncBody>) {
    return json::record<SyncBody>(
        "SyncBody", json::required<&SyncBody::app_id>("appId"), json::required<&SyncBody::name>("name"),
        json::required<&SyncBody::version_id>("versionId"), json::required<&SyncBody::content>("content"));
}

struct UninstallBody {
    std::string app_id;
};
constexpr auto json_record(json::tag<UninstallBody>) {
    return json::record<UninstallBody>("UninstallBody", json::required<&UninstallBody::app_id>("appId"));
}

boost::asio::awaitable<http::Response> py_app_sync(StateRef state, http::Request& req, SyncBody body);
boost::asio::awaitable<http::Response> py_app_manifest_preview(StateRef state, http::Request& req,
                                                               ManifestPreviewBody body);
boost::asio::awaitable<http::Response> py_app_list(StateRef state, http::Request& req);
boost::asio::awaitable<http::Response> py_app_get(StateRef state, http::Request& req);
boost::asio::awaitable<http::Response> py_app_uninstall(StateRef state, http::Request& req, UninstallBody body);

}  // namespace tavik::api::py_app
