#pragma once
// What a local WebSocket client may say, one text frame at a time: "chat" (one turn to several
// cloud models, chat.hpp), "task" (an agent task for the gateway, whose events then go to every
// client), "cancel" (stop the pending model replies of one chat node) and "approval_response"
// (the user's answer to a tool approval, passed on over the cloud link). Frames are read leniently: each member that is
// missing or of another JSON type takes its default; only a text that is not JSON is an error. Every frame written goes
// onto the event broadcast, so every client sees it, the sender included. An error returned here is the caller's to
// report (as an "error" frame).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tavik/async/broadcast.hpp"
#include "tavik/error.hpp"
#include "tavik/json/value.hpp"

namespace tavik::state {
class AppState;
}
namespace tavik::link {
class LinkState;
}

namespace tavik::websocket {

boost::asio::awaitable<Result<void>> handle_client_message(std::string text, const async::BroadcastSender& events,
                                                           const std::shared_ptr<state::AppState>& state,
                                                           const std::shared_ptr<link::LinkState>& link);

// Lenient member reads of a client frame: none when the member is missing or of another type.
// An unsigned member is a non-negative JSON integer (2.5, -1 and 60.0 are not).
std::optional<std::string> string_member(const json::Value& message, std::string_view key);
std::optional<std::uint64_t> unsigned_member(const json::Value& message, std::string_view key);
std::optional<bool> bool_member(const json::Value& message, std::string_view key);

}  // namespace tavik::websocket
