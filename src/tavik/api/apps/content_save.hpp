#pragma once
// PUT /api/apps/content: a new version of an app's source, stored in the cloud only after the
// source has passed the same checks as a local install (it compiles, its manifest reads, it is a
// standalone app with an entry hook). The source is analysed from a private temporary file,
// "tavik-apps-save-XXXXXX.py" (0600), removed whatever the outcome.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavik/api/common/extract.hpp"
#include "tavik/error.hpp"
#include "tavik/json/record.hpp"

namespace tavik::api::apps {

// The query strings and JSON bodies of these routes, read by the adapters of extract.hpp: keys
// are camelCase and matched exactly, unknown keys skipped; "integer" fields are signed 64-bit,
// "count" fields unsigned 32-bit.

struct UpdateContentBody {
    std::string app_id;
    std::string content;
    std::string change_summary;
};
constexpr auto json_record(json::tag<UpdateContentBody>) {
    return json::record<UpdateContentBody>("UpdateContentBody", json::required<&UpdateContentBody::app_id>("appId"),
                                           json::required<&UpdateContentBody::content>("content"),
                                           json::required<&UpdateContentBody::change_summary>("changeSummary"));
}

// The change summary trimmed of Unicode white space, when that leaves 1 to 256 code points.
std::optional<std::string> checked_change_summary(std::string_view summary);

// 400 {"details":[{"errorCode":code,"message":detail}],"errorCode":code,"message":…} from a
// failed analysis, split by split_error_code with "pyapp.manifest_invalid".
http::Response manifest_failure_reply(const Error& failure, std::string_view app_id);

boost::asio::awaitable<http::Response> app_content_save(StateRef state, http::Request& req, UpdateContentBody b);

}  // namespace tavik::api::apps
