#pragma once
// POST /api/py-app/close {"runId"}: takes the run out of the shared state and closes it.
//   200 {"exitCode":…,"success":true}; 404 "pyapp.run_not_found" when no run has that id.

#include <boost/asio/awaitable.hpp>

#include "tavik/http/api/extract.hpp"
#include "tavik/http/api/request_records.hpp"

namespace tavik::http::api {

boost::asio::awaitable<Response> py_app_close_endpoint(StateRef state, Request& req, CloseBody body);

}  // namespace tavik::http::api
