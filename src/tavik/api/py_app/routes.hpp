#pragma once
// Every /api/py-app route but the close (py_app_close_endpoint.hpp): the app endpoints, the run
// start and the run-following endpoints; and, separately, the internal callbacks behind their
// guard, which the API router registers first.

#include "tavik/api/common/extract.hpp"
#include "tavik/http/router.hpp"

namespace tavik::api::py_app {

void add_py_app_routes(http::Router& r, const ApiContext& ctx);
void add_py_app_internal_routes(http::Router& r, const ApiContext& ctx);

}  // namespace tavik::api::py_app
