#pragma once
// POST /api/py-app/close {"runId"}: takes the run out of the run table and closes it.
//   200 {"exitCode":…,"success":true}; 404 "pyapp.run_not_found" when no run has that id.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tavik/api/common/extract.hpp"
#include "tavik/json/record.hpp"

namespace tavik::api {

// The query strings and JSON bodies of these routes, read by the adapters of extract.hpp: keys
// are camelCase and matched exactly, unknown keys skipped; "integer" fields are signed 64-bit,
// "count" fields unsigned 32-bit.

struct CloseBody {
    std::string run_id;
};
constexpr auto json_record(json::tag<CloseBody>) {
    return json::record<CloseBody>("CloseBody", json::required<&CloseBody::run_id>("runId"));
}

boost::asio::awaitable<http::Response> py_app_close_endpoint(RunsRef runs, http::Request& req, CloseBody body);

}  // namespace tavik::api
