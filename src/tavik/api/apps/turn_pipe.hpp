#pragma once
// POST /api/apps/message (a generation turn) and POST /api/apps/discuss (a discussion turn): the
// body goes to the cloud, the app's current source filled in unless the caller says
// "includeCurrent": false, and the cloud's event stream comes back byte for byte.
//
// The pipe parses nothing and adds nothing: no keep-alive, no closing event. Each piece the
// cloud client reads is handed on as it is, one at a time, so a slow local reader holds the
// cloud transfer back (the client pauses it at 1 MiB unread). A cloud body that breaks off ends
// the local body without its last chunk; a local client that leaves drops the cloud transfer.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tavik/api/common/extract.hpp"
#include "tavik/http/message.hpp"
#include "tavik/json/value.hpp"
#include "tavik/net/http_client.hpp"
#include "tavik/seed/rest_client.hpp"

namespace tavik::api::apps {

// The id of a turn body for the log: "appId" as text (a non-string as its JSON text without the
// surrounding quotes); nothing without one.
std::optional<std::string> body_app_id(const json::Value& body);

// Takes "includeCurrent" out of an object body and says whether the current source is wanted:
// only the boolean false turns it off.
bool take_include_current(json::Value& body);

// The id to look the current source up by: nothing when the body is no object, already carries
// a non-empty "currentContent", or has no (or an empty) "appId".
std::optional<std::string> current_content_lookup_id(const json::Value& body);

// Fills "currentContent" from the app's detail; a failed lookup only logs.
boost::asio::awaitable<void> fetch_current_content(const seed::SeedRestClient& client, json::Value& body);

// The local reply of an open cloud stream: its status (100-999, else 200), Content-Type (when
// present and of visible ASCII and tabs, else text/event-stream), Cache-Control: no-cache,
// X-Accel-Buffering: no, and its body piece by piece.
http::Response sse_pipe_response(std::unique_ptr<net::HttpStream> upstream);

boost::asio::awaitable<http::Response> app_message_turn(StateRef state, http::Request& req, json::Value body);
boost::asio::awaitable<http::Response> app_discuss_turn(StateRef state, http::Request& req, json::Value body);

}  // namespace tavik::api::apps
