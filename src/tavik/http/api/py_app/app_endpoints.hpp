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

#include "tavik/http/api/extract.hpp"
#include "tavik/http/api/request_records.hpp"

namespace tavik::http::api::py_app {

boost::asio::awaitable<Response> py_app_sync(StateRef state, Request& req, SyncBody body);
boost::asio::awaitable<Response> py_app_manifest_preview(StateRef state, Request& req, ManifestPreviewBody body);
boost::asio::awaitable<Response> py_app_list(StateRef state, Request& req);
boost::asio::awaitable<Response> py_app_get(StateRef state, Request& req);
boost::asio::awaitable<Response> py_app_uninstall(StateRef state, Request& req, UninstallBody body);

}  // namespace tavik::http::api::py_app
