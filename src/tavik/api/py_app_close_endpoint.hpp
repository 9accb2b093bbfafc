#pragma once
// POST /api/py-app/close {"runId"}: takes the run out of the run table and closes it.
//   200 {"exitCode":…,"success":true}; 404 "pyapp.run_not_found" when no run has that id.

#include <boost/asio/awaitable.hpp>

#include "tavik/api/extract.hpp"
#include "tavik/api/request_records.hpp"

namespace tavik::api {

boost::asio::awaitable<http::Response> py_app_close_endpoint(RunsRef runs, http::Request& req, CloseBody body);

}  // namespace tavik::api
