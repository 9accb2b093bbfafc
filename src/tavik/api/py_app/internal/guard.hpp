#pragma once
// The one gate in front of /api/py-app/internal/*, the callbacks of running apps. It runs after
// routing and before the handler, so a refused call's body is never read:
//
//   1. the peer is loopback: 127.0.0.0/8, or ::1 exactly (an IPv4-mapped ::ffff:127.0.0.1 is not);
//   2. X-Tavik-Run-Id and 3. X-Tavik-Run-Token are present, not empty, visible ASCII or tab only;
//   4. the token is the one registered for that run (compared in constant time).
//
// Each refusal is logged (never with the token) and answered with the same 403, so the caller
// cannot tell which check failed. An admitted request carries RunIdExt for the handler, which
// takes the run id from there and nowhere else.

#include <string>
#include <string_view>

#include "tavik/api/common/extract.hpp"
#include "tavik/http/message.hpp"

namespace tavik::api::py_app::internal {

inline constexpr std::string_view kInternalLog = "tavik::http::py_app::internal";

// The run id that passed the guard.
struct RunIdExt {
    std::string run_id;
};

bool is_loopback_peer(std::string_view ip);

// 403 {"errorCode":"pyapp.internal_unauthorized","message":…,"success":false}
http::Response internal_unauthorized();

http::Middleware guard_pyapp_internal(RunsRef runs);

}  // namespace tavik::api::py_app::internal
