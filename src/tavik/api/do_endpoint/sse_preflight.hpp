#pragma once
// The reply of a signed-in intent: the user's cloud apps are first brought up to date here (each
// step reported), then the intent is routed over the apps as they now are and the chosen app
// runs headless, or a new app is created, generated, installed and run.
//
// The sync runs as a task of its own that reports through a bounded queue and is never aborted:
// a client that leaves only stops the reports, and the app being synced still lands.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavik/api/common/event_stream.hpp"
#include "tavik/api/common/extract.hpp"
#include "tavik/seed/rest_client.hpp"

namespace tavik::api::do_endpoint {

inline constexpr std::string_view kPreflightLog = "tavik::http::do_endpoint::sse_preflight";
inline constexpr std::size_t kPreflightQueue = 32;

struct PreflightRequest {
    std::string intent;  // trimmed
    std::optional<std::string> app_id;
    std::optional<std::string> name;
    std::optional<std::string> model;
    bool no_create = false;
};

SseSource do_sse_preflight(ApiContext ctx, seed::SeedRestClient client, PreflightRequest request);

}  // namespace tavik::api::do_endpoint
