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

#include <boost/asio/awaitable.hpp>

#include "tavik/api/extract.hpp"
#include "tavik/api/request_records.hpp"

namespace tavik::api::py_app {

boost::asio::awaitable<http::Response> py_app_sync(StateRef state, http::Request& req, SyncBody body);
boost::asio::awaitable<http::Response> py_app_manifest_preview(StateRef state, http::Request& req, ManifestPreviewBody body);
boost::asio::awaitable<http::Response> py_app_list(StateRef state, http::Request& req);
boost::asio::awaitable<http::Response> py_app_get(StateRef state, http::Request& req);
boost::asio::awaitable<http::Response> py_app_uninstall(StateRef state, http::Request& req, UninstallBody body);

}  // namespace tavik::api::py_app
